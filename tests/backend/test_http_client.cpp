/*
 * Drives a real HttpClient over loopback sockets and checks both sides of the exchange: the
 * response the client hands back and the bytes and connections the server saw. A test queues
 * answers in a ScriptedServer's script, sends through the client, then compares the response, the
 * client's connection counts and the server's record. Client and server share one thread and its
 * event loop, so neither moves on unless the test awaits a request or spins. Steps are used up in
 * the order requests arrive, whichever connection they come on, so a script has to be filled
 * before the request it answers.
 */
#include "backend/client/http_client.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <deque>
#include <memory>

using namespace std::chrono_literals;

namespace {

// A server of the test's own on a real socket (plain, or TLS with the test authority's certificate). It reads
// each request whole (head and Content-Length body), records it with the number of the connection it came on,
// and does what the next step of its script says. Without a step it answers 200 "ok" and keeps the connection.
class ScriptedServer : public QObject {
public:
    // What happens to the connection once the pieces are written. Keep and Hang both leave it
    // open; Hang marks a step whose answer is missing or incomplete, so the client is left
    // waiting. CloseUnanswered closes at once and ignores the step's pieces.
    enum class After { Keep, Close, Hang, CloseUnanswered };
    struct Step {
        QList<QByteArray> pieces; // written one per event-loop turn, so that the client reads them apart
        After after = After::Keep;
    };
    struct Seen {
        // Counts from 1 in the order connections were accepted, so equal numbers mean that the
        // client reused a connection.
        int connection;
        QByteArray head;
        QByteArray body;
    };

    // Listens on loopback with a port chosen by the system, so tests need no fixed port; url()
    // reports the one in use. The server object is a child of this one and goes away with it.
    explicit ScriptedServer(bool tls = false)
    {
        if (tls) {
            auto* server = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            // value(0) gives a null certificate, not an out-of-range access, when the file yields
            // none.
            configuration.setLocalCertificate(QSslCertificate::fromPath(testFile("server.pem")).value(0));
            QFile key(testFile("server.key"));
            key.open(QIODevice::ReadOnly);
            configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
            server->setSslConfiguration(configuration);
            connect(server, &QSslServer::errorOccurred, this,
                    [this](QSslSocket*, QAbstractSocket::SocketError) { ++handshakesFailed; });
            connect(server, &QSslServer::sslErrors, this,
                    [this](QSslSocket*, const QList<QSslError>&) { ++handshakesFailed; });
            _server = server;
        } else {
            _server = new QTcpServer(this);
        }
        // For TLS this signal comes after the handshake, so a connection whose handshake failed is
        // not counted in accepted. The loop empties the queue, as more than one connection may be
        // waiting.
        connect(_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = _server->nextPendingConnection()) {
                _accept(socket);
            }
        });
        _server->listen(QHostAddress::LocalHost);
    }

    // PELTO_TLS_DIR has to be a string literal from the build, since it is joined to the slash at
    // compile time.
    static QString testFile(const char* name) { return QStringLiteral(PELTO_TLS_DIR "/") + QLatin1String(name); }

    // The scheme follows from the kind of server created. The path is filled in last because a
    // percent escape with digits, such as %20, would otherwise be taken for a placeholder by a
    // later arg().
    QUrl url(const QString& path = QStringLiteral("/rest/v1/rpc/publish")) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(qobject_cast<QSslServer*>(_server) ? "https" : "http")
                        .arg(_server->serverPort())
                        .arg(path));
    }

    // Consumed from the front, one step for each complete request; tests may refill it between
    // requests.
    std::deque<Step> script;
    std::vector<Seen> seen;
    int accepted = 0;
    // Counts disconnects the server did not start itself: the paths that close from this side
    // detach the handler first.
    int closedByClient = 0;
    int handshakesFailed = 0;

private:
    // Sets up one connection. Its number and buffer are captured by the read handler, so bytes of
    // parallel connections never mix. The socket becomes a child of this object and stays
    // allocated after it disconnects.
    void _accept(QTcpSocket* socket)
    {
        const int number = ++accepted;
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, this, [this, socket, buffer, number] {
            *buffer += socket->readAll();
            // One readyRead may bring part of a request or several at once, so the loop answers
            // whatever is complete and leaves the remainder in the buffer for the next signal.
            for (;;) {
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                const QByteArray head = buffer->left(end + 4);
                // A request without a Content-Length header, such as a plain GET, counts as
                // complete at the blank line.
                qsizetype length = 0;
                for (const QByteArray& line : head.split('\n')) {
                    if (line.toLower().startsWith("content-length:")) {
                        // 15 is the length of "content-length:"; trimmed() also drops the carriage
                        // return that splitting at the line feed leaves behind.
                        length = line.mid(15).trimmed().toLongLong();
                    }
                }
                // With the blank line found at offset 100 and a length of 7, the request is
                // complete at 100 + 4 + 7 = 111 bytes.
                if (buffer->size() < end + 4 + length) {
                    return;
                }
                // Recorded before the answer is written, so a test that has its response can
                // already read the entry. This also holds for requests that are closed unanswered.
                seen.push_back(Seen{number, head, buffer->mid(end + 4, length)});
                buffer->remove(0, end + 4 + length);
                _answer(socket);
            }
        });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { ++closedByClient; });
    }

    void _answer(QTcpSocket* socket)
    {
        Step step{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, After::Keep};
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        }
        if (step.after == After::CloseUnanswered) {
            // Removes both handlers of this socket, so the close below is not counted as the
            // client's.
            socket->disconnect(this);
            socket->close();
            return;
        }
        _write(QPointer<QTcpSocket>(socket), step.pieces, step.after);
    }

    // Writes the first piece and queues itself for the rest, so three pieces take three turns and
    // the closing action runs on a fourth. The QPointer ends the chain if the socket is gone by
    // then, and the timer's context object ends it if the server is.
    void _write(QPointer<QTcpSocket> socket, QList<QByteArray> pieces, After after)
    {
        if (!socket) {
            return;
        }
        if (!pieces.isEmpty()) {
            socket->write(pieces.takeFirst());
            // Hands the piece to the system now; otherwise it could sit in Qt's buffer and leave
            // together with the next one.
            socket->flush();
            QTimer::singleShot(0, this, [this, socket, pieces, after] { _write(socket, pieces, after); });
            return;
        }
        if (after == After::Close) {
            socket->disconnect(this);
            // Unlike an abort, this lets bytes still waiting to be written go out before the
            // connection closes.
            socket->disconnectFromHost();
        }
    }

    QTcpServer* _server;
};

// Sends one JSON POST and runs it to its end. The default timeout is just a bound for a test that
// hangs; a test of the timeout itself passes a shorter one.
HttpClient::Response post(HttpClient& client, const QUrl& url, QByteArray body = "{\"a\":1}",
                          std::chrono::milliseconds timeout = 10s)
{
    return testing::await(client.send("POST", url, {{"Content-Type", "application/json"}}, std::move(body), timeout));
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// one it is named after. Tests build their own server and client, so they do not depend on order.
class TestHttpClient : public QObject {
    Q_OBJECT

private slots:
    void answerFramings_data();
    void answerFramings();
    void requestsGoOutAsWritten();
    void keptConnectionsAreReused();
    void aKeptConnectionTheServerClosesIsDropped();
    void aKeptConnectionTheServerDroppedIsTriedOnceMore();
    void failures_data();
    void failures();
    void silenceEndsTheRequest();
    void concurrentRequestsUseTheirOwnConnections();
    void idleConnectionsCloseAfterTheLimit();
    void aClientDestroyedMidRequestEndsItLater();
    void tlsIsVerified();
};

void TestHttpClient::answerFramings_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("kept");

    QTest::newRow("length") << QList<QByteArray>{"HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello"} << 201
                            << QByteArray("hello") << true;
    // The cuts fall inside the status code, inside a header name, between carriage return and line
    // feed, and inside the body, so a parser that expects whole lines per read would fail.
    QTest::newRow("length, dribbled") << QList<QByteArray>{"HTTP/1.1 20", "0 OK\r\nContent-Le", "ngth: 5\r", "\n\r\nhe",
                                                           "llo"}
                                      << 200 << QByteArray("hello") << true;
    // Chunks of 3 and 2 bytes make the 5 of "hello". The ";x=y" is a chunk extension, which must
    // not end up in the size or the body, and the zero chunk ends the answer.
    QTest::newRow("chunked") << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n",
                                                  "2;x=y\r\nlo\r\n0\r\n\r\n"}
                             << 200 << QByteArray("hello") << true;
    // A 204 has no body by definition, so the answer ends at the blank line even without a length.
    QTest::newRow("no content") << QList<QByteArray>{"HTTP/1.1 204 No Content\r\n\r\n"} << 204 << QByteArray() << true;
    // A 1xx answer precedes the real one, so the client has to read past it and report the 200.
    QTest::newRow("interim answer first") << QList<QByteArray>{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
                                                               "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}
                                          << 200 << QByteArray("ok") << true;
    QTest::newRow("server says close")
        << QList<QByteArray>{"HTTP/1.1 409 Conflict\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno"} << 409
        << QByteArray("no") << false;
    // HTTP/1.0 closes after an answer unless keep-alive is agreed, so this connection must not be
    // reused although no header says so.
    QTest::newRow("HTTP/1.0") << QList<QByteArray>{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"} << 200
                              << QByteArray("ok") << false;
}

// Every way an answer may be framed is read to its end, and only a connection that may carry another request
// is kept.
void TestHttpClient::answerFramings()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, kept);
    ScriptedServer server;
    // The server keeps every connection open: whether one is kept is the client's reading of the answer.
    server.script.push_back({pieces, ScriptedServer::After::Keep});
    HttpClient client;

    const HttpClient::Response response = post(client, server.url());
    QVERIFY2(!response.failed, qPrintable(response.error));
    QCOMPARE(response.status, status);
    QCOMPARE(response.body, body);
    QCOMPARE(client.idleConnections(), kept ? 1 : 0);
    QCOMPARE(client.requestsInFlight(), 0);
}

// Compares the request heads byte for byte: request line, Host, the caller's headers in the order
// given, then Content-Length if there is a body. The percent escapes of the URL must arrive
// unchanged.
void TestHttpClient::requestsGoOutAsWritten()
{
    ScriptedServer server;
    server.script.push_back({{"HTTP/1.1 302 Found\r\nLocation: /next\r\nX-Custom: one\r\nContent-Length: 0\r\n\r\n"}});
    HttpClient client;
    HttpClient::Response response =
        testing::await(client.send("GET", server.url(QStringLiteral("/auth/v1/user?x=%C3%A4&y=1")),
                                   {{"apikey", "key"}, {"Authorization", "Bearer token"}}, {}, 10s));
    QVERIFY2(!response.failed, qPrintable(response.error));
    QCOMPARE(response.status, 302); // redirects are the caller's
    QCOMPARE(response.reason, QByteArray("Found"));
    // Asked for in other letter case than the server sent, since header names are
    // case-insensitive.
    QCOMPARE(response.header("location"), std::optional<QByteArray>("/next"));
    QCOMPARE(response.header("X-CUSTOM"), std::optional<QByteArray>("one"));
    QCOMPARE(response.header("Missing"), std::nullopt);
    // The script is empty by now, so the server gives its default answer.
    response = post(client, server.url(), "{\"b\":2}");
    QVERIFY(!response.failed);

    QCOMPARE(server.seen.size(), std::size_t(2));
    const QString port = QString::number(server.url().port());
    QCOMPARE(server.seen[0].head, QByteArray("GET /auth/v1/user?x=%C3%A4&y=1 HTTP/1.1\r\nHost: 127.0.0.1:") +
                                      port.toLatin1() + "\r\napikey: key\r\nAuthorization: Bearer token\r\n\r\n");
    // The 7 is the byte count of {"b":2}.
    QCOMPARE(server.seen[1].head, QByteArray("POST /rest/v1/rpc/publish HTTP/1.1\r\nHost: 127.0.0.1:") +
                                      port.toLatin1() +
                                      "\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n");
    QCOMPARE(server.seen[1].body, QByteArray("{\"b\":2}"));
}

// Requests one after another share one connection as long as the server keeps it; when it says close, the next
// request opens a new one.
void TestHttpClient::keptConnectionsAreReused()
{
    ScriptedServer server;
    server.script = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"}},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"}},
        {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n3"}, ScriptedServer::After::Close},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n4"}}};
    HttpClient client;
    // The digit in each body shows which step answered, so a skipped or repeated request would
    // show up here.
    for (const char* body : {"1", "2", "3", "4"}) {
        const HttpClient::Response response = post(client, server.url());
        QVERIFY2(!response.failed, qPrintable(response.error));
        QCOMPARE(response.body, QByteArray(body));
    }
    // Requests 1 to 3 travel on connection 1, which the third answer ends, and request 4 opens
    // connection 2.
    QCOMPARE(server.accepted, 2);
    QCOMPARE(server.seen[2].connection, 1);
    QCOMPARE(server.seen[3].connection, 2);
    QCOMPARE(client.idleConnections(), 1);
}

// A server that closes a kept connection while it waits for the next request: the client lets it go, and the
// next request goes out once, on a new connection.
void TestHttpClient::aKeptConnectionTheServerClosesIsDropped()
{
    ScriptedServer server;
    // The answer does not announce the close, so the client can learn of it only from the socket.
    server.script.push_back({{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"}, ScriptedServer::After::Close});
    HttpClient client;
    QVERIFY(!post(client, server.url()).failed);
    // Waits until the client has noticed the close. Sending earlier could hit the dying connection
    // and exercise the retry instead.
    QVERIFY(testing::spinUntil([&] { return client.idleConnections() == 0; }));
    const HttpClient::Response next = post(client, server.url());
    QVERIFY2(!next.failed, qPrintable(next.error));
    QCOMPARE(server.seen.size(), std::size_t(2));
    QCOMPARE(server.seen[1].connection, 2);
}

// A server may close a kept connection just as the next request goes out. A request that got not a byte of
// answer on a reused connection goes once more on a new one; a new connection that fails is not tried again.
void TestHttpClient::aKeptConnectionTheServerDroppedIsTriedOnceMore()
{
    ScriptedServer server;
    server.script = {{{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"}},
                     {{}, ScriptedServer::After::CloseUnanswered},
                     {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"}}};
    HttpClient client;
    QVERIFY(!post(client, server.url()).failed);
    const HttpClient::Response again = post(client, server.url(), "{\"n\":2}");
    QVERIFY2(!again.failed, qPrintable(again.error));
    QCOMPARE(again.body, QByteArray("2"));
    // Three for two calls: the first request, the second one dropped on connection 1, and its
    // repeat on connection 2 with the same body.
    QCOMPARE(server.seen.size(), std::size_t(3));
    QCOMPARE(server.seen[1].connection, 1);
    QCOMPARE(server.seen[1].body, QByteArray("{\"n\":2}"));
    QCOMPARE(server.seen[2].body, QByteArray("{\"n\":2}"));
    QCOMPARE(server.seen[2].connection, 2);

    // A new connection that closes unanswered is a failure, not a loop.
    server.script = {{{}, ScriptedServer::After::CloseUnanswered}, {{}, ScriptedServer::After::CloseUnanswered}};
    // A client with no kept connections, so its first request has to use a new one.
    HttpClient fresh;
    const HttpClient::Response lost = post(fresh, server.url());
    QVERIFY(lost.failed);
    // The three from before plus one. The second CloseUnanswered step is there to catch a wrong
    // retry, which would make this five.
    QCOMPARE(server.seen.size(), std::size_t(4));
}

// An empty url stands for the scripted server's own. requestsSeen separates requests refused
// before sending (0) from those sent whose answer was unusable (1).
void TestHttpClient::failures_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("headerValue");
    QTest::addColumn<QList<QByteArray>>("answer");
    QTest::addColumn<int>("requestsSeen");

    const QList<QByteArray> none;
    // Relies on nothing listening on port 1 of the local machine.
    QTest::newRow("refused") << QStringLiteral("http://127.0.0.1:1/") << QByteArray("v") << none << 0;
    QTest::newRow("not http") << QStringLiteral("ftp://127.0.0.1/x") << QByteArray("v") << none << 0;
    // Sent as it is, this value would add a second header line, so the request must fail before it
    // reaches the server.
    QTest::newRow("line break in a header") << QString() << QByteArray("v\r\nX-Injected: 1") << none << 0;
    QTest::newRow("not an answer") << QString() << QByteArray("v") << QList<QByteArray>{"HELLO THERE\r\n\r\n"} << 1;
    QTest::newRow("head too large") << QString() << QByteArray("v")
                                    << QList<QByteArray>{"HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70000, 'a') +
                                                         "\r\nContent-Length: 0\r\n\r\n"}
                                    << 1;
    // Promises 10 bytes and delivers 5; the close that follows is what shows the body to be
    // incomplete.
    QTest::newRow("cut in the body") << QString() << QByteArray("v")
                                     << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"} << 1;
}

// What cannot be sent is not sent; what cannot be read is a failure, and its connection is not kept.
void TestHttpClient::failures()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, headerValue);
    QFETCH(QList<QByteArray>, answer);
    QFETCH(int, requestsSeen);
    ScriptedServer server;
    // Rows that never reach the server leave this step unused. For the cut body the close matters,
    // as an open connection would make the client wait for its timeout instead.
    server.script.push_back({answer, ScriptedServer::After::Close});
    HttpClient client;
    const HttpClient::Response response = testing::await(
        client.send("POST", url.isEmpty() ? server.url() : QUrl(url), {{"X-Value", headerValue}}, "{}", 10s));
    QVERIFY(response.failed);
    QVERIFY(!response.error.isEmpty());
    QCOMPARE(client.idleConnections(), 0);
    QCOMPARE(client.requestsInFlight(), 0);
    QCOMPARE(int(server.seen.size()), requestsSeen);
}

void TestHttpClient::silenceEndsTheRequest()
{
    ScriptedServer server;
    // Stops in the middle of a header name with the connection open, so nothing but the client's
    // timeout can end the request.
    server.script.push_back({{"HTTP/1.1 200 OK\r\nContent-Len"}, ScriptedServer::After::Hang});
    HttpClient client;
    const HttpClient::Response response = post(client, server.url(), "{}", 300ms);
    QVERIFY(response.failed);
    QCOMPARE(response.error, QStringLiteral("The server did not answer in time."));
    // The client must also close the timed-out connection: a late rest of this answer could
    // otherwise be read as the answer to another request.
    QVERIFY(testing::spinUntil([&] { return server.closedByClient == 1; }));
    QCOMPARE(client.idleConnections(), 0);
}

void TestHttpClient::concurrentRequestsUseTheirOwnConnections()
{
    ScriptedServer server;
    HttpClient client;
    auto first = std::make_shared<testing::TaskOutcome<HttpClient::Response>>();
    auto second = std::make_shared<testing::TaskOutcome<HttpClient::Response>>();
    testing::collect(client.send("POST", server.url(), {}, "{}", 10s), first);
    testing::collect(client.send("POST", server.url(), {}, "{}", 10s), second);
    // Both requests are under way before the event loop has run, so neither can wait for the
    // other's connection to become free.
    QCOMPARE(client.requestsInFlight(), 2);
    QVERIFY(testing::spinUntil([&] { return first->done && second->done; }));
    QVERIFY(!first->value->failed);
    QVERIFY(!second->value->failed);
    QCOMPARE(server.accepted, 2);
    QCOMPARE(client.requestsInFlight(), 0);
    // Both connections are kept, so more than one may be idle for the same server.
    QCOMPARE(client.idleConnections(), 2);
}

// Uses a short idle limit of 150 ms. The server has to see the close, not just the client's count
// drop, and the next request then needs a second connection.
void TestHttpClient::idleConnectionsCloseAfterTheLimit()
{
    ScriptedServer server;
    HttpClient client(150ms);
    QVERIFY(!post(client, server.url()).failed);
    QCOMPARE(client.idleConnections(), 1);
    QVERIFY(testing::spinUntil([&] { return server.closedByClient == 1; }));
    QCOMPARE(client.idleConnections(), 0);
    QVERIFY(!post(client, server.url()).failed);
    QCOMPARE(server.accepted, 2);
}

// The awaiting coroutine is not resumed inside the destructor (it would run on in a half-gone client), but on a
// later turn, with a failure.
void TestHttpClient::aClientDestroyedMidRequestEndsItLater()
{
    ScriptedServer server;
    // No pieces and no close: the server reads the request and stays silent.
    server.script.push_back({{}, ScriptedServer::After::Hang});
    auto client = std::make_unique<HttpClient>();
    auto outcome = std::make_shared<testing::TaskOutcome<HttpClient::Response>>();
    testing::collect(client->send("POST", server.url(), {}, "{}", 10s), outcome);
    // Makes sure the request has arrived, so that the client is destroyed while waiting for an
    // answer and not while still connecting.
    QVERIFY(testing::spinUntil([&] { return server.seen.size() == 1; }));
    client.reset();
    // Checked before the event loop runs again, so a coroutine resumed by the destructor would be
    // caught here.
    QVERIFY(!outcome->done);
    QVERIFY(testing::spinUntil([&] { return outcome->done; }, 5000));
    QVERIFY(outcome->value->failed);
    QCOMPARE(outcome->value->error, QStringLiteral("The request was cancelled."));
    QVERIFY(testing::spinUntil([&] { return server.closedByClient == 1; }));
}

// TLS: a server whose certificate no trusted authority signed is refused before a byte of the request goes
// out; with the test authority trusted, requests go through and the connection is kept.
void TestHttpClient::tlsIsVerified()
{
    if (!QSslSocket::supportsSsl()) {
        QSKIP("no TLS backend");
    }
    ScriptedServer server(true);
    HttpClient untrusting;
    const HttpClient::Response refused = post(untrusting, server.url());
    QVERIFY(refused.failed);
    QVERIFY2(refused.error.contains(QLatin1String("certificate"), Qt::CaseInsensitive), qPrintable(refused.error));
    QCOMPARE(server.seen.size(), std::size_t(0));

    HttpClient trusting;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the list of trusted authorities with the test's own, for this client alone.
    configuration.setCaCertificates(QSslCertificate::fromPath(ScriptedServer::testFile("ca.pem")));
    trusting.setSslConfiguration(configuration);
    for (int i = 0; i < 2; ++i) {
        const HttpClient::Response response = post(trusting, server.url());
        QVERIFY2(!response.failed, qPrintable(response.error));
        QCOMPARE(response.body, QByteArray("ok"));
    }
    QCOMPARE(server.seen.size(), std::size_t(2));
    // Equal numbers show that the second request reused the verified connection without another
    // handshake.
    QCOMPARE(server.seen[0].connection, server.seen[1].connection);
}

// Provides main() with an event loop but no GUI. The moc output is included below because a class
// with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "test_http_client.moc"
