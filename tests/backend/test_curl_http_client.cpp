#include "backend/client/curl_http_client.h"
#include "tests/support/system_calls.h"
#include "tests/support/test_support.h"

#include <QElapsedTimer>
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
using Delivery = CurlHttpClient::Delivery;

namespace {

// A server of the test's own on a real socket (plain, or TLS with the test authority's certificate). It reads
// each request whole (head and Content-Length body), records it with the number of the connection it came on,
// and does what the next step of its script says. Without a step it answers 200 "ok" and keeps the connection.
class ScriptedServer : public QObject {
public:
    enum class After {
        Keep,
        Close,
        Hang,
        CloseUnanswered,
        // `repeat` again and again, as fast as the client takes it (or one piece every `every`), until the client
        // goes away.
        Repeat,
    };
    struct Step {
        Step(QList<QByteArray> pieces = {}, After after = After::Keep, QByteArray repeat = {},
             std::chrono::milliseconds every = std::chrono::milliseconds(0))
            : pieces(std::move(pieces))
            , after(after)
            , repeat(std::move(repeat))
            , every(every)
        {
        }
        QList<QByteArray> pieces; // written one per event-loop turn, so that the client reads them apart
        After after;
        QByteArray repeat;
        std::chrono::milliseconds every;
    };
    struct Seen {
        int connection;
        QByteArray head;
        QByteArray body;
    };

    explicit ScriptedServer(bool tls = false)
    {
        if (tls) {
            auto* server = new QSslServer(this);
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setLocalCertificate(QSslCertificate::fromPath(testFile("server.pem")).value(0));
            QFile key(testFile("server.key"));
            key.open(QIODevice::ReadOnly);
            configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
            server->setSslConfiguration(configuration);
            _server = server;
        } else {
            _server = new QTcpServer(this);
        }
        connect(_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = _server->nextPendingConnection()) {
                _accept(socket);
            }
        });
        _server->listen(QHostAddress::LocalHost);
    }

    static QString testFile(const char* name) { return QStringLiteral(PELTO_TLS_DIR "/") + QLatin1String(name); }

    QUrl url(const QString& path = QStringLiteral("/rest/v1/rpc/publish")) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                        .arg(qobject_cast<QSslServer*>(_server) ? "https" : "http")
                        .arg(_server->serverPort())
                        .arg(path));
    }

    std::deque<Step> script;
    std::vector<Seen> seen;
    int accepted = 0;
    int closedByClient = 0;
    int closedByServer = 0;
    qint64 bytesPushed = 0;

private:
    void _accept(QTcpSocket* socket)
    {
        const int number = ++accepted;
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, this, [this, socket, buffer, number] {
            *buffer += socket->readAll();
            for (;;) {
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) {
                    return;
                }
                const QByteArray head = buffer->left(end + 4);
                qsizetype length = 0;
                for (const QByteArray& line : head.split('\n')) {
                    if (line.toLower().startsWith("content-length:")) {
                        length = line.mid(15).trimmed().toLongLong();
                    }
                }
                if (buffer->size() < end + 4 + length) {
                    return;
                }
                seen.push_back(Seen{number, head, buffer->mid(end + 4, length)});
                buffer->remove(0, end + 4 + length);
                _answer(socket);
            }
        });
        connect(socket, &QAbstractSocket::disconnected, this, [this] { ++closedByClient; });
    }

    void _answer(QTcpSocket* socket)
    {
        Step step(QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        }
        if (step.after == After::CloseUnanswered) {
            socket->disconnect(this);
            connect(socket, &QAbstractSocket::disconnected, this, [this] { ++closedByClient; });
            socket->close();
            return;
        }
        _write(QPointer<QTcpSocket>(socket), step.pieces, step);
    }

    void _write(QPointer<QTcpSocket> socket, QList<QByteArray> pieces, Step step)
    {
        if (!socket) {
            return;
        }
        if (!pieces.isEmpty()) {
            const QByteArray piece = pieces.takeFirst();
            bytesPushed += piece.size();
            socket->write(piece);
            socket->flush();
            QTimer::singleShot(0, this, [this, socket, pieces, step] { _write(socket, pieces, step); });
            return;
        }
        if (step.after == After::Close) {
            ++closedByServer;
            socket->disconnect(this);
            socket->disconnectFromHost();
        } else if (step.after == After::Repeat) {
            _repeat(socket, step);
        }
    }

    // Writes only while the client takes it: the server's own buffers stay small, so that what grows is the
    // client's memory or nothing.
    void _repeat(QPointer<QTcpSocket> socket, const Step& step)
    {
        if (step.every > 0ms) {
            auto* drip = new QTimer(socket);
            connect(drip, &QTimer::timeout, this, [this, socket, step] {
                if (socket && socket->state() == QAbstractSocket::ConnectedState) {
                    bytesPushed += step.repeat.size();
                    socket->write(step.repeat);
                }
            });
            drip->start(step.every);
            return;
        }
        const auto more = [this, socket, step] {
            while (socket && socket->state() == QAbstractSocket::ConnectedState &&
                   socket->bytesToWrite() < 256 * 1024) {
                bytesPushed += step.repeat.size();
                socket->write(step.repeat);
            }
        };
        connect(socket, &QIODevice::bytesWritten, this, more);
        more();
        // A socket that only waits to write learns of the client's reset when it next writes: Wine reports it no
        // other way, and the test waits to see the client close.
        auto* nudge = new QTimer(socket);
        connect(nudge, &QTimer::timeout, this, [socket] {
            if (socket) {
                socket->flush();
            }
        });
        nudge->start(100ms);
    }

    QTcpServer* _server;
};

CurlHttpClient::Response post(CurlHttpClient& client, const QUrl& url, QByteArray body = "{\"a\":1}",
                              Delivery delivery = Delivery::repeatable,
                              CurlHttpClient::Limits limits = CurlHttpClient::Limits{10s, 20s})
{
    return testing::await(
        client.send("POST", url, {{"Content-Type", "application/json"}}, std::move(body), delivery, limits));
}

// What this process holds in memory now, in bytes; 0 where the system does not tell.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
}

} // namespace

Q_DECLARE_METATYPE(CurlHttpClient::Delivery)
Q_DECLARE_METATYPE(ScriptedServer::After)

class TestCurlHttpClient : public QObject {
    Q_OBJECT

private slots:
    void answerFramings_data();
    void answerFramings();
    void requestsGoOutAsWritten();
    void keptConnectionsAreReused();
    void aKeptConnectionTheServerClosesIsDropped();
    void aKeptConnectionThatFails_data();
    void aKeptConnectionThatFails();
    void onceGoesOnAConnectionOfItsOwn();
    void failures_data();
    void failures();
    void hostileAnswersEnd_data();
    void hostileAnswersEnd();
    void concurrentRequestsUseTheirOwnConnections();
    void idleConnectionsCloseAfterTheLimit();
    void aClientDestroyedMidRequestEndsItLater();
    void tlsIsVerified();
};

void TestCurlHttpClient::answerFramings_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("kept");

    QTest::newRow("length") << QList<QByteArray>{"HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello"} << 201
                            << QByteArray("Created") << QByteArray("hello") << true;
    QTest::newRow("length, dribbled") << QList<QByteArray>{"HTTP/1.1 20", "0 OK\r\nContent-Le", "ngth: 5\r", "\n\r\nhe",
                                                           "llo"}
                                      << 200 << QByteArray("OK") << QByteArray("hello") << true;
    QTest::newRow("chunked") << QList<QByteArray>{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n",
                                                  "2;x=y\r\nlo\r\n0\r\n\r\n"}
                             << 200 << QByteArray("OK") << QByteArray("hello") << true;
    QTest::newRow("no content") << QList<QByteArray>{"HTTP/1.1 204 No Content\r\n\r\n"} << 204
                                << QByteArray("No Content") << QByteArray() << true;
    QTest::newRow("interim answer first") << QList<QByteArray>{"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
                                                               "HTTP/1.1 200 Fine\r\nContent-Length: 2\r\n\r\nok"}
                                          << 200 << QByteArray("Fine") << QByteArray("ok") << true;
    QTest::newRow("server says close")
        << QList<QByteArray>{"HTTP/1.1 409 Conflict\r\nConnection: close\r\nContent-Length: 2\r\n\r\nno"} << 409
        << QByteArray("Conflict") << QByteArray("no") << false;
    QTest::newRow("HTTP/1.0") << QList<QByteArray>{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"} << 200
                              << QByteArray("OK") << QByteArray("ok") << false;
}

// Every way an answer may be framed is read to its end, and only a connection that may carry another request
// carries the next one.
void TestCurlHttpClient::answerFramings()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, body);
    QFETCH(bool, kept);
    ScriptedServer server;
    // The server keeps every connection open: whether one is kept is the client's reading of the answer.
    server.script.push_back({pieces, ScriptedServer::After::Keep});
    CurlHttpClient client;

    const CurlHttpClient::Response response = post(client, server.url());
    QVERIFY2(!response.failed, qPrintable(response.error));
    QCOMPARE(response.status, status);
    QCOMPARE(response.reason, reason);
    QCOMPARE(response.body, body);
    QCOMPARE(client.requestsInFlight(), 0);
    QVERIFY(!post(client, server.url()).failed);
    QCOMPARE(server.seen.size(), std::size_t(2));
    QCOMPARE(server.seen[1].connection, kept ? 1 : 2);
}

void TestCurlHttpClient::requestsGoOutAsWritten()
{
    ScriptedServer server;
    server.script.push_back({{"HTTP/1.1 302 Found\r\nLocation: /next\r\nX-Custom: one\r\nContent-Length: 0\r\n\r\n"}});
    CurlHttpClient client;
    CurlHttpClient::Response response = testing::await(
        client.send("GET", server.url(QStringLiteral("/auth/v1/user?x=%C3%A4&y=1")),
                    {{"apikey", "key"}, {"Authorization", "Bearer token"}}, {}, Delivery::repeatable, {}));
    QVERIFY2(!response.failed, qPrintable(response.error));
    QCOMPARE(response.status, 302); // redirects are the caller's
    QCOMPARE(response.reason, QByteArray("Found"));
    QCOMPARE(response.header("location"), std::optional<QByteArray>("/next"));
    QCOMPARE(response.header("X-CUSTOM"), std::optional<QByteArray>("one"));
    QCOMPARE(response.header("Missing"), std::nullopt);
    response = post(client, server.url(), "{\"b\":2}");
    QVERIFY(!response.failed);
    response = testing::await(client.send("POST", server.url(), {}, {}, Delivery::once, {}));
    QVERIFY(!response.failed);

    QCOMPARE(server.seen.size(), std::size_t(3)); // and the redirect was not followed
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.url().port()) + "\r\n";
    QCOMPARE(server.seen[0].head, "GET /auth/v1/user?x=%C3%A4&y=1 HTTP/1.1\r\n" + host +
                                      "apikey: key\r\nAuthorization: Bearer token\r\n\r\n");
    QCOMPARE(server.seen[1].head, "POST /rest/v1/rpc/publish HTTP/1.1\r\n" + host +
                                      "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n");
    QCOMPARE(server.seen[1].body, QByteArray("{\"b\":2}"));
    // A POST without a body says so, and nothing else is added to it.
    QCOMPARE(server.seen[2].head, "POST /rest/v1/rpc/publish HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
}

// Requests one after another share one connection as long as the server keeps it; when it says close, the next
// request opens a new one.
void TestCurlHttpClient::keptConnectionsAreReused()
{
    ScriptedServer server;
    server.script = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"}},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"}},
        {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n3"}, ScriptedServer::After::Close},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n4"}}};
    CurlHttpClient client;
    for (const char* body : {"1", "2", "3", "4"}) {
        const CurlHttpClient::Response response = post(client, server.url());
        QVERIFY2(!response.failed, qPrintable(response.error));
        QCOMPARE(response.body, QByteArray(body));
    }
    QCOMPARE(server.accepted, 2);
    QCOMPARE(server.seen[2].connection, 1);
    QCOMPARE(server.seen[3].connection, 2);
}

// A server that closes a kept connection while it waits for the next request: the next request goes out once, on
// a new connection.
void TestCurlHttpClient::aKeptConnectionTheServerClosesIsDropped()
{
    ScriptedServer server;
    server.script.push_back({{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"}, ScriptedServer::After::Close});
    CurlHttpClient client;
    QVERIFY(!post(client, server.url()).failed);
    QVERIFY(testing::spinUntil([&] { return server.closedByServer == 1; }));
    const CurlHttpClient::Response next = post(client, server.url());
    QVERIFY2(!next.failed, qPrintable(next.error));
    QCOMPARE(server.seen.size(), std::size_t(2));
    QCOMPARE(server.seen[1].connection, 2);
}

void TestCurlHttpClient::aKeptConnectionThatFails_data()
{
    QTest::addColumn<Delivery>("delivery");
    QTest::addColumn<ScriptedServer::After>("server");
    QTest::addColumn<int>("copiesSeen");
    QTest::addColumn<bool>("answered");

    // A server may close a kept connection just as the next request goes out: a request that may go twice goes
    // once more on a new connection; one that must not, fails.
    QTest::newRow("a publish the kept connection dropped unanswered goes once more")
        << Delivery::repeatable << ScriptedServer::After::CloseUnanswered << 2 << true;
    QTest::newRow("a claim is never sent twice")
        << Delivery::once << ScriptedServer::After::CloseUnanswered << 1 << false;
    // Silence after the request: whatever the backend did with it stays done, and nothing goes again.
    QTest::newRow("a publish that met silence is not sent again")
        << Delivery::repeatable << ScriptedServer::After::Hang << 1 << false;
    QTest::newRow("a claim that met silence is not sent again")
        << Delivery::once << ScriptedServer::After::Hang << 1 << false;
}

void TestCurlHttpClient::aKeptConnectionThatFails()
{
    QFETCH(Delivery, delivery);
    QFETCH(ScriptedServer::After, server);
    QFETCH(int, copiesSeen);
    QFETCH(bool, answered);
    ScriptedServer backend;
    backend.script = {{{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"}}, {{}, server}};
    CurlHttpClient client;
    QVERIFY(!post(client, backend.url()).failed); // leaves a kept connection

    const CurlHttpClient::Response second =
        post(client, backend.url(), "{\"n\":2}", delivery, CurlHttpClient::Limits{500ms, 10s});
    QCOMPARE(second.failed, !answered);
    if (!answered && server == ScriptedServer::After::Hang) {
        QCOMPARE(second.error, CurlHttpClient::kSilenceText);
    }
    // Give a stray copy time to arrive before counting: the server answers anything after the script with 200.
    testing::spinFor(300);
    QCOMPARE(int(backend.seen.size()) - 1, copiesSeen);
    for (std::size_t i = 1; i < backend.seen.size(); ++i) {
        QCOMPARE(backend.seen[i].body, QByteArray("{\"n\":2}"));
    }
    // A request that must not go twice never rides on a connection that carried another one.
    QCOMPARE(backend.seen[1].connection, delivery == Delivery::once ? 2 : 1);
}

// A request that must not go twice gets a connection of its own, which is closed after its answer; the kept one
// stays for the next repeatable request.
void TestCurlHttpClient::onceGoesOnAConnectionOfItsOwn()
{
    ScriptedServer server;
    CurlHttpClient client;
    QVERIFY(!post(client, server.url()).failed);
    QVERIFY(!post(client, server.url(), "{}", Delivery::once).failed);
    QVERIFY(testing::spinUntil([&] { return server.closedByClient == 1; }));
    QVERIFY(!post(client, server.url()).failed);
    QCOMPARE(server.seen.size(), std::size_t(3));
    QCOMPARE(server.seen[0].connection, 1);
    QCOMPARE(server.seen[1].connection, 2);
    QCOMPARE(server.seen[2].connection, 1);
}

void TestCurlHttpClient::failures_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("headerValue");
    QTest::addColumn<QList<QByteArray>>("answer");
    QTest::addColumn<int>("requestsSeen");

    const QList<QByteArray> none;
    QTest::newRow("refused") << QStringLiteral("http://127.0.0.1:1/") << QByteArray("v") << none << 0;
    QTest::newRow("not http") << QStringLiteral("ftp://127.0.0.1/x") << QByteArray("v") << none << 0;
    QTest::newRow("line break in a header") << QString() << QByteArray("v\r\nX-Injected: 1") << none << 0;
    QTest::newRow("not an answer") << QString() << QByteArray("v") << QList<QByteArray>{"HELLO THERE\r\n\r\n"} << 1;
    QTest::newRow("head too large") << QString() << QByteArray("v")
                                    << QList<QByteArray>{"HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(70000, 'a') +
                                                         "\r\nContent-Length: 0\r\n\r\n"}
                                    << 1;
    QTest::newRow("body too large") << QString() << QByteArray("v")
                                    << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n" +
                                                         QByteArray(5000000, 'a')}
                                    << 1;
    QTest::newRow("cut in the body") << QString() << QByteArray("v")
                                     << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"} << 1;
}

// What cannot be sent is not sent; what cannot be read is a failure.
void TestCurlHttpClient::failures()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, headerValue);
    QFETCH(QList<QByteArray>, answer);
    QFETCH(int, requestsSeen);
    ScriptedServer server;
    server.script.push_back({answer, ScriptedServer::After::Close});
    CurlHttpClient client;
    const CurlHttpClient::Response response = testing::await(client.send(
        "POST", url.isEmpty() ? server.url() : QUrl(url), {{"X-Value", headerValue}}, "{}", Delivery::repeatable, {}));
    QVERIFY(response.failed);
    QVERIFY(!response.error.isEmpty());
    QCOMPARE(client.requestsInFlight(), 0);
    QCOMPARE(int(server.seen.size()), requestsSeen);
}

void TestCurlHttpClient::hostileAnswersEnd_data()
{
    QTest::addColumn<QList<QByteArray>>("start");
    QTest::addColumn<QByteArray>("repeat");
    QTest::addColumn<int>("everyMs");
    QTest::addColumn<QString>("error");

    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray many(64 * 1024, 'a');
    // Limits of the rows: silence 1 s, deadline 3 s.
    // curl skips an extension without keeping it or telling anyone: the silence limit or the deadline ends it.
    QTest::newRow("an endless chunk-extension line") << QList<QByteArray>{chunked + "5;ext="} << many << 0 << QString();
    QTest::newRow("an endless trailer") << QList<QByteArray>{chunked + "2\r\nok\r\n0\r\nX-Trailer: "} << many << 0
                                        << QString();
    QTest::newRow("endless trailer lines")
        << QList<QByteArray>{chunked + "2\r\nok\r\n0\r\n"} << QByteArray("X-T: 1\r\n").repeated(1024) << 0 << QString();
    QTest::newRow("a flood of interim answers")
        << QList<QByteArray>{} << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(256) << 0 << QString();
    QTest::newRow("an endless header line")
        << QList<QByteArray>{"HTTP/1.1 200 OK\r\nX-Long: "} << many << 0 << QString();
    QTest::newRow("an endless body") << QList<QByteArray>{"HTTP/1.1 200 OK\r\n\r\n"} << many << 0
                                     << QStringLiteral("The answer is too large.");
    QTest::newRow("a one-byte drip") << QList<QByteArray>{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"}
                                     << QByteArray("a") << 100 << CurlHttpClient::kDeadlineText;
}

// Whatever a server sends, a request ends by its deadline at the latest, is sent once, and the client's memory
// does not grow with what the server sends.
void TestCurlHttpClient::hostileAnswersEnd()
{
    QFETCH(QList<QByteArray>, start);
    QFETCH(QByteArray, repeat);
    QFETCH(int, everyMs);
    QFETCH(QString, error);
    ScriptedServer server;
    server.script.push_back({start, ScriptedServer::After::Repeat, repeat, std::chrono::milliseconds(everyMs)});
    CurlHttpClient client;
    const qint64 before = residentBytes();
    QElapsedTimer clock;
    clock.start();
    const CurlHttpClient::Response response =
        post(client, server.url(), "{}", Delivery::once, CurlHttpClient::Limits{1s, 3s});
    const qint64 grown = residentBytes() - before;
    qInfo("pushed %lld grown %lld in %lld ms", server.bytesPushed, grown, clock.elapsed());
    QVERIFY(response.failed);
    if (!error.isEmpty()) {
        QCOMPARE(response.error, error);
    }
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(server.seen.size(), std::size_t(1));
    QVERIFY(testing::spinUntil([&] { return server.closedByClient == 1; }));
    // What the client kept must not follow what the server pushed (several megabytes for the fast rows).
    if (before > 0) {
        QVERIFY2(grown < 12 * 1024 * 1024,
                 qPrintable(
                     QStringLiteral("grew by %1 bytes while the server pushed %2").arg(grown).arg(server.bytesPushed)));
    }
}

void TestCurlHttpClient::concurrentRequestsUseTheirOwnConnections()
{
    ScriptedServer server;
    CurlHttpClient client;
    auto first = std::make_shared<testing::TaskOutcome<CurlHttpClient::Response>>();
    auto second = std::make_shared<testing::TaskOutcome<CurlHttpClient::Response>>();
    testing::collect(client.send("POST", server.url(), {}, "{}", Delivery::repeatable, {}), first);
    testing::collect(client.send("POST", server.url(), {}, "{}", Delivery::repeatable, {}), second);
    QCOMPARE(client.requestsInFlight(), 2);
    QVERIFY(testing::spinUntil([&] { return first->done && second->done; }));
    QVERIFY(!first->value->failed);
    QVERIFY(!second->value->failed);
    QCOMPARE(server.accepted, 2);
    QCOMPARE(client.requestsInFlight(), 0);
}

void TestCurlHttpClient::idleConnectionsCloseAfterTheLimit()
{
    ScriptedServer server;
    CurlHttpClient client(150ms);
    QVERIFY(!post(client, server.url()).failed);
    QVERIFY(testing::spinUntil([&] { return server.closedByClient == 1; }));
    QVERIFY(!post(client, server.url()).failed);
    QCOMPARE(server.accepted, 2);
}

// The awaiting coroutine is not resumed inside the destructor (it would run on in a half-gone client), but on a
// later turn, with a failure.
void TestCurlHttpClient::aClientDestroyedMidRequestEndsItLater()
{
    ScriptedServer server;
    server.script.push_back({{}, ScriptedServer::After::Hang});
    auto client = std::make_unique<CurlHttpClient>();
    auto outcome = std::make_shared<testing::TaskOutcome<CurlHttpClient::Response>>();
    testing::collect(client->send("POST", server.url(), {}, "{}", Delivery::repeatable, {}), outcome);
    QVERIFY(testing::spinUntil([&] { return server.seen.size() == 1; }));
    client.reset();
    QVERIFY(!outcome->done);
    QVERIFY(testing::spinUntil([&] { return outcome->done; }, 5000));
    QVERIFY(outcome->value->failed);
    QCOMPARE(outcome->value->error, CurlHttpClient::kCancelledText);
    QVERIFY(testing::spinUntil([&] { return server.closedByClient == 1; }));
}

// TLS: a server whose certificate no trusted authority signed is refused before a byte of the request goes
// out; with the test authority trusted, requests go through and the connection is kept.
void TestCurlHttpClient::tlsIsVerified()
{
    if (!QSslSocket::supportsSsl()) {
        QSKIP("no TLS backend for the test's server");
    }
    if (testing::sys::runsUnderWine()) {
        // Found under Wine 8: its Schannel accepts a server whose authority nobody trusts (Windows' own checks the
        // chain and the name for curl), and Qt's server on it fails every handshake.
        QSKIP("under Wine, Schannel checks no server certificate and Qt's TLS server fails (README, Windows)");
    }
    ScriptedServer server(true);
    CurlHttpClient untrusting;
    const CurlHttpClient::Response refused = post(untrusting, server.url());
    QVERIFY(refused.failed);
    QVERIFY2(refused.error.contains(QLatin1String("certificate"), Qt::CaseInsensitive), qPrintable(refused.error));
    QCOMPARE(server.seen.size(), std::size_t(0));

    CurlHttpClient trusting;
    trusting.setCertificateAuthorities(ScriptedServer::testFile("ca.pem"));
    for (int i = 0; i < 2; ++i) {
        const CurlHttpClient::Response response = post(trusting, server.url());
        QVERIFY2(!response.failed, qPrintable(response.error));
        QCOMPARE(response.body, QByteArray("ok"));
    }
    QCOMPARE(server.seen.size(), std::size_t(2));
    QCOMPARE(server.seen[0].connection, server.seen[1].connection);
}

QTEST_GUILESS_MAIN(TestCurlHttpClient)
#include "test_curl_http_client.moc"
