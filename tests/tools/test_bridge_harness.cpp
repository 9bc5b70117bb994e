#include "model/models.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTest>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The harness as its users run it: a separate process, its stdout lines and stderr lines.
namespace {

struct Harness {
    QProcess process;
    QByteArray out;
    QByteArray err;
    quint16 port = 0;

    explicit Harness(const QStringList& arguments, const QStringList& wrapper = {})
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError(); });
        if (wrapper.isEmpty()) {
            process.start(PELTO_BRIDGE_HARNESS, arguments);
        } else {
            process.start(wrapper.front(), wrapper.mid(1) + QStringList{PELTO_BRIDGE_HARNESS} + arguments);
        }
    }
    ~Harness()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            testing::spinUntil([this] { return process.state() == QProcess::NotRunning; });
        }
    }
    bool listening()
    {
        if (!testing::spinUntil([this] { return out.contains('\n') || process.state() == QProcess::NotRunning; })) {
            return false;
        }
        const QByteArray line = out.left(out.indexOf('\n'));
        if (!line.startsWith("listening http://127.0.0.1:")) {
            return false;
        }
        port = line.mid(int(std::strlen("listening http://127.0.0.1:"))).toUShort();
        return port != 0;
    }
    bool finished()
    {
        return testing::spinUntil([this] { return process.state() == QProcess::NotRunning; });
    }
    QList<QByteArray> outLines() const { return out.trimmed().split('\n'); }

    std::unique_ptr<testing::RawHttpClient> post(const QByteArray& path, const QByteArray& body,
                                                 int limitMs = 15000) const
    {
        auto client = std::make_unique<testing::RawHttpClient>(port);
        client->connect(limitMs);
        client->send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        client->waitClosed(limitMs);
        return client;
    }
    QByteArray status() const
    {
        testing::RawHttpClient client(port);
        client.connect();
        client.send("GET /v1/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
        client.waitClosed();
        return client.body();
    }
};

QByteArray now()
{
    return QByteArray::fromStdString(models::formatUtc(models::currentInstant()));
}

QByteArray packet(qint64 sequence, const char* adapter = "among_us_pc_v1", const char* slug = "among-us",
                  const QByteArray& capturedAt = now())
{
    return QByteArray(R"({"protocol_version":1,"adapter_id":")") + adapter + R"(","game_slug":")" + slug +
           R"(","captured_at":")" + capturedAt + R"(","position":{"x":1,"y":2},"sequence":)" +
           QByteArray::number(sequence) + "}";
}

} // namespace

class TestBridgeHarness : public QObject {
    Q_OBJECT

private slots:
    void publishesWhatItReceives();
    void refusalsAreExplainedOnStderr();
    void publishModes_data();
    void publishModes();
    void sessionOptions();
    void bindFailure();
    void acceptingResumesAfterDescriptorsRanOut();
    void signalsEndItCleanly_data();
    void signalsEndItCleanly();
    void badArguments();
};

// One JSON line per backend call, with the arguments exactly as sent; one stderr line per answer.
void TestBridgeHarness::publishesWhatItReceives()
{
    Harness harness({"--port", "0"});
    QVERIFY(harness.listening());
    const QByteArray capturedAt = now();
    QCOMPARE(harness.post("/v1/position", packet(3, "among_us_pc_v1", "among-us", capturedAt))->status(), 202);
    QVERIFY(testing::spinUntil([&] { return harness.outLines().size() == 2; }));
    QCOMPARE(harness.outLines()[1],
             R"({"procedure":"publish_pelto_vududed_position_p0","args":{"target_session_id":"harness-session",)"
             R"("target_connector_secret":"harness-secret","target_sequence":3,"target_x":1.0,"target_y":2.0,)"
             R"("target_z":0.0,"target_facing_radians":null,"target_life_state":"unknown",)"
             R"("target_connection_state":"connected","target_captured_at":")" +
                 capturedAt + "\"}}");
    // Answered lines reach stderr in batches, a moment after the request.
    QVERIFY(testing::spinUntil([&] { return harness.err.contains('\n'); }));
    QVERIFY(harness.err.startsWith("POST /v1/position 202\n"));
    QVERIFY(testing::spinUntil([&] { return harness.status().contains(R"("status":"ゲーム連携中")"); }));
}

void TestBridgeHarness::refusalsAreExplainedOnStderr()
{
    Harness harness({"--port", "0"});
    QVERIFY(harness.listening());
    QCOMPARE(harness.post("/v1/position", packet(1, "repo_pc_v1", "repo"))->status(), 400);
    QCOMPARE(harness.post("/v1/nowhere", "{}")->status(), 404);
    QVERIFY(testing::spinUntil([&] { return harness.err.count('\n') == 2; }));
    QCOMPARE(harness.err,
             QByteArray("POST /v1/position 400 Adapter does not match this pairing.\nPOST /v1/nowhere 404\n"));
}

void TestBridgeHarness::publishModes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("status");

    QTest::newRow("accept links the game") << "accept" << QByteArray("ゲーム連携中");
    QTest::newRow("false is not accepted") << "false" << QByteArray("送信を確認できません");
    QTest::newRow("a refusal with code and message")
        << "error:42501:session ended" << QByteArray("送信を確認できません");
    QTest::newRow("a refusal with a code only") << "error:PGRST202" << QByteArray("送信を確認できません");
    QTest::newRow("a transport failure") << "fail" << QByteArray("送信を確認できません");
}

void TestBridgeHarness::publishModes()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, status);
    Harness harness({"--port", "0", "--publish", mode});
    QVERIFY(harness.listening());
    QCOMPARE(harness.post("/v1/position", packet(1))->status(), 202);
    QVERIFY(testing::spinUntil([&] { return harness.status().contains(R"("status":")" + status + "\""); }));
}

// The made-up session follows the options: another adapter, an expiry already reached.
void TestBridgeHarness::sessionOptions()
{
    Harness repo({"--port", "0", "--adapter", "repo_pc_v1"});
    QVERIFY(repo.listening());
    QVERIFY(repo.status().contains(R"("adapter_id":"repo_pc_v1","game_slug":"repo",)"));
    QCOMPARE(repo.post("/v1/position", packet(1, "repo_pc_v1", "repo"))->status(), 202);

    Harness expired({"--port", "0", "--expires-in", "0"});
    QVERIFY(expired.listening());
    QCOMPARE(expired.post("/v1/position", packet(1))->status(), 410);
    QVERIFY(expired.status().contains(R"("status":"接続期限切れ")"));
}

void TestBridgeHarness::bindFailure()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    Harness harness({"--port", QString::number(holder.serverPort())});
    QVERIFY(harness.finished());
    QCOMPARE(harness.process.exitCode(), 1);
    QVERIFY(harness.out.isEmpty());
    QVERIFY(harness.err.startsWith("cannot listen on 127.0.0.1:" + QByteArray::number(holder.serverPort())));
}

// Without descriptors the server stops accepting; it takes connections again once silent ones are gone.
void TestBridgeHarness::acceptingResumesAfterDescriptorsRanOut()
{
#ifdef PELTO_SANITIZED
    QSKIP("the sanitizers' own runtime needs descriptors (its checks open pipes) and misreports without them");
#endif
    Harness harness({"--port", "0"}, {"prlimit", "--nofile=40"});
    QVERIFY(harness.listening());
    // Plain sockets of this process that connect and then say nothing, more than the harness may hold.
    std::vector<int> idle;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(harness.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 60; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        idle.push_back(fd);
    }
    // The harness has used up its descriptors once it holds nearly 40 of them.
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(harness.process.processId()));
    QVERIFY(testing::spinUntil(
        [&] { return descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size() >= 38; }));
    const auto answer = harness.post("/v1/position", packet(1), 30000);
    for (const int fd : idle) {
        ::close(fd);
    }
    QCOMPARE(answer->status(), 202);
}

void TestBridgeHarness::signalsEndItCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void TestBridgeHarness::signalsEndItCleanly()
{
    QFETCH(int, signal);
    Harness harness({"--port", "0"});
    QVERIFY(harness.listening());
    ::kill(pid_t(harness.process.processId()), signal);
    QVERIFY(harness.finished());
    QCOMPARE(harness.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(harness.process.exitCode(), 0);
}

void TestBridgeHarness::badArguments()
{
    for (const QStringList& arguments : {QStringList{"--publish", "maybe"}, QStringList{"--port"},
                                         QStringList{"--expires-in", "soon"}, QStringList{"--colour", "red"}}) {
        Harness harness(arguments);
        QVERIFY(harness.finished());
        QCOMPARE(harness.process.exitCode(), 2);
        QVERIFY(harness.err.contains("usage: pelto_bridge_harness"));
    }
}

QTEST_GUILESS_MAIN(TestBridgeHarness)
#include "test_bridge_harness.moc"
