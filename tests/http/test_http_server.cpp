#include "http/http_connection.h"
#include "http/local_http_server.h"
#include "tests/support/child_process.h"
#include "tests/support/system_calls.h"
#include "tests/support/test_support.h"

#include <QMetaMethod>
#include <QTest>

using testing::RawHttpClient;

namespace {

// Answers "/ok" with 200 and "/header" with the header field the request's X-Field asks for (name and
// value split at the first "=", with \r, \n and \0 spelled as escapes).
class ScriptedHandler : public HttpRequestHandler {
public:
    std::optional<HttpErrorAnswer> ownErrors;

    QCoro::Task<> handleRequest(HttpRequest& request) override
    {
        if (request.path() == "/header") {
            std::string field(request.head().field("x-field").value_or(""));
            for (const auto& [escape, byte] : {std::pair{"\\r", '\r'}, {"\\n", '\n'}, {"\\0", '\0'}}) {
                for (std::size_t at; (at = field.find(escape)) != std::string::npos;) {
                    field.replace(at, 2, 1, byte);
                }
            }
            const std::size_t split = field.find('=');
            request.respond(200, {{field.substr(0, split), field.substr(split + 1)}}, "ok");
        } else {
            request.respond(200, "text/plain", "ok");
        }
        co_return;
    }

    HttpErrorAnswer errorAnswer(int status) const override
    {
        return ownErrors ? *ownErrors : HttpRequestHandler::errorAnswer(status);
    }
};

// A device that remembers whether anyone still listened when it was closed.
class WatchedDevice : public QIODevice {
public:
    bool* heardClose;
    explicit WatchedDevice(bool* heardClose)
        : heardClose(heardClose)
    {
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    void close() override
    {
        *heardClose = isSignalConnected(QMetaMethod::fromSignal(&QIODevice::aboutToClose)) ||
                      isSignalConnected(QMetaMethod::fromSignal(&QIODevice::readChannelFinished));
        QIODevice::close();
    }

protected:
    qint64 readData(char*, qint64) override { return 0; }
    qint64 writeData(const char*, qint64 size) override { return size; }
};

} // namespace

class TestHttpServer : public QObject {
    Q_OBJECT

private slots:
    void unsafeHeadersNeverLeave_data();
    void unsafeHeadersNeverLeave();
    void theHandlerShapesTheServersOwnAnswers();
    void completeRequestsAreNeverCutForRoom();
    void aHandlerMustOutliveItsServer();
    void aDestroyedConnectionHearsNothing();
    void anIdleKeptConnectionIsClosed();
    void aConnectionCarriesAtMostItsRequests();
    void theOldestIdleConnectionMakesRoom();
};

namespace {

const QByteArray kKeptRequest("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");

bool saysKeepAlive(const QByteArray& answer)
{
    return answer.contains("\r\nConnection: keep-alive\r\n");
}

} // namespace

// A kept connection that gets no further request within the idle limit is closed without an answer.
void TestHttpServer::anIdleKeptConnectionIsClosed()
{
    ScriptedHandler handler;
    HttpLimits limits;
    limits.maxRequestsPerConnection = 100;
    limits.keepAliveIdle = std::chrono::milliseconds(300);
    LocalHttpServer server(&handler, limits);
    server.listen(QHostAddress::LocalHost, 0);
    RawHttpClient client(server.port());
    QVERIFY(client.connect());
    client.send(kKeptRequest);
    QVERIFY(client.waitAnswered());
    QVERIFY(saysKeepAlive(client.received()));
    QVERIFY(client.waitClosed());
    QCOMPARE(testing::wholeAnswers(client.received()).size(), std::size_t(1));
    QVERIFY(testing::spinUntil([&] { return server.openConnections() == 0; }));
}

// The last request a connection may carry is answered with "Connection: close", and the connection ends.
void TestHttpServer::aConnectionCarriesAtMostItsRequests()
{
    ScriptedHandler handler;
    HttpLimits limits;
    limits.maxRequestsPerConnection = 3;
    LocalHttpServer server(&handler, limits);
    server.listen(QHostAddress::LocalHost, 0);
    RawHttpClient client(server.port());
    QVERIFY(client.connect());
    for (int i = 0; i < 4; ++i) {
        client.send(kKeptRequest);
    }
    QVERIFY(client.waitClosed());
    const std::vector<QByteArray> answers = testing::wholeAnswers(client.received());
    QCOMPARE(answers.size(), std::size_t(3));
    QVERIFY(saysKeepAlive(answers[0]) && saysKeepAlive(answers[1]));
    QVERIFY(answers[2].contains("\r\nConnection: close\r\n"));
}

// At the connection limit, a new connection makes room by closing the kept connection idle for the longest time;
// the others stay.
void TestHttpServer::theOldestIdleConnectionMakesRoom()
{
    ScriptedHandler handler;
    HttpLimits limits;
    limits.maxConnections = 3;
    limits.maxRequestsPerConnection = 100;
    LocalHttpServer server(&handler, limits);
    server.listen(QHostAddress::LocalHost, 0);
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(server.port()));
        QVERIFY(clients.back()->connect());
        clients.back()->send(kKeptRequest);
        QVERIFY(clients.back()->waitAnswered());
    }
    // The first one asks again: the second has now been idle longest.
    clients[0]->send(kKeptRequest);
    QVERIFY(clients[0]->waitAnswered(2));
    RawHttpClient newcomer(server.port());
    QVERIFY(newcomer.connect());
    newcomer.send(kKeptRequest);
    QVERIFY(newcomer.waitAnswered());
    QVERIFY(clients[1]->waitClosed());
    QVERIFY(!clients[0]->closed());
    QVERIFY(!clients[2]->closed());
}

void TestHttpServer::unsafeHeadersNeverLeave_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("status");

    QTest::newRow("a plain field is written") << QByteArray("X-Plain=value") << 200;
    QTest::newRow("a tab inside a value is allowed") << QByteArray("X-Tab=a\tb") << 200;
    QTest::newRow("CR LF in a value would add a field") << QByteArray("Location=/x\\r\\nSet-Cookie: a=1") << 500;
    QTest::newRow("a bare LF in a value") << QByteArray("Location=/x\\nSet-Cookie: a=1") << 500;
    QTest::newRow("a NUL in a value") << QByteArray("X-Nul=a\\0b") << 500;
    QTest::newRow("CR LF in a name") << QByteArray("X-A\\r\\nSet-Cookie: a=1") << 500;
    QTest::newRow("a colon in a name") << QByteArray("Set-Cookie: a=1") << 500;
    QTest::newRow("a space in a name") << QByteArray("X A=1") << 500;
    QTest::newRow("an empty name") << QByteArray("=1") << 500;
}

// A field that could end the head early is a fault of the handler: the answer becomes a plain 500 and
// nothing of the field leaves.
void TestHttpServer::unsafeHeadersNeverLeave()
{
    QFETCH(QByteArray, field);
    QFETCH(int, status);
    ScriptedHandler handler;
    LocalHttpServer server(&handler, HttpLimits{});
    server.listen(QHostAddress::LocalHost, 0);
    RawHttpClient client(server.port());
    QVERIFY(client.connect());
    client.send("GET /header HTTP/1.1\r\nHost: localhost\r\nX-Field: " + field + "\r\n\r\n");
    QVERIFY(client.waitClosed());
    QCOMPARE(client.status(), status);
    if (status == 500) {
        QVERIFY(!client.received().contains("Set-Cookie"));
        QCOMPARE(client.body(), QByteArray(R"({"error":"internal_error"})"));
    }
}

void TestHttpServer::theHandlerShapesTheServersOwnAnswers()
{
    ScriptedHandler handler;
    handler.ownErrors = HttpErrorAnswer{"application/json", R"({"message":"Bad request"})"};
    LocalHttpServer server(&handler, HttpLimits{});
    server.listen(QHostAddress::LocalHost, 0);
    RawHttpClient client(server.port());
    QVERIFY(client.connect());
    client.send("NOT HTTP AT ALL\r\n\r\n");
    QVERIFY(client.waitClosed());
    QCOMPARE(client.status(), 400);
    QCOMPARE(client.body(), QByteArray(R"({"message":"Bad request"})"));
}

// A burst of complete requests beyond the connection limit: every one is answered. Those whose request sits
// unread are never cut to make room; accepting waits instead.
void TestHttpServer::completeRequestsAreNeverCutForRoom()
{
    ScriptedHandler handler;
    HttpLimits limits;
    limits.maxConnections = 4;
    LocalHttpServer server(&handler, limits);
    server.listen(QHostAddress::LocalHost, 0);
    // Connected and sent before the server's event loop runs at all: the whole burst waits at once.
    std::vector<qintptr> clients;
    const QByteArray request("GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n");
    for (int i = 0; i < 24; ++i) {
        const qintptr client = testing::sys::connectLoopback(server.port());
        QVERIFY(client != -1);
        QVERIFY(testing::sys::sendAll(client, request));
        testing::sys::setNonBlocking(client);
        clients.push_back(client);
    }
    std::vector<QByteArray> answers(clients.size());
    std::vector<bool> ended(clients.size(), false);
    const bool allEnded = testing::spinUntil([&] {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            testing::sys::Received received = testing::sys::Received::bytes;
            while (!ended[i] && received == testing::sys::Received::bytes) {
                received = testing::sys::receive(clients[i], answers[i]);
                ended[i] = received == testing::sys::Received::ended;
            }
        }
        return std::all_of(ended.begin(), ended.end(), [](bool e) { return e; });
    });
    for (const qintptr client : clients) {
        testing::sys::closeSocket(client);
    }
    QVERIFY(allEnded);
    for (const QByteArray& answer : answers) {
        QVERIFY2(answer.startsWith("HTTP/1.1 200 OK"), answer.constData());
    }
}

// Destroying a handler that a server still uses stops the program at once (the server would later resume
// the handler's coroutines into freed memory). Closing the server first lets the handler go.
void TestHttpServer::aHandlerMustOutliveItsServer()
{
    QVERIFY(testing::endsTheProcess("aHandlerMustOutliveItsServer", [] {
        auto* handler = new ScriptedHandler;
        LocalHttpServer server(handler, HttpLimits{});
        delete handler;
    }));

    auto handler = std::make_unique<ScriptedHandler>();
    LocalHttpServer server(handler.get(), HttpLimits{});
    server.closeForcibly();
    handler.reset();
}

// A connection being destroyed closes its device; the device's announcements must reach nothing of it.
void TestHttpServer::aDestroyedConnectionHearsNothing()
{
    bool heardClose = true;
    auto* connection = new HttpConnection(new WatchedDevice(&heardClose), HttpLimits{}, nullptr, nullptr,
                                          [](int) { return HttpErrorAnswer{}; });
    delete connection;
    QVERIFY(!heardClose);
}

QTEST_GUILESS_MAIN(TestHttpServer)
#include "test_http_server.moc"
