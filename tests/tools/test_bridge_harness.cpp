#include "model/models.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The harness as its users run it: a separate process, its stdout lines and stderr lines. PELTO_BRIDGE_HARNESS may
// name another harness to hold to the same tests: scripts/windows/test names the Windows build's, run under Wine.
namespace {

QString harnessProgram()
{
    return qEnvironmentVariable("PELTO_BRIDGE_HARNESS", QStringLiteral(PELTO_BRIDGE_HARNESS));
}

bool harnessOfThisBuild()
{
    return harnessProgram() == QStringLiteral(PELTO_BRIDGE_HARNESS);
}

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
            process.start(harnessProgram(), arguments);
        } else {
            process.start(wrapper.front(), wrapper.mid(1) + QStringList{harnessProgram()} + arguments);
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
        // Connection: close, so that the end of the answer is the end of the connection also where the endpoint
        // keeps connections.
        client->send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                     "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        client->waitClosed(limitMs);
        return client;
    }
    QByteArray status() const
    {
        testing::RawHttpClient client(port);
        client.connect();
        client.send("GET /v1/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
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
    void refusalsSayWhere_data();
    void refusalsSayWhere();
    void publishModes_data();
    void publishModes();
    void sessionOptions();
    void bindFailure();
    void acceptingResumesAfterDescriptorsRanOut();
    void signalsEndItCleanly_data();
    void signalsEndItCleanly();
    void badArguments_data();
    void badArguments();
    void helpIsUsage();
    void backendRefusalsAreShown_data();
    void backendRefusalsAreShown();
    void checkerVerdicts_data();
    void checkerVerdicts();
    void checkerCountsSequencesAndExits();
    void checkerStrict_data();
    void checkerStrict();
    void checkerPrettyPrintedFile();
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
    QVERIFY(testing::spinUntil([&] { return harness.err.count('\n') == 3; }));
    QCOMPARE(harness.err, QByteArray("POST /v1/position 400 Adapter does not match this pairing.\n"
                                     "  at adapter_id: expected \"among_us_pc_v1\", the adapter of this session\n"
                                     "POST /v1/nowhere 404\n"));
}

// Every refusal on standard error names where in the packet it is, as the checker does: the key's full path (a
// player of a room by its index), what is there, what was expected; a missing key is called missing.
void TestBridgeHarness::refusalsSayWhere_data()
{
    QTest::addColumn<QByteArray>("route");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QByteArray>("said");

    QByteArrayList eight;
    for (const char* id : {"p-red", "p-blue", "p-lime", "p-pink", "p-cyan", "p-red", "p-tan", "p-gray"}) {
        eight += R"({"game_player_id":")" + QByteArray(id) + R"(","display_name":"N","position":{"x":1,"y":2}})";
    }
    QTest::newRow("a room of 8 with a repeated id")
        << QByteArray("/v1/room-snapshot") << R"("players":[)" + eight.join(',') + "]"
        << QByteArray("POST /v1/room-snapshot 400 Invalid or duplicate player identity.\n"
                      "  at players[5].game_player_id: expected an id no other player of the room has (\"p-red\" is "
                      "there already); players[0] has it too\n");
    QTest::newRow("a key missing") << QByteArray("/v1/position") << QByteArray(R"("position":{"y":2})")
                                   << QByteArray("POST /v1/position 400 x is invalid.\n"
                                                 "  at position.x: missing; expected a finite number, as a JSON "
                                                 "number\n");
    QTest::newRow("a word for a number") << QByteArray("/v1/position") << QByteArray(R"("position":{"x":1,"y":"up"})")
                                         << QByteArray("  at position.y: expected a finite number, as a JSON number; "
                                                       "it is \"up\"\n");
    QTest::newRow("NaN, which is no JSON")
        << QByteArray("/v1/position") << QByteArray(R"("position":{"x":1,"y":2},"facing_radians":NaN)")
        << QByteArray("  at facing_radians: NaN is no JSON number");
    QTest::newRow("a name that is not UTF-8")
        << QByteArray("/v1/room-snapshot")
        << QByteArray("\"players\":[{\"game_player_id\":\"a\",\"display_name\":\"\xff\"}]")
        << QByteArray("  at players[0].display_name: bytes that are not UTF-8 from byte ");
}

void TestBridgeHarness::refusalsSayWhere()
{
    QFETCH(QByteArray, route);
    QFETCH(QByteArray, fields);
    QFETCH(QByteArray, said);
    Harness harness({"--port", "0"});
    QVERIFY(harness.listening());
    const QByteArray body = R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us",)"
                            R"("sequence":1,"captured_at":")" +
                            now() + "\"," + fields + "}";
    QCOMPARE(harness.post(route, body)->status(), 400);
    QVERIFY(testing::spinUntil([&] { return harness.err.count('\n') >= 2; }));
    QVERIFY2(harness.err.contains(said), harness.err.constData());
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
    if (!harnessOfThisBuild()) {
        QSKIP("the harness named by PELTO_BRIDGE_HARNESS is not a Linux program whose descriptors prlimit bounds");
    }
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
    if (signal == SIGTERM && !harnessOfThisBuild()) {
        // Windows has no SIGTERM: Wine ends a Windows program on it at once, without an event the program could
        // answer. Ctrl-C, which Wine hands over as the console's event, is what a Windows program can end cleanly on.
        QSKIP("the harness named by PELTO_BRIDGE_HARNESS runs under Wine, where SIGTERM is no event of the program");
    }
    Harness harness({"--port", "0"});
    QVERIFY(harness.listening());
    ::kill(pid_t(harness.process.processId()), signal);
    QVERIFY(harness.finished());
    QCOMPARE(harness.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(harness.process.exitCode(), 0);
}

void TestBridgeHarness::badArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("unknown publish mode") << QStringList{"--publish", "maybe"} << QByteArray("unknown --publish mode");
    QTest::newRow("value missing") << QStringList{"--port"} << QByteArray("missing value for --port");
    QTest::newRow("not a number") << QStringList{"--expires-in", "soon"}
                                  << QByteArray("--expires-in needs a whole number");
    QTest::newRow("unknown option") << QStringList{"--colour", "red"} << QByteArray("unknown option --colour");
    // Last on the line, an unknown option is still unknown, not a known one missing its value.
    QTest::newRow("unknown option last") << QStringList{"--port", "0", "--bogus"}
                                         << QByteArray("unknown option --bogus");
    QTest::newRow("unknown adapter") << QStringList{"--adapter", "among_us_pc_v2"}
                                     << QByteArray("unknown adapter among_us_pc_v2");
    QTest::newRow("unknown adapter, checking")
        << QStringList{"--check", "-", "--adapter", "minecraft"} << QByteArray("unknown adapter minecraft");
}

void TestBridgeHarness::badArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, said);
    Harness harness(arguments);
    QVERIFY(harness.finished());
    QCOMPARE(harness.process.exitCode(), 2);
    QVERIFY2(harness.err.startsWith(said), harness.err.constData());
    QVERIFY(harness.err.contains("\nusage: pelto_bridge_harness"));
    QVERIFY(harness.out.isEmpty());
}

void TestBridgeHarness::helpIsUsage()
{
    Harness harness({"--help"});
    QVERIFY(harness.finished());
    QCOMPARE(harness.process.exitCode(), 0);
    QVERIFY(harness.out.startsWith("usage: pelto_bridge_harness"));
    QVERIFY(harness.out.contains("--check"));
    QVERIFY(harness.err.isEmpty());
}

void TestBridgeHarness::backendRefusalsAreShown_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("a refusal") << "error:42501:session ended"
                               << QByteArray(
                                      "backend: publish_pelto_vududed_position_p0 refused: 42501 session ended\n");
    QTest::newRow("not accepted") << "false"
                                  << QByteArray(
                                         "backend: publish_pelto_vududed_position_p0 answered false: not accepted\n");
    QTest::newRow("not reached") << "fail"
                                 << QByteArray(
                                        "backend: publish_pelto_vududed_position_p0 not reached: the backend cannot "
                                        "be reached\n");
}

// A publish the backend does not accept shows on standard error, so an author sees why the game is not linked.
void TestBridgeHarness::backendRefusalsAreShown()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, shown);
    Harness harness({"--port", "0", "--publish", mode});
    QVERIFY(harness.listening());
    QCOMPARE(harness.post("/v1/position", packet(1))->status(), 202);
    QVERIFY(testing::spinUntil([&] { return harness.err.contains(shown); }));
}

// The packet checker: a table of lines, each with the verdict the endpoint would give and the path and rule
// of a refusal, or what an accepted packet had changed. Judged at a fixed time.
void TestBridgeHarness::checkerVerdicts_data()
{
    QTest::addColumn<QByteArray>("adapter");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArrayList>("said");

    const QByteArray at = "2026-05-01T12:00:00.000Z";
    const QByteArray head =
        R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","captured_at":")" + at +
        R"(","sequence":1,)";
    const auto player = [](const char* id, const QByteArray& extra = {}) {
        return R"({"game_player_id":")" + QByteArray(id) + R"(","display_name":"P","position":{"x":1,"y":2})" + extra +
               "}";
    };
    QTest::newRow("a valid position") << QByteArray("among_us_pc_v1") << head + R"("position":{"x":1,"y":2}})"
                                      << QByteArrayList{"line 1: POST /v1/position -> 202 accepted, sequence 1\n",
                                                        "1 accepted, 0 refused"};
    QTest::newRow("a valid room with a lobby")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[)" + player("a") + "," + player("b") +
               R"(],"lobby":{"code":"ABCD","region":"EU","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})"
        << QByteArrayList{"POST /v1/room-snapshot -> 202 accepted, sequence 1, 2 player(s) and a lobby\n"};
    QTest::newRow("a coordinate of the third player out of range")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[)" + player("a") + "," + player("b") + "," +
               R"({"game_player_id":"c","display_name":"C","position":{"x":1500000,"y":2}}]})"
        << QByteArrayList{"400 invalid_packet \"Position is out of range.\"\n",
                          "  at players[2].position.x: expected a coordinate from -1000000 to 1000000\n"};
    QTest::newRow("a player without a position")
        << QByteArray("among_us_pc_v1") << head + R"("players":[{"game_player_id":"a","display_name":"A"}]})"
        << QByteArrayList{"\"Position is required.\"\n", "  at players[0].position: missing; expected an object"};
    QTest::newRow("a lobby code of five letters")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[)" + player("a") +
               R"(],"lobby":{"code":"ABCDE","region":"EU","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})"
        << QByteArrayList{"\"Invalid room code, region or instance.\"\n",
                          "  at lobby.code: expected 4 or 6 capital letters A-Z\n"};
    QTest::newRow("a repeated player id")
        << QByteArray("among_us_pc_v1") << head + R"("players":[)" + player("a") + "," + player("a") + "]}"
        << QByteArrayList{"\"Invalid or duplicate player identity.\"\n",
                          "  at players[1].game_player_id: expected an id", "; players[0] has it too\n"};
    QTest::newRow("the room's sequence missing")
        << QByteArray("among_us_pc_v1")
        << R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","captured_at":")" + at +
               R"(","players":[)" + player("a") + "]}"
        << QByteArrayList{"\"sequence is invalid.\"\n", "  at sequence: missing; expected a whole number"};
    QTest::newRow("another adapter's packet")
        << QByteArray("repo_pc_v1") << head + R"("position":{"x":1,"y":2}})"
        << QByteArrayList{"\"Adapter does not match this pairing.\"\n",
                          "  at adapter_id: expected \"repo_pc_v1\", the adapter of this session\n"};
    QTest::newRow("a room for a game without rooms")
        << QByteArray("repo_pc_v1")
        << QByteArray(R"({"protocol_version":1,"adapter_id":"repo_pc_v1","game_slug":"repo","players":[]})")
        << QByteArrayList{"\"This game does not support room snapshots.\"\n", "expected position packets"};
    QTest::newRow("a time an hour old")
        << QByteArray("among_us_pc_v1")
        << QByteArray(R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us",)"
                      R"("captured_at":"2026-05-01T11:00:00Z","sequence":1,"position":{"x":1,"y":2}})")
        << QByteArrayList{"\"Position packet is stale.\"\n", "  at captured_at: expected a time from 20 s before"};
    QTest::newRow("no JSON object") << QByteArray("among_us_pc_v1") << QByteArray("[1,2]")
                                    << QByteArrayList{"400 invalid_packet \"JSON object is required.\"\n"};
    QTest::newRow("a coordinate missing, said so")
        << QByteArray("among_us_pc_v1") << head + R"("position":{"y":2}})"
        << QByteArrayList{"\"x is invalid.\"\n", "  at position.x: missing; expected a finite number"};
    QTest::newRow("a coordinate null, shown")
        << QByteArray("among_us_pc_v1") << head + R"("position":{"x":null,"y":2}})"
        << QByteArrayList{"  at position.x: expected a finite number, as a JSON number; it is null\n"};
    QTest::newRow("NaN inside a player, by its key")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[)" + player("a") + "," + player("b", R"(,"facing_radians":NaN)") + "]}"
        << QByteArrayList{"400 invalid_packet \"[json.exception.parse_error.101]",
                          "  at players[1].facing_radians: NaN is no JSON number"};
    QTest::newRow("-Infinity by its key")
        << QByteArray("among_us_pc_v1") << head + R"("position":{"x":-Infinity,"y":2}})"
        << QByteArrayList{"  at position.x: -Infinity is no JSON number"};
    QTest::newRow("a name not in UTF-8, by its key")
        << QByteArray("among_us_pc_v1")
        << head + "\"players\":[" + player("a") + ",{\"game_player_id\":\"b\",\"display_name\":\"B\xe9\"}]}"
        << QByteArrayList{"\"Invalid UTF-8 sequence at byte offset ",
                          "  at players[1].display_name: bytes that are not UTF-8"};
    // A line that is no JSON is labelled with the route its adapter most likely posted it to.
    QTest::newRow("a room that is no JSON, labelled a room snapshot")
        << QByteArray("among_us_pc_v1") << head + R"("players":[)" + player("a") + ",]}"
        << QByteArrayList{"line 1: POST /v1/room-snapshot -> 400 invalid_packet \"[json.exception.parse_error"};
    QTest::newRow("a position that is no JSON, labelled a position")
        << QByteArray("among_us_pc_v1") << head + R"("position":{"x":NaN,"y":2}})"
        << QByteArrayList{"line 1: POST /v1/position -> 400 invalid_packet \"[json.exception.parse_error"};
    QTest::newRow("a position that is no JSON, with players only in a text")
        << QByteArray("among_us_pc_v1") << head + R"("position":{"x":1,"y":2},"note":"players",})"
        << QByteArrayList{"line 1: POST /v1/position -> 400 invalid_packet \"[json.exception.parse_error"};
    QTest::newRow("broken JSON, where it breaks")
        << QByteArray("among_us_pc_v1") << head + R"("position":{"x":1,"y":2,}})"
        << QByteArrayList{"  at position: the JSON breaks at byte "};
    QTest::newRow("a misspelt key, with the likely one")
        << QByteArray("among_us_pc_v1") << head + R"("position":{"x":1,"y":2},"facing_radian":1.5})"
        << QByteArrayList{"202 accepted", "  warning at facing_radian: not a key of this packet: ignored; did you mean "
                                          "\"facing_radians\"?\n"};
    QTest::newRow("a misspelt key of a player, and one far from every key")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[)" + player("a", R"(,"life_stat":"dead","colour":1)") + "]}"
        << QByteArrayList{"  warning at players[0].life_stat: not a key of this packet: ignored; did you mean "
                          "\"life_state\"?\n",
                          "  warning at players[0].colour: not a key of this packet: ignored\n"};
    QTest::newRow("a facing in degrees") << QByteArray("among_us_pc_v1")
                                         << head + R"("position":{"x":1,"y":2},"facing_radians":270})"
                                         << QByteArrayList{
                                                "202 accepted",
                                                "  warning at facing_radians: 270 is more than a turn (2 pi = 6.283): "
                                                "radians are expected; if it is in degrees, it points elsewhere (270 "
                                                "degrees are 4.71239 radians)\n"};
    QTest::newRow("a facing just below a turn passes quietly")
        << QByteArray("among_us_pc_v1") << head + R"("position":{"x":1,"y":2},"facing_radians":-6.28})"
        << QByteArrayList{"202 accepted, sequence 1\n1 line(s): 1 accepted, 0 refused\n"};
    QTest::newRow("a player's facing in degrees")
        << QByteArray("among_us_pc_v1") << head + R"("players":[)" + player("a", R"(,"facing_radians":-90)") + "]}"
        << QByteArrayList{"  warning at players[0].facing_radians: -90 is more than a turn"};
    QTest::newRow("every player on one line: the height sent as y")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[{"game_player_id":"a","display_name":"A","position":{"x":1,"y":0.5}},)"
                  R"({"game_player_id":"b","display_name":"B","position":{"x":-4,"y":0.5}},)"
                  R"({"game_player_id":"c","display_name":"C","position":{"x":9,"y":0.5}}]})"
        << QByteArrayList{"202 accepted", "  warning at players: all 3 players stand on one straight line of the x-y "
                                          "ground"};
    QTest::newRow("every player on one slanted line")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[{"game_player_id":"a","display_name":"A","position":{"x":0,"y":0}},)"
                  R"({"game_player_id":"b","display_name":"B","position":{"x":2,"y":4}},)"
                  R"({"game_player_id":"c","display_name":"C","position":{"x":-1,"y":-2}}]})"
        << QByteArrayList{"  warning at players: all 3 players stand on one straight line"};
    QTest::newRow("every player at one point")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[)" + player("a") + "," + player("b") + "," + player("c") + "]}"
        << QByteArrayList{"  warning at players: all 3 players are at one point of the x-y ground"};
    QTest::newRow("three players off a line, two on any line: quiet")
        << QByteArray("among_us_pc_v1")
        << head + R"("players":[{"game_player_id":"a","display_name":"A","position":{"x":0,"y":0}},)"
                  R"({"game_player_id":"b","display_name":"B","position":{"x":2,"y":4}},)"
                  R"({"game_player_id":"c","display_name":"C","position":{"x":-1,"y":-1.9}}]})"
        << QByteArrayList{"3 player(s)\n1 line(s): 1 accepted, 0 refused\n"};
    QTest::newRow("accepted, with what was changed and ignored")
        << QByteArray("among_us_pc_v1")
        << head + R"("position":{"x":"1.5","y":2,"w":0},"life_state":"ghost","link_state":"Disconnected","hat":1})"
        << QByteArrayList{"202 accepted, sequence 1\n",
                          "  warning at position.x: a number sent as text: read as 1.5\n",
                          "  warning at position.w: not a key of this packet: ignored\n",
                          "  warning at life_state: \"ghost\" is neither \"alive\" nor \"dead\": read as \"unknown\"\n",
                          "  warning at link_state: \"Disconnected\" is not \"disconnected\": read as \"connected\"\n",
                          "  warning at hat: not a key of this packet: ignored\n"};
    QTest::newRow("a player's own sequence, a name with spaces, a time without zone")
        << QByteArray("among_us_pc_v1")
        << QByteArray(R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us",)"
                      R"("captured_at":"2026-05-01T12:00:00","sequence":1,"players":[{"game_player_id":"a",)"
                      R"("display_name":" A ","sequence":9,"position":{"x":1,"y":2}}]})")
        << QByteArrayList{"  warning at captured_at: no time zone: read as this computer's local time",
                          "  warning at players[0].display_name: white space around it removed: read as \"A\"\n",
                          "  warning at players[0].sequence: the room's own value counts: ignored here\n"};
}

void TestBridgeHarness::checkerVerdicts()
{
    QFETCH(QByteArray, adapter);
    QFETCH(QByteArray, line);
    QFETCH(QByteArrayList, said);
    Harness harness({"--check", "--adapter", QString::fromLatin1(adapter), "--now", "2026-05-01T12:00:00Z"});
    harness.process.write(line + "\n");
    harness.process.closeWriteChannel();
    QVERIFY(harness.finished());
    for (const QByteArray& part : said) {
        QVERIFY2(harness.out.contains(part), harness.out.constData());
    }
}

// Lines are posts one after another: a sequence not above the last accepted is refused; the exit status says
// whether anything was refused; an empty line between packets is a post of an empty body, refused as the endpoint
// refuses it, while empty lines after the last packet are passed over; a file may be named.
void TestBridgeHarness::checkerCountsSequencesAndExits()
{
    const QByteArray at = "2026-05-01T12:00:00.000Z";
    const auto position = [&](int sequence) {
        return R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","captured_at":")" + at +
               R"(","sequence":)" + QByteArray::number(sequence) + R"(,"position":{"x":1,"y":2}})";
    };
    Harness good({"--check", "-", "--now", at});
    good.process.write(position(5) + "\n" + position(6) + "\r\n\n  \n");
    good.process.closeWriteChannel();
    QVERIFY(good.finished());
    QCOMPARE(good.process.exitCode(), 0);
    QVERIFY(good.out.contains("line 2: POST /v1/position -> 202 accepted, sequence 6\n"));
    QVERIFY(good.out.endsWith("2 line(s): 2 accepted, 0 refused\n"));

    Harness gap({"--check", "-", "--now", at});
    gap.process.write(position(5) + "\n\n" + position(6) + "\n");
    gap.process.closeWriteChannel();
    QVERIFY(gap.finished());
    QCOMPARE(gap.process.exitCode(), 1);
    QVERIFY2(gap.out.contains("line 2: POST /v1/position -> 400 invalid_packet \"[json.exception.parse_error.101] "
                              "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
                              "input; expected '[', '{', or a literal\"\n"
                              "  at the packet: an empty line is an empty body, which the endpoint refuses"),
             gap.out.constData());
    QVERIFY(gap.out.endsWith("3 line(s): 2 accepted, 1 refused\n"));

    QTemporaryDir folder;
    QFile file(folder.filePath("packets.jsonl"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(position(5) + "\n" + position(5) + "\n");
    file.close();
    Harness bad({"--check", file.fileName(), "--now", at});
    QVERIFY(bad.finished());
    QCOMPARE(bad.process.exitCode(), 1);
    QVERIFY(bad.out.contains("line 2: POST /v1/position -> 409 sequence_not_newer\n"
                             "  at sequence: expected a number above 5, the last accepted; it is 5\n"));
    QVERIFY(bad.out.endsWith("2 line(s): 1 accepted, 1 refused\n"));

    // Nothing to check passes nothing: a capture that recorded no packet must not look like a clean one.
    Harness empty({"--check", "-"});
    empty.process.write("\n  \n");
    empty.process.closeWriteChannel();
    QVERIFY(empty.finished());
    QCOMPARE(empty.process.exitCode(), 1);
    QVERIFY(empty.out.contains("0 line(s): 0 accepted, 0 refused\nwarning: no packet to check"));

    Harness missing({"--check", folder.filePath("none.jsonl")});
    QVERIFY(missing.finished());
    QCOMPARE(missing.process.exitCode(), 2);
}

// --strict: what the endpoint takes only by changing or ignoring part of it fails the check, for a CI that must
// not let it pass; without it the same lines pass with their warnings. A clean line passes either way.
void TestBridgeHarness::checkerStrict_data()
{
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<bool>("warned");

    QTest::newRow("clean") << QByteArray(R"("position":{"x":1,"y":2},"facing_radians":1.5)") << false;
    QTest::newRow("a number sent as text") << QByteArray(R"("position":{"x":"1","y":2})") << true;
    QTest::newRow("a misspelt key") << QByteArray(R"("position":{"x":1,"y":2},"facing_radian":1.5)") << true;
    QTest::newRow("a time without zone") << QByteArray(
                                                R"("position":{"x":1,"y":2},"captured_at":"2026-05-01T12:00:00")")
                                         << true;
    QTest::newRow("an unknown life state") << QByteArray(R"("position":{"x":1,"y":2},"life_state":"Alive")") << true;
    QTest::newRow("a facing in degrees") << QByteArray(R"("position":{"x":1,"y":2},"facing_radians":180)") << true;
}

void TestBridgeHarness::checkerStrict()
{
    QFETCH(QByteArray, fields);
    QFETCH(bool, warned);
    // The zone is the machine's own (TZ=UTC here), so that a time without zone is still fresh: only its warning
    // is left to fail the line.
    const QByteArray time = fields.contains("captured_at") ? QByteArray() : R"("captured_at":"2026-05-01T12:00:00Z",)";
    const QByteArray line = R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us",)" + time +
                            R"("sequence":1,)" + fields + "}\n";
    for (const bool strict : {false, true}) {
        QStringList arguments{"--check", "-", "--now", "2026-05-01T12:00:00Z"};
        if (strict) {
            arguments << "--strict";
        }
        Harness harness(arguments, {"env", "TZ=UTC"});
        harness.process.write(line);
        harness.process.closeWriteChannel();
        QVERIFY(harness.finished());
        QVERIFY2(harness.out.contains("202 accepted"), harness.out.constData());
        QCOMPARE(harness.out.contains("warning at "), warned);
        QCOMPARE(harness.process.exitCode(), strict && warned ? 1 : 0);
        if (strict && warned) {
            QVERIFY(harness.out.endsWith("1 line(s): 1 accepted, 0 refused; 1 with warnings, which fail under "
                                         "--strict\n"));
        }
    }
}

// A file of indented JSON is not one packet per line: one message says so, not a decoder error per line.
void TestBridgeHarness::checkerPrettyPrintedFile()
{
    Harness harness({"--check", "-"});
    harness.process.write("{\n  \"protocol_version\": 1,\n  \"adapter_id\": \"among_us_pc_v1\",\n  \"position\": {\n"
                          "    \"x\": 1,\n    \"y\": 2\n  }\n}\n{\n  \"sequence\": 2\n}\n");
    harness.process.closeWriteChannel();
    QVERIFY(harness.finished());
    QCOMPARE(harness.process.exitCode(), 1);
    QCOMPARE(harness.out, QByteArray("lines 1 to 8 hold one JSON value written over several lines: the checker reads "
                                     "one packet per line, as the adapter posts it. Write each packet on a line of its "
                                     "own (compact JSON; jq -c . turns such a file into one)\n0 line(s) checked\n"));
}

QTEST_GUILESS_MAIN(TestBridgeHarness)
#include "test_bridge_harness.moc"
