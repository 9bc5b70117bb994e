/*
 * Drives a running bridge over real loopback sockets with raw HTTP bytes and checks status codes,
 * exact bodies, connection handling and the bridge's own counters. Except for the two tests that
 * build their bridges by hand, a test makes a fresh BridgeFixture on a free port, so no sequence
 * number or counter is shared between tests. A request passes head parsing, the sender check,
 * routing and body reading before packet validation, and the data rows pin the stage at which it
 * stops. Tests of the silence limit let real time pass, since that limit does not follow the
 * manual clock.
 */
#include "tests/bridge/bridge_fixture.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using testing::RawHttpClient;

// qExec runs the private slots in the order declared; where a slot has a _data partner, that runs
// first and the slot then runs once per row.
class TestLocalEndpoint : public QObject {
    Q_OBJECT

private slots:
    void routes_data();
    void routes();
    void statusDocument_data();
    void statusDocument();
    void packetAnswers_data();
    void packetAnswers();
    void sizeLimit_data();
    void sizeLimit();
    void expiredSession();
    void sequenceIsSharedByBothRoutes();
    void stalledAndSlowClients();
    void unreadableHeadsAreAnswered_data();
    void unreadableHeadsAreAnswered();
    void endlessChunkLineIsTooLarge();
    void theIpv6LoopbackIsHeldToo();
    void anIpv6ImpostorDoesNotStopTheStart();
    void idleConnectionsDoNotDelayAnAdapter();
    void stopCutsARequestInProgress();
    void senderCheck_data();
    void senderCheck();
    void expectContinue();
    void startAndBind();
    void keptOrClosed_data();
    void keptOrClosed();
    void pipelinedRequestsAreAnsweredInOrder();
    void anAdapterKeepsOneConnection();
    void hostileRequestsOnAKeptConnection_data();
    void hostileRequestsOnAKeptConnection();
    void aSlowNextRequestIsCutOnlyWhenSilent();
    void manyIdleKeptConnectionsDoNotLockAnAdapterOut();
    void stopCutsKeptConnections();
};

namespace {

// The value of the Connection field of an answer.
QByteArray connectionOf(const QByteArray& answer)
{
    // The head ends at the first empty line, so a body cannot supply the field. Splitting at the
    // line feed leaves a carriage return on the line, which trimmed() removes; "connection:" is 11
    // characters long.
    for (const QByteArray& line : answer.left(answer.indexOf("\r\n\r\n")).split('\n')) {
        if (line.toLower().startsWith("connection:")) {
            return line.mid(11).trimmed();
        }
    }
    // An answer without the field gives an empty value, which equals neither keep-alive nor close,
    // so the comparisons in the tests fail.
    return {};
}

int statusOf(const QByteArray& answer)
{
    // The prefix is 9 characters long, so "HTTP/1.1 202 Accepted" gives 202. Anything else gives
    // 0, which no row expects.
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// A request in the form adapters send: HTTP/1.1, no Connection field (kept unless the answer says otherwise).
QByteArray kept(const BridgeFixture& f, const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                const QByteArray& version = "HTTP/1.1", const QByteArray& fields = {})
{
    // fields holds whole lines with their CRLF, since the empty line that ends the head is added
    // right after the last field.
    QByteArray head =
        method + ' ' + path + ' ' + version + "\r\nHost: 127.0.0.1:" + QByteArray::number(f.port()) + "\r\n" + fields;
    // A length is sent for POST alone, even for an empty body. A body given with another method
    // would have no framing, and its bytes would count as the start of the next request.
    if (method == "POST") {
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    return head + "\r\n" + body;
}

} // namespace

void TestLocalEndpoint::keptOrClosed_data()
{
    QTest::addColumn<QByteArray>("request"); // "PORT" stands for the bound port, "PACKET" for a fresh packet
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("keptAfter");

    // Content-Length is computed from the body as written here, which for the placeholder PACKET
    // is 6.
    const auto post = [](const QByteArray& path, const QByteArray& body, const QByteArray& fields = {}) {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + fields +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    };
    QTest::newRow("HTTP/1.1 is kept") << QByteArray("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n\r\n") << 200
                                      << true;
    QTest::newRow("HTTP/1.1 asking to close is closed")
        << QByteArray("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n\r\n") << 200 << false;
    QTest::newRow("HTTP/1.0 is closed") << QByteArray("GET /v1/status HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\n\r\n") << 200
                                        << false;
    QTest::newRow("HTTP/1.0 asking to keep is kept")
        << QByteArray("GET /v1/status HTTP/1.0\r\nHost: 127.0.0.1:PORT\r\nConnection: keep-alive\r\n\r\n") << 200
        << true;
    QTest::newRow("an accepted packet is kept") << post("/v1/position", "PACKET") << 202 << true;
    QTest::newRow("a packet refused by a rule is kept") << post("/v1/position", R"({"sequence":1})") << 400 << true;
    // The body has to be consumed even though no route wants it: left in the stream, its bytes
    // would be read as the head of the next request.
    QTest::newRow("an unknown path is kept, its body read and dropped")
        << post("/v1/nowhere", R"({"a":"a body the handler never reads"})") << 404 << true;
    // The body is 70,008 bytes long, past the 65,536 that are read. With the rest of it unread,
    // the start of a next request cannot be found, so the connection has to end.
    QTest::newRow("a packet over the size limit is closed")
        << post("/v1/position", "{\"a\":\"" + QByteArray(70000, 'a') + "\"}") << 400 << false;
    QTest::newRow("a request from a page is closed")
        << post("/v1/position", "PACKET", "Origin: http://evil.example\r\n") << 403 << false;
    QTest::newRow("a head that cannot be read is closed") << QByteArray("HELLO\r\n\r\n") << 400 << false;
    QTest::newRow("a head over 16 KiB is closed")
        << "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nX-Fill: " + QByteArray(17000, 'a') + "\r\n\r\n"
        << 431 << false;
    // zz is no hexadecimal size, so the end of the body cannot be known and the connection cannot
    // be used again. The status is 500 here, not the 400 of a packet that was read and refused.
    QTest::newRow("a chunked body with a broken frame is closed")
        << QByteArray("POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "zz\r\n{}\r\n0\r\n\r\n")
        << 500 << false;
}

// After each answer the connection stays for another request when the request allows it and the answer does not
// end the conversation, and the answer says which. A kept connection carries the next request; a closed one ends.
void TestLocalEndpoint::keptOrClosed()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(bool, keptAfter);
    BridgeFixture f;
    request.replace("PORT", QByteArray::number(f.port()));
    const QByteArray packet = f.packet(3);
    // Matches length, empty line and placeholder as one piece, so the announced length stays true
    // to the real packet. Rows without the placeholder are left as they are.
    request.replace("Content-Length: 6\r\n\r\nPACKET",
                    "Content-Length: " + QByteArray::number(packet.size()) + "\r\n\r\n" + packet);
    RawHttpClient client(f.port());
    QVERIFY(client.connect());
    client.send(request);
    QVERIFY(client.waitAnswered());
    const std::vector<QByteArray> first = testing::wholeAnswers(client.received());
    QCOMPARE(first.size(), std::size_t(1));
    QCOMPARE(statusOf(first[0]), status);
    QCOMPARE(connectionOf(first[0]), keptAfter ? QByteArray("keep-alive") : QByteArray("close"));
    // Sent in both cases: on a kept connection it must bring a second answer, on a closed one it
    // must bring none.
    client.send(kept(f, "GET", "/v1/status"));
    if (keptAfter) {
        QVERIFY(client.waitAnswered(2));
        const std::vector<QByteArray> answers = testing::wholeAnswers(client.received());
        QCOMPARE(answers.size(), std::size_t(2));
        QCOMPARE(statusOf(answers[1]), 200);
        QVERIFY(!client.closed());
    } else {
        QVERIFY(client.waitClosed());
        QCOMPARE(testing::wholeAnswers(client.received()).size(), std::size_t(1));
    }
}

// Requests sent together are answered one after another in their order, each with its own answer.
void TestLocalEndpoint::pipelinedRequestsAreAnsweredInOrder()
{
    BridgeFixture f;
    RawHttpClient client(f.port());
    QVERIFY(client.connect());
    // All five requests go out in one write. Sequence 5 is taken, the repeated 5 is refused with
    // 409, the unknown path gives 404 with its two-byte body consumed, 6 is taken, and the last
    // request asks to close, which marks the end for the client.
    client.send(kept(f, "POST", "/v1/position", f.packet(5)) + kept(f, "POST", "/v1/position", f.packet(5)) +
                kept(f, "POST", "/v1/nowhere", "{}") + kept(f, "POST", "/v1/position", f.packet(6)) +
                kept(f, "GET", "/v1/status", {}, "HTTP/1.1", "Connection: close\r\n"));
    QVERIFY(client.waitClosed());
    const std::vector<QByteArray> answers = testing::wholeAnswers(client.received());
    QCOMPARE(answers.size(), std::size_t(5));
    QCOMPARE(statusOf(answers[0]), 202);
    QVERIFY(answers[0].endsWith(R"({"accepted":true,"sequence":5})"));
    QCOMPARE(statusOf(answers[1]), 409);
    QCOMPARE(statusOf(answers[2]), 404);
    QCOMPARE(statusOf(answers[3]), 202);
    QVERIFY(answers[3].endsWith(R"({"accepted":true,"sequence":6})"));
    QCOMPARE(statusOf(answers[4]), 200);
    // The status already counts sequence 6, so the request before it was handled to the end before
    // this one was answered.
    QVERIFY(answers[4].contains(R"("accepted_packets":2)"));
    QCOMPARE(f.bridge->acceptedCount(), 2);
}

// An adapter's packets, one after another on one connection: every one answered, and no other connection made.
void TestLocalEndpoint::anAdapterKeepsOneConnection()
{
    BridgeFixture f;
    RawHttpClient client(f.port());
    QVERIFY(client.connect());
    for (int sequence = 1; sequence <= 50; ++sequence) {
        client.send(kept(f, "POST", "/v1/position", f.packet(sequence)));
        // The client gathers what it receives over the whole connection, so the number waited for
        // is the total so far and grows with the sequence.
        QVERIFY(client.waitAnswered(std::size_t(sequence)));
    }
    QVERIFY(!client.closed());
    const std::vector<QByteArray> answers = testing::wholeAnswers(client.received());
    QCOMPARE(answers.size(), std::size_t(50));
    QVERIFY(std::all_of(answers.begin(), answers.end(), [](const QByteArray& answer) {
        return statusOf(answer) == 202 && connectionOf(answer) == "keep-alive";
    }));
    QCOMPARE(f.bridge->acceptedCount(), 50);
}

void TestLocalEndpoint::hostileRequestsOnAKeptConnection_data()
{
    QTest::addColumn<QByteArray>("second"); // sent after a first accepted packet on the same connection
    QTest::addColumn<int>("status");        // of the second answer
    QTest::addColumn<bool>("keptAfter");

    const BridgeFixture f;
    // A whole packet request, placed inside or behind the strange ones. Were it read as a request
    // of its own, a third answer would come back, and the test accepts exactly two.
    const QByteArray inner = kept(f, "POST", "/v1/position", f.packet(9));
    // A request hidden in a body is that body: read as JSON (and refused), never as a request of its own.
    QTest::newRow("a request in a body stays body")
        << "POST /v1/position HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + QByteArray::number(inner.size()) +
               "\r\n\r\n" + inner
        << 400 << true;
    // Two framings at once: no reading of either could be trusted.
    QTest::newRow("a length and chunks at once")
        << "POST /v1/position HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
           "0\r\n\r\n" +
               inner
        << 400 << false;
    // The two lengths put the end of the body in different places: with 2 the body is {} and the
    // packet behind it is a request, with 40 the body reaches into that packet.
    QTest::newRow("two lengths that differ")
        << "POST /v1/position HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}" + inner
        << 400 << false;
    // The head limit holds for later requests on the connection too; the accepted first request
    // does not lift it.
    QTest::newRow("a second head over 16 KiB")
        << "GET /v1/status HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + QByteArray(17000, 'a') + "\r\n\r\n" + inner << 431
        << false;
    QTest::newRow("a second head that is no request") << "GARBAGE\r\n\r\n" + inner << 400 << false;
}

// What comes after a first request on a kept connection is read as strictly as a first request: a second request
// can be neither smuggled in nor hidden, and what cannot be framed ends the connection (the request after it is
// never read).
void TestLocalEndpoint::hostileRequestsOnAKeptConnection()
{
    QFETCH(QByteArray, second);
    QFETCH(int, status);
    QFETCH(bool, keptAfter);
    BridgeFixture f;
    RawHttpClient client(f.port());
    QVERIFY(client.connect());
    client.send(kept(f, "POST", "/v1/position", f.packet(1)));
    QVERIFY(client.waitAnswered());
    client.send(second);
    QVERIFY(client.waitAnswered(2));
    // Waiting for the close first makes the count below final: whatever the server might still
    // have sent has arrived by then.
    if (!keptAfter) {
        QVERIFY(client.waitClosed());
    }
    const std::vector<QByteArray> answers = testing::wholeAnswers(client.received());
    QCOMPARE(answers.size(), std::size_t(2));
    QCOMPARE(statusOf(answers[1]), status);
    QCOMPARE(connectionOf(answers[1]), keptAfter ? QByteArray("keep-alive") : QByteArray("close"));
    // Only the first packet was taken: the one behind the hostile request never was.
    QCOMPARE(f.bridge->acceptedCount(), 1);
}

// A second request that trickles in is read as long as it keeps coming; one that falls silent mid-way is cut
// after the silence limit like a first one, without an answer.
void TestLocalEndpoint::aSlowNextRequestIsCutOnlyWhenSilent()
{
    // The limit is cut from 3 s to 1 s to keep the test short, and it is measured in real time,
    // not on the fixture's clock.
    BridgeFixture f("among_us_pc_v1", 1h, false, 1000ms);
    RawHttpClient slow(f.port());
    RawHttpClient silent(f.port());
    QVERIFY(slow.connect() && silent.connect());
    for (RawHttpClient* client : {&slow, &silent}) {
        client->send(kept(f, "GET", "/v1/status"));
        QVERIFY(client->waitAnswered());
    }
    const QByteArray next = kept(f, "GET", "/v1/status", {}, "HTTP/1.1", "Connection: close\r\n");
    // Ten bytes, "GET /v1/st", leave this client in the middle of the request line.
    silent.send(next.left(10));
    const int pieces = 5;
    for (int piece = 0; piece < pieces; ++piece) {
        // Integer division gives slices that meet without a gap: 12 bytes in 5 pieces would start
        // at 0, 2, 4, 7 and 9 and end at 12. With 250 ms after each piece the request takes about
        // a second in all, while a single gap stays at a quarter of the limit.
        const qsizetype from = piece * next.size() / pieces;
        slow.send(next.mid(from, (piece + 1) * next.size() / pieces - from));
        testing::spinFor(250);
    }
    // The trickled request asked to close, so a close alone proves nothing here; the second whole
    // answer shows that it was read.
    QVERIFY(slow.waitClosed());
    QCOMPARE(testing::wholeAnswers(slow.received()).size(), std::size_t(2));
    QVERIFY(silent.waitClosed());
    QCOMPARE(testing::wholeAnswers(silent.received()).size(), std::size_t(1));
}

// Many programs (or a page) holding idle kept connections never lock an adapter out: the oldest idle one makes
// room, and the adapter is answered at once.
void TestLocalEndpoint::manyIdleKeptConnectionsDoNotLockAnAdapterOut()
{
    BridgeFixture f;
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 400; ++i) {
        idle.push_back(std::make_unique<RawHttpClient>(f.port()));
        QVERIFY(idle.back()->connect());
        // A finished request makes each connection a kept idle one, not one that has yet to send
        // its first head.
        idle.back()->send(kept(f, "GET", "/v1/status"));
        QVERIFY(idle.back()->waitAnswered());
    }
    const auto open = [&] {
        return std::count_if(idle.begin(), idle.end(), [](const auto& c) { return !c->closed(); });
    };
    // Closing reaches the clients through the event loop, so the count is waited for instead of
    // read once.
    QVERIFY(testing::spinUntil([&] { return open() <= static_cast<int>(LocalGameBridge::kMaxConnections); }));
    // The newest idle ones are the ones still open: only the stalest made room.
    QVERIFY(!idle.back()->closed());
    QVERIFY(idle.front()->closed());
    QCOMPARE(f.post("/v1/position", f.packet(1))->status(), 202);
}

// stop cuts kept connections as it cuts open ones: the idle one is closed without a word.
void TestLocalEndpoint::stopCutsKeptConnections()
{
    BridgeFixture f;
    RawHttpClient client(f.port());
    QVERIFY(client.connect());
    client.send(kept(f, "GET", "/v1/status"));
    QVERIFY(client.waitAnswered());
    QVERIFY(!client.closed());
    testing::await(f.bridge->stop());
    QVERIFY(client.waitClosed());
    QCOMPARE(testing::wholeAnswers(client.received()).size(), std::size_t(1));
}

void TestLocalEndpoint::routes_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");

    QTest::newRow("GET of the status path answers") << QByteArray("GET") << QByteArray("/v1/status") << 200;
    QTest::newRow("the query string is ignored") << QByteArray("GET") << QByteArray("/v1/status?x=1") << 200;
    QTest::newRow("a trailing slash is another path") << QByteArray("GET") << QByteArray("/v1/status/") << 404;
    // HTTP methods are case-sensitive, so get is not GET. The test also sends this row a body,
    // since it compares with the exact text GET.
    QTest::newRow("a lower-case method is another method") << QByteArray("get") << QByteArray("/v1/status") << 404;
    QTest::newRow("HEAD of the status path is not served") << QByteArray("HEAD") << QByteArray("/v1/status") << 404;
    QTest::newRow("POST to the status path is not served") << QByteArray("POST") << QByteArray("/v1/status") << 404;
    QTest::newRow("GET of a packet path is not served") << QByteArray("GET") << QByteArray("/v1/position") << 404;
    QTest::newRow("PUT of a packet path is not served") << QByteArray("PUT") << QByteArray("/v1/room-snapshot") << 404;
    QTest::newRow("paths are compared with case") << QByteArray("POST") << QByteArray("/V1/POSITION") << 404;
    QTest::newRow("an unknown path is not found") << QByteArray("POST") << QByteArray("/v2/position") << 404;
    QTest::newRow("an absolute target names its path")
        << QByteArray("GET") << QByteArray("http://localhost/v1/status") << 200;
    // The request's Host field still names the loopback, so the refusal comes from the host inside
    // the target.
    QTest::newRow("an absolute target with a foreign host is refused")
        << QByteArray("GET") << QByteArray("http://evil.example/v1/status") << 403;
}

void TestLocalEndpoint::routes()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    BridgeFixture f;
    // A null array and an empty one differ here: null leaves Content-Length out for GET, while the
    // other methods carry the two bytes {} with a length.
    const auto client = f.exchange(f.request(method, target, method == "GET" ? QByteArray() : QByteArray("{}")));
    QCOMPARE(client->status(), status);
    QVERIFY(client->head().contains("\r\nContent-Type: application/json; charset=utf-8\r\n"));
    // Without such a field a browser does not let a page of another origin read the answer. Field
    // names ignore case, hence toLower.
    QVERIFY(!client->head().toLower().contains("access-control"));
    if (status == 404) {
        QCOMPARE(client->body(), QByteArray(R"({"error":"not_found"})"));
    }
}

void TestLocalEndpoint::statusDocument_data()
{
    QTest::addColumn<QString>("adapterId");
    QTest::addColumn<QByteArray>("gamePart");

    QTest::newRow("Among Us supports room snapshots and lobbies")
        << "among_us_pc_v1" << QByteArray(R"("adapter_id":"among_us_pc_v1","game_slug":"among-us",)");
    QTest::newRow("R.E.P.O. supports neither")
        << "repo_pc_v1" << QByteArray(R"("adapter_id":"repo_pc_v1","game_slug":"repo",)");
}

// The document has every key in order, reports the counters and changes nothing.
void TestLocalEndpoint::statusDocument()
{
    QFETCH(QString, adapterId);
    QFETCH(QByteArray, gamePart);
    BridgeFixture f(adapterId.toStdString());
    const bool amongUs = adapterId == "among_us_pc_v1";
    const QByteArray flag = amongUs ? "true" : "false";
    const QByteArray expires = QByteArray::fromStdString(models::formatUtc(f.bridge->claim().expiresAt()));
    // Compared as one text, so a moved, added or renamed key fails, as would a space between them.
    // The adapter rows differ in the game part and in the two flags.
    const QByteArray expected = R"({"product":"PELTO VARAREV","connector_version":")" +
                                QByteArray::fromStdString(std::string(models::kConnectorVersion)) +
                                R"(","protocol_version":1,)" + gamePart + R"("session_expires_at":")" + expires +
                                R"(","accepted_packets":0,"published_packets":0,"room_snapshot_supported":)" + flag +
                                R"(,"lobby_supported":)" + flag +
                                R"(,"game_linked":false,"status":"ゲーム情報未受信"})";
    QCOMPARE(f.exchange(f.request("GET", "/v1/status"))->body(), expected);
    QCOMPARE(f.bridge->acceptedCount(), 0);
}

void TestLocalEndpoint::packetAnswers_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");

    // Only used to build the bodies. The test posts them to a bridge of its own, with its own
    // clock, so the two clocks must start close enough together for a packet to count as fresh.
    const BridgeFixture f;
    QTest::newRow("a valid packet is accepted")
        << QByteArray("/v1/position") << f.packet(5) << 202 << QByteArray(R"({"accepted":true,"sequence":5})");
    QTest::newRow("a valid room snapshot is accepted with its sequence")
        << QByteArray("/v1/room-snapshot") << f.snapshot(7) << 202 << QByteArray(R"({"accepted":true,"sequence":7})");
    // The parser's wording is the library's: only the start of this answer is ours ("..." marks the cut).
    QTest::newRow("an empty body gets the JSON parser's message")
        << QByteArray("/v1/position") << QByteArray("") << 400
        << QByteArray(R"({"error":"invalid_packet","message":"[json.exception.parse_error.101]...)");
    QTest::newRow("an array is no object")
        << QByteArray("/v1/position") << QByteArray("[1,2]") << 400
        << QByteArray(R"({"error":"invalid_packet","message":"JSON object is required."})");
    // The length 9 is given because a plain literal would end at its first NUL, leaving the row
    // without the tail. Offsets count from 0, so the NUL sits at the offset equal to the packet's
    // size.
    QTest::newRow("a packet followed by a NUL and more is refused")
        << QByteArray("/v1/position") << f.packet(5) + QByteArray("\0trailing", 9) << 400
        << QByteArray(R"({"error":"invalid_packet","message":"JSON text holds a NUL byte at byte offset )") +
               QByteArray::number(f.packet(5).size()) + ".\"}";
    // The text {"a":" takes offsets 0 to 5, so the bad byte is at 6.
    QTest::newRow("malformed UTF-8 is refused")
        << QByteArray("/v1/position") << QByteArray("{\"a\":\"\xFF\"}") << 400
        << QByteArray(R"({"error":"invalid_packet","message":"Invalid UTF-8 sequence at byte offset 6."})");
    // The brackets are left open, but the depth is exceeded first, so the answer names the depth
    // and not a missing end.
    QTest::newRow("JSON nested deeper than 64 levels is refused")
        << QByteArray("/v1/position") << QByteArray(1000, '[') << 400
        << QByteArray(R"({"error":"invalid_packet","message":"JSON is nested more than 64 levels deep."})");
    // The age is subtracted from the clock, so the packet claims to have been captured 30 s ago.
    QTest::newRow("a stale packet gets its validation message")
        << QByteArray("/v1/position") << f.packet(1, {}, 30s) << 400
        << QByteArray(R"({"error":"invalid_packet","message":"Position packet is stale."})");
    // The version and adapter are missing as well; the number of players is what gets reported, so
    // it is checked before them.
    QTest::newRow("a broken room snapshot gets its validation message")
        << QByteArray("/v1/room-snapshot") << QByteArray(R"({"players":[]})") << 400
        << QByteArray(R"({"error":"invalid_packet","message":"A room must contain 1 to 20 players."})");
}

void TestLocalEndpoint::packetAnswers()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    BridgeFixture f;
    // The empty row is an empty but not null array, so a Content-Length of 0 is sent and the
    // request has a body of no bytes.
    const auto client = f.post(path, body);
    QCOMPARE(client->status(), status);
    if (answer.endsWith("...")) {
        QVERIFY2(client->body().startsWith(answer.chopped(3)), client->body().constData());
    } else {
        QCOMPARE(client->body(), answer);
    }
    QCOMPARE(f.bridge->acceptedCount(), status == 202 ? 1 : 0);
}

void TestLocalEndpoint::sizeLimit_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<int>("status");

    QTest::newRow("65,536 bytes are read") << 65536 << false << 202;
    QTest::newRow("65,537 bytes are too large") << 65537 << false << 400;
    // The limit is on the body's data: the chunk sizes and line ends come on top of the 65,536
    // bytes, and the packet is still taken.
    QTest::newRow("65,536 chunked bytes are read") << 65536 << true << 202;
    QTest::newRow("65,537 chunked bytes are too large") << 65537 << true << 400;
    QTest::newRow("a megabyte is refused without reading it all") << 1024 * 1024 << false << 400;
}

void TestLocalEndpoint::sizeLimit()
{
    QFETCH(int, size);
    QFETCH(bool, chunked);
    QFETCH(int, status);
    BridgeFixture f;
    QByteArray body = f.packet(1);
    // JSON allows white space after the value, so the padding brings the body to the exact size
    // without changing the packet, and only the size can get it refused.
    body.append(QByteArray(size - body.size(), ' '));
    QByteArray raw;
    if (chunked) {
        // Uneven chunks, as a streaming client sends them.
        QByteArray framed;
        for (qsizetype at = 0; at < body.size();) {
            // Starting from 0 the chunks are 1000, 4093, 4093 and 1000 bytes long, at offsets 0,
            // 1000, 5093 and 9186. The size is at least 1, since a chunk of size 0 would end the
            // body early.
            const qsizetype n = std::min<qsizetype>(body.size() - at, at % 3 == 0 ? 1000 : 4093);
            // Chunk sizes are hexadecimal: 1000 is written as 3e8 and 4093 as ffd.
            framed += QByteArray::number(n, 16) + "\r\n" + body.mid(at, n) + "\r\n";
            at += n;
        }
        framed += "0\r\n\r\n";
        raw = "POST /v1/position HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + framed;
    } else {
        raw = f.request("POST", "/v1/position", body);
    }
    const auto client = f.exchange(raw);
    QCOMPARE(client->status(), status);
    if (status == 400) {
        QCOMPARE(client->body(), QByteArray(R"({"error":"invalid_packet","message":"Packet is too large."})"));
    }
}

// After the expiry every packet gets 410 without its body being read; the status still answers.
void TestLocalEndpoint::expiredSession()
{
    BridgeFixture f("among_us_pc_v1", 10s);
    // Moves the clock exactly onto the expiry, which already counts as expired.
    f.clock.now += 10s;
    // The head announces a body that never comes: only an answer without reading can be this quick.
    RawHttpClient client(f.port());
    QVERIFY(client.connect());
    client.send("POST /v1/room-snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 500\r\n\r\n{");
    // Two seconds are less than the product's silence limit of 3 s, which this fixture keeps, so a
    // close in time cannot come from that limit.
    QVERIFY(client.waitClosed(2000));
    QCOMPARE(client.status(), 410);
    QCOMPARE(client.body(), QByteArray(R"({"error":"session_expired"})"));
    // Text that would otherwise fail the parser with 400 gets 410, so the expiry is checked before
    // the body is parsed.
    QCOMPARE(f.post("/v1/position", "not even JSON")->status(), 410);

    const auto status = f.exchange(f.request("GET", "/v1/status"));
    QCOMPARE(status->status(), 200);
    QVERIFY(status->body().endsWith(R"("game_linked":false,"status":"接続期限切れ"})"));
}

// Position packets and room snapshots share one sequence; only a newer number is stored.
void TestLocalEndpoint::sequenceIsSharedByBothRoutes()
{
    BridgeFixture f;
    // 0 is accepted as a first number, so a fresh bridge must tell having no packet from having
    // packet 0.
    QCOMPARE(f.post("/v1/position", f.packet(0))->status(), 202);
    const auto repeated = f.post("/v1/room-snapshot", f.snapshot(0));
    QCOMPARE(repeated->status(), 409);
    QCOMPARE(repeated->body(), QByteArray(R"({"error":"sequence_not_newer"})"));

    QCOMPARE(f.post("/v1/room-snapshot", f.snapshot(7))->status(), 202);
    QCOMPARE(f.bridge->latestPacket()->sequence(), 7);
    QCOMPARE(f.bridge->latestPacket()->x(), 9.0); // the local player stands for the room
    QVERIFY(f.bridge->latestRoomSnapshot());
    // Both the same number and a lower one are refused, and the refusals leave the stored snapshot
    // in place.
    QCOMPARE(f.post("/v1/position", f.packet(7))->status(), 409);
    QCOMPARE(f.post("/v1/position", f.packet(6))->status(), 409);
    QVERIFY(f.bridge->latestRoomSnapshot());

    QCOMPARE(f.post("/v1/position", f.packet(8))->status(), 202);
    QVERIFY(!f.bridge->latestRoomSnapshot());
    QCOMPARE(f.bridge->latestPacket()->x(), 1.5);
    // Sequences 0, 7 and 8 were taken; the three refused posts do not count.
    QCOMPARE(f.bridge->acceptedCount(), 3);
}

// A head or body that stops arriving ends after its silence limit (the product's is 3 s; here 1 s); a slow body
// that keeps coming is read.
void TestLocalEndpoint::stalledAndSlowClients()
{
    QCOMPARE(LocalGameBridge::endpointLimits().inactivity, std::chrono::milliseconds(LocalGameBridge::kBodyInactivity));
    QCOMPARE(LocalGameBridge::kBodyInactivity, 3s);
    BridgeFixture f("among_us_pc_v1", 1h, false, 1000ms);
    RawHttpClient stalledHead(f.port());
    RawHttpClient stalledBody(f.port());
    RawHttpClient slowBody(f.port());
    QVERIFY(stalledHead.connect() && stalledBody.connect() && slowBody.connect());
    stalledHead.send("POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // Five of the 20 announced bytes, so the head is complete and it is the body that stalls.
    stalledBody.send("POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 20\r\n\r\n{\"a\":");
    const QByteArray body = f.packet(3);
    slowBody.send("POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\n\r\n");
    // Pieces a quarter of the limit apart: more than one limit in all. The limit is one of wall-clock time, so
    // real time must pass here: gaps well shorter than the limit (a busy machine stretches them), and more than
    // one limit in all.
    const int pieces = 5;
    for (int piece = 0; piece < pieces; ++piece) {
        testing::spinFor(250);
        const qsizetype from = piece * body.size() / pieces;
        slowBody.send(body.mid(from, (piece + 1) * body.size() / pieces - from));
    }
    QVERIFY(stalledHead.waitClosed());
    QVERIFY(stalledBody.waitClosed());
    QVERIFY(slowBody.waitClosed());
    // A stalled head gets no answer, for no request is known yet; a stalled body belongs to a
    // request already begun and is answered with 500.
    QCOMPARE(stalledHead.received(), QByteArray());
    QCOMPARE(stalledBody.status(), 500);
    QCOMPARE(stalledBody.body(), QByteArray(R"({"error":"bridge_error"})"));
    QCOMPARE(slowBody.status(), 202);
    QCOMPARE(f.bridge->acceptedCount(), 1);
}

void TestLocalEndpoint::unreadableHeadsAreAnswered_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray malformed(R"({"error":"bad_request","message":"The request could not be read."})");
    const QByteArray tooLarge(
        R"({"error":"request_header_fields_too_large","message":"The request head is too large."})");
    QTest::newRow("a head of 15,000 bytes is read")
        << "GET /v1/status HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + QByteArray(15000, 'a') + "\r\n\r\n"
        << 200 << QByteArray();
    QTest::newRow("a head beyond 16 KiB is too large")
        << "GET /v1/status HTTP/1.1\r\nHost: localhost\r\nX-Fill: " + QByteArray(17000, 'a') + "\r\n\r\n"
        << 431 << tooLarge;
    QTest::newRow("garbage is a bad request") << QByteArray("\x16\x03\x01 hello\r\n\r\n") << 400 << malformed;
    QTest::newRow("a length and a chunked encoding together are refused")
        << QByteArray("POST /v1/position HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
        << 400 << malformed;
    // A field takes 53 to 55 bytes, so 400 of them come to more than 21,000 bytes while none is
    // long by itself: the limit is on the head as a whole.
    QByteArray manyFields = "GET /v1/status HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 400; ++i) {
        manyFields += "X-Field-" + QByteArray::number(i) + ": " + QByteArray(40, 'a') + "\r\n";
    }
    QTest::newRow("many small fields beyond 16 KiB in all are too large") << manyFields + "\r\n" << 431 << tooLarge;
    const QByteArray packet(R"({"protocol_version":1})");
    // The body is framed correctly and is plain JSON whatever codings says, 22 bytes and so chunk
    // size 16 in hexadecimal. The rows therefore differ in the header alone.
    const auto coded = [&](const QByteArray& codings) {
        return "POST /v1/position HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + codings + "\r\n\r\n" +
               QByteArray::number(packet.size(), 16) + "\r\n" + packet + "\r\n0\r\n\r\n";
    };
    // The body is not really compressed. Dropping the other coding and reading the chunks would
    // work, and the row makes sure that this does not happen.
    QTest::newRow("gzip before chunked is refused, not read as plain") << coded("gzip, chunked") << 400 << malformed;
    QTest::newRow("a coding other than chunked is refused") << coded("deflate") << 400 << malformed;
    QTest::newRow("chunked twice is refused") << coded("chunked, chunked") << 400 << malformed;
    // Still 400, but with the message of packet validation: the body was read and only its content
    // was refused.
    QTest::newRow("chunked in capitals is read")
        << coded("Chunked") << 400 << QByteArray(R"({"error":"invalid_packet","message":"adapter_id is invalid."})");
    QTest::newRow("two lengths are refused")
        << QByteArray("POST /v1/position HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n"
                      "\r\n{}")
        << 400 << malformed;
}

// A head that cannot be read is answered before the connection closes, so that a client shows a status
// instead of an empty reply.
void TestLocalEndpoint::unreadableHeadsAreAnswered()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    BridgeFixture f;
    const auto client = f.exchange(request);
    QCOMPARE(client->status(), status);
    // The one readable head has no expected body, as it gets the status document, whose text
    // changes with the claim.
    if (!answer.isEmpty()) {
        QCOMPARE(client->body(), answer);
        QVERIFY(client->head().contains("Content-Type: application/json; charset=utf-8"));
    }
}

// A chunk size line that never ends is bounded like any body.
// Where the system has an IPv6 loopback, the endpoint's port is held there too while the bridge runs: an
// adapter that names localhost is answered by the bridge, and no other program can listen in its place.
void TestLocalEndpoint::theIpv6LoopbackIsHeldToo()
{
    // Port 0 asks for any free port, so a failure points to the address itself. The probe lives
    // only as long as the if statement and holds nothing while the bridge runs.
    if (QTcpServer probe; !probe.listen(QHostAddress::LocalHostIPv6, 0)) {
        QSKIP("this system has no IPv6 loopback");
    }
    BridgeFixture f;
    testing::RawHttpClient client(f.port(), QHostAddress(QHostAddress::LocalHostIPv6));
    QVERIFY(client.connect());
    client.send("GET /v1/status HTTP/1.1\r\nHost: [::1]:" + QByteArray::number(f.port()) +
                "\r\nConnection: close\r\n\r\n");
    QVERIFY(client.waitClosed());
    QCOMPARE(client.status(), 200);
    QTcpServer impostor;
    // The same object listens again further down, after stop; that this succeeds shows the bridge
    // was what held the port.
    QVERIFY(!impostor.listen(QHostAddress::LocalHostIPv6, f.port()));

    testing::await(f.bridge->stop());
    QVERIFY(impostor.listen(QHostAddress::LocalHostIPv6, f.port())); // let go with the endpoint
}

// Another program already on [::1] at the port does not keep the bridge from starting on 127.0.0.1.
void TestLocalEndpoint::anIpv6ImpostorDoesNotStopTheStart()
{
    QTcpServer impostor;
    if (!impostor.listen(QHostAddress::LocalHostIPv6, 0)) {
        QSKIP("this system has no IPv6 loopback");
    }
    // Built by hand, because a BridgeFixture starts at once on a free port, and this bridge must
    // start on the impostor's.
    testing::ManualClock clock;
    ScriptedProcedureCall procedures;
    const models::PairingClaim claim("session-1", "secret-1", "among_us_pc_v1", clock.now + 1h);
    LocalGameBridge bridge(claim, VududedRepository(&procedures), clock.clock());
    bridge.setPort(impostor.serverPort());
    QVERIFY_THROWS_NO_EXCEPTION(testing::await(bridge.start()));
    QVERIFY(bridge.isRunning());
    QCOMPARE(bridge.port(), impostor.serverPort());
    testing::RawHttpClient client(bridge.port());
    QVERIFY(client.connect());
    client.send("GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(bridge.port()) +
                "\r\nConnection: close\r\n\r\n");
    QVERIFY(client.waitClosed());
    QCOMPARE(client.status(), 200);
    testing::await(bridge.stop());
}

void TestLocalEndpoint::endlessChunkLineIsTooLarge()
{
    BridgeFixture f;
    // After the size 1 a semicolon opens a chunk extension, and 204,800 bytes follow without the
    // line end. No byte of data is reached, so the limit must count the line as well.
    const auto client =
        f.exchange("POST /v1/position HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                   QByteArray(200 * 1024, 'a'));
    QCOMPARE(client->status(), 400);
    QCOMPARE(client->body(), QByteArray(R"({"error":"invalid_packet","message":"Packet is too large."})"));
}

// Hundreds of silent connections hold nothing up: the adapter is answered at once, and the connections
// silent for the longest time were cut to make room.
void TestLocalEndpoint::idleConnectionsDoNotDelayAnAdapter()
{
    BridgeFixture f;
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<RawHttpClient>(f.port()));
        // Half of the connections are given the first line of a head and half nothing at all, so
        // both ways of staying silent are present.
        idle.back()->send(i % 2 ? QByteArray("POST /v1/position HTTP/1.1\r\n") : QByteArray());
        QVERIFY(idle.back()->connect());
    }
    // Posted before waiting for the cuts, so the adapter does not depend on the crowd having been
    // cleared first.
    QCOMPARE(f.post("/v1/position", f.packet(1))->status(), 202);
    const auto closed = [&] {
        return std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c->closed(); });
    };
    // The adapter's connection needs a place too, which leaves at most kMaxConnections - 1 idle
    // ones open.
    QVERIFY(
        testing::spinUntil([&] { return closed() >= 300 - static_cast<int>(LocalGameBridge::kMaxConnections - 1); }));
    // The newest are still open: only the stalest made room.
    QVERIFY(!idle.back()->closed());
}

// stop cuts a request whose body is still being read: no answer, no count, and the port is closed.
void TestLocalEndpoint::stopCutsARequestInProgress()
{
    BridgeFixture f;
    const quint16 port = f.port();
    RawHttpClient client(port);
    QVERIFY(client.connect());
    const QByteArray body = f.packet(1);
    // The last five bytes of the body are held back, so the request has a complete head and cannot
    // finish.
    client.send(f.request("POST", "/v1/position", body).chopped(5));
    // Without this wait stop could run before the head was read, and there would be no request to
    // cut.
    QVERIFY(testing::spinUntil([&] { return f.bridge->requestsInProgress() == 1; }));
    // Created after the start, so the one signal counted below belongs to stop.
    QSignalSpy changed(f.bridge.get(), &LocalGameBridge::changed);
    testing::await(f.bridge->stop());
    QVERIFY(client.waitClosed());
    // Unlike a body that falls silent, which gets a 500, a request cut by stop gets no bytes at
    // all.
    QCOMPARE(client.received(), QByteArray());
    QCOMPARE(f.bridge->acceptedCount(), 0);
    QCOMPARE(f.bridge->requestsInProgress(), 0);
    QVERIFY(!f.bridge->isRunning());
    QCOMPARE(changed.count(), 1);

    RawHttpClient late(port);
    QVERIFY(!late.connect());
}

void TestLocalEndpoint::senderCheck_data()
{
    QTest::addColumn<QByteArray>("headers"); // "PORT" stands for the bound port
    QTest::addColumn<bool>("allowed");

    QTest::newRow("an Origin is refused")
        << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: http://evil.example\r\n") << false;
    QTest::newRow("an Origin of null is refused") << QByteArray("Host: 127.0.0.1:PORT\r\nOrigin: null\r\n") << false;
    QTest::newRow("Sec-Fetch-Site is refused")
        << QByteArray("Host: 127.0.0.1:PORT\r\nSec-Fetch-Site: cross-site\r\n") << false;
    QTest::newRow("a foreign host name is refused") << QByteArray("Host: evil.example:PORT\r\n") << false;
    QTest::newRow("another port is refused") << QByteArray("Host: 127.0.0.1:1\r\n") << false;
    QTest::newRow("an empty port is refused") << QByteArray("Host: localhost:\r\n") << false;
    QTest::newRow("a missing Host is refused") << QByteArray() << false;
    // The first field alone would pass; the second one makes the request ambiguous.
    QTest::newRow("two Host fields are refused")
        << QByteArray("Host: 127.0.0.1:PORT\r\nHost: evil.example\r\n") << false;
    QTest::newRow("a look-alike loopback name is refused")
        << QByteArray("Host: localhost.evil.example:PORT\r\n") << false;
    QTest::newRow("localhost in capitals passes") << QByteArray("Host: LOCALHOST:PORT\r\n") << true;
    QTest::newRow("the IPv6 loopback passes") << QByteArray("Host: [::1]:PORT\r\n") << true;
    // A port is checked when present: leaving it out passes, while the colon without digits above
    // does not.
    QTest::newRow("a Host without port passes") << QByteArray("Host: localhost\r\n") << true;
    QTest::newRow("curl's defaults pass")
        << QByteArray("Host: 127.0.0.1:PORT\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n")
        << true;
    QTest::newRow("Python requests' defaults pass")
        << QByteArray("Host: 127.0.0.1:PORT\r\nUser-Agent: python-requests/2.31.0\r\nAccept-Encoding: gzip, deflate\r\n"
                      "Accept: */*\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n")
        << true;
    QTest::newRow(".NET HttpClient with StringContent passes")
        << QByteArray("Host: 127.0.0.1:PORT\r\nContent-Type: text/plain; charset=utf-8\r\n") << true;
    // Node sends sec-fetch-mode, so the refusal of Sec-Fetch-Site must not spread to every field
    // of that family. The field names are in lower case here and are still recognised.
    QTest::newRow("Node fetch with a string body passes")
        << QByteArray("host: 127.0.0.1:PORT\r\nconnection: keep-alive\r\ncontent-type: text/plain;charset=UTF-8\r\n"
                      "accept: */*\r\naccept-language: *\r\nsec-fetch-mode: cors\r\nuser-agent: node\r\n"
                      "accept-encoding: gzip, deflate\r\n")
        << true;
}

// Requests that a web page could make never reach the packet handling; native adapters pass.
void TestLocalEndpoint::senderCheck()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, allowed);
    BridgeFixture f;
    headers.replace("PORT", QByteArray::number(f.port()));
    const QByteArray body = f.packet(1);
    // headers brings its own line ends; the row without a Host is empty, leaving Content-Length as
    // the only field.
    const QByteArray raw = "POST /v1/position HTTP/1.1\r\n" + headers +
                           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    const auto client = f.exchange(raw);
    QCOMPARE(client->status(), allowed ? 202 : 403);
    QCOMPARE(f.bridge->acceptedCount(), allowed ? 1 : 0);
    QVERIFY(!client->head().toLower().contains("access-control"));
    if (!allowed) {
        QCOMPARE(client->body(), QByteArray(R"({"error":"forbidden"})"));
        headers.replace("POST", "GET");
        const auto status = f.exchange("GET /v1/status HTTP/1.1\r\n" + headers + "\r\n");
        QCOMPARE(status->status(), 403);
    }
}

// A client that waits for "100 Continue" gets it and then sends its body.
void TestLocalEndpoint::expectContinue()
{
    BridgeFixture f;
    const QByteArray body = f.packet(4);
    RawHttpClient client(f.port());
    QVERIFY(client.connect());
    client.send("POST /v1/position HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nExpect: 100-continue\r\n"
                "Content-Length: " +
                QByteArray::number(body.size()) + "\r\n\r\n");
    // Waits for the end of the interim answer. The body has not been sent yet, so the exact
    // comparison shows that no final answer came early.
    QVERIFY(testing::spinUntil([&] { return client.received().contains("\r\n\r\n"); }));
    QCOMPARE(client.received(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    client.send(body);
    QVERIFY(client.waitClosed());
    // The final answer follows the interim one in the same bytes, so it is looked for anywhere and
    // not at the start.
    QVERIFY(client.received().contains("HTTP/1.1 202 Accepted\r\n"));
}

void TestLocalEndpoint::startAndBind()
{
    ScriptedProcedureCall procedures;
    const models::PairingClaim claim("s", "c", "among_us_pc_v1", models::currentInstant() + 1h);

    // The fixed port shows in the addresses before anything is bound.
    LocalGameBridge fresh(claim, VududedRepository(&procedures));
    QCOMPARE(fresh.port(), quint16(38473));
    QCOMPARE(fresh.endpoint(), "http://127.0.0.1:38473/v1/position");
    QCOMPARE(fresh.roomSnapshotEndpoint(), "http://127.0.0.1:38473/v1/room-snapshot");
    QCOMPARE(fresh.statusLabel(), "停止中");

    // A port held by someone else: start fails with the socket error and the bridge stays stopped.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    LocalGameBridge blocked(claim, VududedRepository(&procedures));
    blocked.setPort(holder.serverPort());
    QVERIFY_THROWS_EXCEPTION(SocketError, testing::await(blocked.start()));
    QVERIFY(!blocked.isRunning());
    QCOMPARE(blocked.statusLabel(), "停止中");

    // Starting twice changes nothing; a disposed bridge refuses to start.
    LocalGameBridge bridge(claim, VududedRepository(&procedures));
    bridge.setPort(0);
    testing::await(bridge.start());
    // With port 0 a second bind would very likely get another port, so an unchanged endpoint shows
    // that the second start kept the first socket.
    const QString endpoint = bridge.endpoint();
    testing::await(bridge.start());
    QCOMPARE(bridge.endpoint(), endpoint);
    bridge.dispose();
    QVERIFY(!bridge.isRunning());
    try {
        testing::await(bridge.start());
        QFAIL("a disposed bridge started");
    } catch (const BridgeStateError& error) {
        QCOMPARE(QString(error.what()), "Bridge is disposed.");
    }
}

// Called by the shared main, which owns the QCoreApplication. qExec returns 0 when all tests
// passed, and main counts anything else as one failed suite.
int runTestLocalEndpoint(int argc, char** argv)
{
    TestLocalEndpoint test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_local_endpoint.moc"
