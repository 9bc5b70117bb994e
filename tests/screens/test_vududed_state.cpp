#include "screens/vududed/vududed_screen_state.h"
#include "session/self_test_client.h"
#include "tests/support/scripted_accounts.h"
#include "tests/support/test_support.h"
#include "tools/bridge_harness/scripted_procedure_call.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cmath>

using namespace std::chrono_literals;
using Script = ScriptedProcedureCall::Script;

namespace {

const char* kClaim = "claim_pelto_vududed_pairing_p0";
const char* kEnd = "end_pelto_vududed_session_p0";

Script answer(models::Json value)
{
    return {Script::Kind::Answer, std::move(value), {}, {}};
}
Script refuse(std::string code)
{
    return {Script::Kind::Refuse, nullptr, std::move(code), "refused"};
}
Script hang()
{
    return {Script::Kind::Hang, nullptr, {}, {}};
}
Script fail()
{
    return {Script::Kind::Fail, nullptr, {}, {}};
}

// A connect screen's state on a scripted backend; bridges bind free ports (or the port the test names).
struct StateFixture {
    testing::ScriptedAccounts accounts;
    ScriptedProcedureCall procedures;
    testing::ManualClock clock;
    quint16 port = 0;
    std::vector<QPointer<LocalGameBridge>> made;
    std::unique_ptr<VududedScreenState> state;

    StateFixture()
    {
        procedures.setScriptFor(kClaim, answer(claimAnswer("among_us_pc_v1")));
        procedures.setScriptFor(kEnd, answer(nullptr));
        state = std::make_unique<VududedScreenState>(
            VududedRepository(&accounts, &procedures),
            AuthUser{QStringLiteral("u-1"), QStringLiteral("ann@pelto.test")},
            [this](const models::PairingClaim& claim, const VududedRepository& repository) {
                auto bridge = std::make_unique<LocalGameBridge>(claim, repository, clock.clock());
                bridge->setPort(port);
                made.push_back(bridge.get());
                return bridge;
            },
            clock.clock());
    }
    // A test ends with the self-test's packets answered: one still on its way would be left suspended.
    ~StateFixture()
    {
        if (state) {
            state->connection().selfTest().stop();
            testing::spinUntil([this] { return state->connection().selfTest().packetsInFlight() == 0; });
        }
    }
    StateFixture(const StateFixture&) = delete;
    StateFixture& operator=(const StateFixture&) = delete;

    models::Json claimAnswer(const std::string& adapter, const std::string& expiry = {}) const
    {
        return models::Json{
            {"session_id", "session-1"}, {"connector_secret", "secret-1"},
            {"adapter_id", adapter},     {"room_id", "room-1"},
            {"game_id", "game-1"},       {"expires_at", expiry.empty() ? models::formatUtc(clock.now + 4h) : expiry}};
    }

    void claim(const QString& code = QStringLiteral("AB12-CD34"))
    {
        state->setCodeInput(code);
        testing::await(state->_claimPairing());
    }

    std::vector<std::string> procedureNames() const
    {
        std::vector<std::string> names;
        for (const auto& call : procedures.calls()) {
            names.push_back(call.procedure);
        }
        return names;
    }
};

} // namespace

class TestVududedState : public QObject {
    Q_OBJECT

private slots:
    void aClaimConnects();
    void claimFailures_data();
    void claimFailures();
    void aFailedStartGivesTheSessionBack();
    void theScreenGoesDuringTheClaim();
    void endingAConnection();
    void endingFailsAndIsRetried();
    void theScreenGoesDuringTheEnd_data();
    void theScreenGoesDuringTheEnd();
    void signOut_data();
    void signOut();
    void disposeReleasesWithoutEndingTheSession();
    void aNewAccountKeepsTheConnection();
    void selfTestPackets();
    void selfTestRequests();
    void selfTestFailuresAndStops();
    void selfTestPacketsOnTheWire();
    void theAngleStaysWithinOneTurn();
    void aSelfTestStartedDuringTheEndStopsWithIt_data();
    void aSelfTestStartedDuringTheEndStopsWithIt();
    void aTestPacketInFlightAcrossTheEndSetsNoMessage();
};

// A valid code, upper-cased and trimmed, is claimed; the bridge runs; claim and bridge are set together.
void TestVududedState::aClaimConnects()
{
    StateFixture f;
    QSignalSpy changed(f.state.get(), &VududedScreenState::changed);
    f.claim(QStringLiteral("  ab12-cd34 "));
    QCOMPARE(f.procedures.calls().front().arguments["target_pairing_code"].get<std::string>(), "AB12-CD34");
    QVERIFY(f.state->claim());
    QVERIFY(f.state->bridge() && f.state->bridge()->isRunning());
    QCOMPARE(f.state->claim()->gameName(), "Among Us");
    QVERIFY(!f.state->isBusy() && !f.state->message());
    QCOMPARE(f.state->codeInput(), "  ab12-cd34 "); // the code stays in the field
    QVERIFY(changed.count() >= 3);                  // busy, connected, idle
}

void TestVududedState::claimFailures_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("failure"); // 0 none in the backend, 1 a refusal, 2 unreachable, 3 port held, 4 answer
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("sent");

    const QString format = VududedScreenState::kFormatText;
    const QString wrong =
        QStringLiteral("コードが違うか期限切れです。スマートフォンと同じPELTOアカウントか確認してください。");
    const QString update = QStringLiteral("PELTO VUDUDEDのサーバー更新がまだ完了していません。");
    const QString other = QStringLiteral("接続コードを確認できませんでした。もう一度お試しください。");
    QTest::newRow("an empty field") << "" << 0 << "" << format << false;
    QTest::newRow("a digit missing") << "AB12-CD3" << 0 << "" << format << false;
    QTest::newRow("no hyphen") << "AB12CD34" << 0 << "" << format << false;
    QTest::newRow("a wrong or foreign code (42501)") << "AB12-CD34" << 1 << "42501" << wrong << true;
    QTest::newRow("a missing procedure (PGRST202)") << "AB12-CD34" << 1 << "PGRST202" << update << true;
    QTest::newRow("a missing procedure (42883)") << "AB12-CD34" << 1 << "42883" << update << true;
    QTest::newRow("any other refusal") << "AB12-CD34" << 1 << "P0001" << other << true;
    // Not the port's message: telling the user to close another instance would send them looking for a fault
    // that is not there.
    QTest::newRow("an unreachable or late backend")
        << "AB12-CD34" << 2 << "" << VududedScreenState::kNoAnswerText << true;
    QTest::newRow("the port held by another listener")
        << "AB12-CD34" << 3 << "" << VududedScreenState::kPortText << true;
    QTest::newRow("an answer that is no object")
        << "AB12-CD34" << 4 << "[]" << VududedScreenState::kClaimFailedText << true;
    QTest::newRow("an unsupported adapter")
        << "AB12-CD34" << 4 << "custom_pc_v1" << VududedScreenState::kClaimFailedText << true;
    QTest::newRow("an expiry in the past")
        << "AB12-CD34" << 4 << "expired" << VududedScreenState::kClaimFailedText << true;
}

// Every failure ends in one message on the pairing step; nothing stays connected or busy.
void TestVududedState::claimFailures()
{
    QFETCH(QString, code);
    QFETCH(int, failure);
    QFETCH(QString, detail);
    QFETCH(QString, message);
    QFETCH(bool, sent);
    StateFixture f;
    QTcpServer holder;
    switch (failure) {
    case 1:
        f.procedures.setScriptFor(kClaim, refuse(detail.toStdString()));
        break;
    case 2:
        f.procedures.setScriptFor(kClaim, fail());
        break;
    case 3:
        QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
        f.port = holder.serverPort();
        break;
    case 4:
        f.procedures.setScriptFor(
            kClaim, answer(detail == "[]"        ? models::Json::array({f.claimAnswer("among_us_pc_v1")})
                           : detail == "expired" ? f.claimAnswer("among_us_pc_v1", models::formatUtc(f.clock.now - 1s))
                                                 : f.claimAnswer(detail.toStdString())));
        break;
    }
    f.claim(code);
    QCOMPARE(f.state->message().value_or(QString()), message);
    QVERIFY(!f.state->claim() && !f.state->bridge());
    QVERIFY(!f.state->isBusy());
    QCOMPARE(f.state->codeInput(), code);
    QCOMPARE(!f.procedures.calls().empty(), sent);
    for (const auto& bridge : f.made) {
        QVERIFY(!bridge || !bridge->isRunning());
    }
}

// The claim succeeded but the port is held: the bridge is disposed, then the session is ended at the
// backend, and a failure of that call changes nothing of the port message.
void TestVududedState::aFailedStartGivesTheSessionBack()
{
    StateFixture f;
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    f.port = holder.serverPort();
    f.procedures.setScriptFor(kEnd, refuse("P0001"));
    f.claim();
    QCOMPARE(f.procedureNames(), (std::vector<std::string>{kClaim, kEnd}));
    QVERIFY(f.procedures.calls().back().arguments == models::Json({{"target_session_id", "session-1"}}));
    QCOMPARE(f.state->message().value_or(QString()), VududedScreenState::kPortText);
    QCOMPARE(f.made.size(), std::size_t(1));
    QVERIFY(!f.made.front() || !f.made.front()->isRunning());
}

// The screen goes away while the claim is in flight: the bridge is still made and started, then disposed,
// the session is ended, and no message is set.
void TestVududedState::theScreenGoesDuringTheClaim()
{
    StateFixture f;
    f.procedures.setScriptFor(kClaim, hang());
    f.state->setCodeInput(QStringLiteral("AB12-CD34"));
    auto claiming = f.state->_claimPairing();
    f.state->dispose();
    QSignalSpy changed(f.state.get(), &VududedScreenState::changed);
    f.procedures.answerOldestWaiting(f.claimAnswer("among_us_pc_v1"));
    testing::await(std::move(claiming));
    QCOMPARE(f.made.size(), std::size_t(1));
    QVERIFY(!f.made.front() || !f.made.front()->isRunning());
    QCOMPARE(f.procedureNames(), (std::vector<std::string>{kClaim, kEnd}));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!f.state->message() && !f.state->claim() && !f.state->bridge());
}

// In this order: the self-test stops, the endpoint closes, the backend ends the session, the bridge is
// disposed; then the pairing step comes back with an empty field.
void TestVududedState::endingAConnection()
{
    StateFixture f;
    f.claim();
    QPointer<LocalGameBridge> bridge = f.state->bridge();
    f.state->_toggleAdapterTest(*f.state->claim(), bridge);
    QVERIFY(f.state->isSelfTestRunning());
    f.procedures.setScriptFor(kEnd, hang());
    auto ending = f.state->_endVududedion();
    QVERIFY(!f.state->isSelfTestRunning());
    QVERIFY(f.state->isBusy());
    QVERIFY(testing::spinUntil([&] { return f.procedures.waitingCount() == 1; }));
    QVERIFY(!bridge->isRunning()); // closed before the backend is told
    QCOMPARE(f.procedures.calls().back().procedure, kEnd);
    QVERIFY(f.state->claim()); // not cleared before the backend answered
    f.procedures.answerOldestWaiting(nullptr);
    testing::await(std::move(ending));
    QVERIFY(!f.state->claim() && !f.state->bridge());
    QVERIFY(f.state->codeInput().isEmpty());
    QVERIFY(!f.state->isBusy() && !f.state->message());
    // Deleted once nothing of it is on the stack, when the event loop comes round.
    QVERIFY(testing::spinUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !bridge;
    }));
}

// The screen and its state go while the connection ends (the session lapsed and the sign-in screen took its
// place): the backend is still told to end the session, and the bridge is gone.
void TestVududedState::theScreenGoesDuringTheEnd_data()
{
    QTest::addColumn<bool>("whileStopping");
    QTest::newRow("when the endpoint announces it stopped") << true;
    QTest::newRow("while the backend ends the session") << false;
}

void TestVududedState::theScreenGoesDuringTheEnd()
{
    QFETCH(bool, whileStopping);
    StateFixture f;
    f.claim();
    QPointer<LocalGameBridge> bridge = f.state->bridge();
    f.procedures.setScriptFor(kEnd, hang());
    if (whileStopping) {
        connect(bridge, &LocalGameBridge::changed, f.state.get(), [&] {
            if (!bridge->isRunning()) {
                f.state->dispose();
                f.state.reset();
            }
        });
    }
    auto ending = f.state->_endVududedion();
    QVERIFY(testing::spinUntil([&] { return f.procedures.waitingCount() == 1; }));
    if (!whileStopping) {
        f.state->dispose();
        f.state.reset();
    }
    QVERIFY(!f.state && !bridge);
    QCOMPARE(f.procedures.calls().back().procedure, kEnd);
    QVERIFY(f.procedures.calls().back().arguments == models::Json({{"target_session_id", "session-1"}}));
    f.procedures.answerOldestWaiting(nullptr);
    testing::await(std::move(ending));
    QCOMPARE(f.procedureNames(), (std::vector<std::string>{kClaim, kEnd}));
}

// The backend cannot end the session: the connection stays, stopped, with the message; the next press
// repeats the whole end and succeeds.
void TestVududedState::endingFailsAndIsRetried()
{
    StateFixture f;
    f.claim();
    f.procedures.setScriptFor(kEnd, fail());
    testing::await(f.state->_endVududedion());
    QCOMPARE(f.state->message().value_or(QString()), VududedScreenState::kEndFailedText);
    QVERIFY(f.state->claim() && f.state->bridge());
    QVERIFY(!f.state->bridge()->isRunning());
    QCOMPARE(f.state->bridge()->statusLabel(), "停止中");
    QVERIFY(!f.state->isBusy());

    f.procedures.setScriptFor(kEnd, answer(nullptr));
    testing::await(f.state->_endVududedion());
    QVERIFY(!f.state->claim() && !f.state->bridge() && !f.state->message());
}

void TestVududedState::signOut_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("endFails");
    QTest::addColumn<bool>("signOutFails");
    QTest::addColumn<QStringList>("operations"); // backend procedures, then account operations

    QTest::newRow("without a connection only sign-out is called") << false << false << false << QStringList{"signOut"};
    QTest::newRow("with a connection the session ends before the account signs out")
        << true << false << false << QStringList{"end_pelto_vududed_session_p0", "signOut"};
    QTest::newRow("an unreachable backend keeps the user signed in")
        << true << true << false << QStringList{"end_pelto_vududed_session_p0"};
    QTest::newRow("a failed sign-out call is not reported") << false << false << true << QStringList{"signOut"};
}

void TestVududedState::signOut()
{
    QFETCH(bool, connected);
    QFETCH(bool, endFails);
    QFETCH(bool, signOutFails);
    QFETCH(QStringList, operations);
    StateFixture f;
    if (connected) {
        f.claim();
    }
    const std::size_t before = f.procedures.calls().size();
    if (endFails) {
        f.procedures.setScriptFor(kEnd, fail());
    }
    if (signOutFails) {
        f.accounts.next = testing::ScriptedAccounts::Outcome::otherError();
    }
    // What the backend saw, in order: procedures and the account's sign-out share one record.
    QStringList seen;
    QObject::connect(&f.procedures, &ScriptedProcedureCall::called,
                     [&](const std::string& procedure) { seen << QString::fromStdString(procedure); });
    const std::size_t accountCallsBefore = f.accounts.calls.size();
    auto signingOut = f.state->_signOut();
    testing::await(std::move(signingOut));
    for (std::size_t i = accountCallsBefore; i < f.accounts.calls.size(); ++i) {
        seen << f.accounts.calls[i].operation;
    }
    QCOMPARE(seen, operations);
    QVERIFY(f.procedures.calls().size() >= before);
    if (endFails) {
        QCOMPARE(f.state->message().value_or(QString()), VududedScreenState::kEndFailedText);
        QVERIFY(f.state->claim());
    } else {
        QVERIFY(!f.state->message());
    }
}

// The screen goes away without a sign-out (a refused refresh, the window closed): the self-test stops and
// the bridge is disposed; the backend session is left to lapse.
void TestVududedState::disposeReleasesWithoutEndingTheSession()
{
    StateFixture f;
    f.claim();
    QPointer<LocalGameBridge> bridge = f.state->bridge();
    const quint16 port = bridge->port();
    f.state->_toggleAdapterTest(*f.state->claim(), bridge);
    f.state->dispose();
    QVERIFY(!f.state->isSelfTestRunning());
    QVERIFY(f.state->codeInput().isEmpty());
    QVERIFY(!bridge->isRunning());
    QVERIFY_THROWS_EXCEPTION(BridgeStateError, testing::await(bridge->start()));
    QCOMPARE(f.procedureNames(), (std::vector<std::string>{kClaim}));
    testing::RawHttpClient late(port);
    QVERIFY(!late.connect(2000));
}

// A token refresh hands over a new repository and account: the connection, the fields and the self-test go on.
void TestVududedState::aNewAccountKeepsTheConnection()
{
    StateFixture f;
    f.claim();
    f.state->_toggleAdapterTest(*f.state->claim(), f.state->bridge());
    QSignalSpy userChanged(f.state.get(), &VududedScreenState::userChanged);
    ScriptedProcedureCall other;
    other.answerWith(nullptr);
    f.state->setRepository(VududedRepository(&f.accounts, &other));
    f.state->setUser(AuthUser{QStringLiteral("u-1"), QStringLiteral("ann@new.example")});
    QCOMPARE(userChanged.count(), 1);
    QCOMPARE(f.state->user().email.value_or(""), "ann@new.example");
    QVERIFY(f.state->claim() && f.state->bridge() && f.state->isSelfTestRunning());
    testing::await(f.state->_endVududedion());
    QCOMPARE(other.calls().size(), std::size_t(1)); // the current repository ended it
}

// The packets of the self-test: keys in the adapters' order, the point on a circle of radius 8, the facing a
// quarter turn ahead, the capture time in UTC with milliseconds.
void TestVududedState::selfTestPackets()
{
    const models::PairingClaim claim("s", "c", "repo_pc_v1", models::currentInstant() + 1h);
    const auto at = models::parseDateTime("2026-03-04T05:06:07.123Z").value();
    const models::Json packet = SelfTestConnection::packet(claim, 42, 0.12, at);
    const std::string text = models::compactJson(packet);
    QVERIFY2(
        text.starts_with(
            R"({"protocol_version":1,"adapter_id":"repo_pc_v1","game_slug":"repo","sequence":42,"position":{"x":7.94)"),
        text.c_str());
    QVERIFY(text.find(R"(,"y":0,"z":0.95)") != std::string::npos);
    QVERIFY(
        text.ends_with(R"(,"life_state":"alive","link_state":"connected","captured_at":"2026-03-04T05:06:07.123Z"})"));
    QCOMPARE(std::vector<std::string>({"protocol_version", "adapter_id", "game_slug", "sequence", "position",
                                       "facing_radians", "life_state", "link_state", "captured_at"}),
             [&] {
                 std::vector<std::string> keys;
                 for (const auto& item : packet.items()) {
                     keys.push_back(item.key());
                 }
                 return keys;
             }());
    QVERIFY(std::abs(packet["position"]["x"].get<double>() - 7.9424) < 1e-3);
    QVERIFY(std::abs(packet["position"]["z"].get<double>() - 0.9577) < 1e-3);
    QVERIFY(std::abs(packet["facing_radians"].get<double>() - 1.6908) < 1e-3);
    QVERIFY(packet["position"]["y"].is_number_integer());
}

// Through the real endpoint: the first packet of a fresh screen carries its creation time + 1 and the first
// point of the circle; stopping and starting again continues sequence and circle.
void TestVududedState::selfTestRequests()
{
    StateFixture f;
    const std::int64_t created = f.state->connection().selfTest().sequence();
    QCOMPARE(created, std::chrono::duration_cast<std::chrono::milliseconds>(f.clock.now.time_since_epoch()).count());
    f.claim();
    LocalGameBridge* bridge = f.state->bridge();
    f.state->_toggleAdapterTest(*f.state->claim(), bridge);
    QVERIFY(testing::spinUntil([&] { return bridge->acceptedCount() >= 1; }));
    f.state->_toggleAdapterTest(*f.state->claim(), bridge); // stop
    QVERIFY(!f.state->isSelfTestRunning());
    const auto& first = *bridge->latestPacket();
    QVERIFY(first.sequence() > created);
    QVERIFY(std::abs(bridge->latestPacket()->x() - 8 * std::cos(0.12 * double(first.sequence() - created))) < 1e-9);
    QVERIFY(!f.state->message());

    // Packets go one after another on a kept connection: far fewer connections than packets (a packet whose turn
    // comes while the last is still on its way opens one of its own, which a busy machine may cause now and then).
    f.state->_toggleAdapterTest(*f.state->claim(), bridge);
    const int before = f.state->connection().selfTest().connectionsOpened();
    const int acceptedBefore = bridge->acceptedCount();
    QVERIFY(testing::spinUntil([&] { return bridge->acceptedCount() >= acceptedBefore + 10; }));
    f.state->_toggleAdapterTest(*f.state->claim(), bridge);
    QVERIFY(f.state->connection().selfTest().connectionsOpened() - before <= 5);

    // The same sequence and circle go on after a restart (and across connections).
    QVERIFY(testing::spinUntil(
        [&] { return bridge->latestPacket()->sequence() == f.state->connection().selfTest().sequence(); }));
    const std::int64_t last = f.state->connection().selfTest().sequence();
    const double angle = f.state->connection().selfTest().angle();
    f.state->_toggleAdapterTest(*f.state->claim(), bridge);
    QVERIFY(testing::spinUntil([&] { return bridge->latestPacket()->sequence() > last; }));
    f.state->_toggleAdapterTest(*f.state->claim(), bridge);
    QCOMPARE(bridge->latestPacket()->sequence(), last + 1);
    QVERIFY(std::abs(bridge->latestPacket()->x() - 8 * std::cos(angle + 0.12)) < 1e-9);
}

// What goes over the wire: one POST per connection, JSON with its charset, the bridge's position path even
// for a game whose adapters send room snapshots. The answer's status is not looked at; a connection nobody takes
// is a failure, seen at once.
void TestVududedState::selfTestPacketsOnTheWire()
{
    testing::ManualClock clock;
    QTcpServer fake;
    QVERIFY(fake.listen(QHostAddress::LocalHost, 0));
    QByteArray request;
    QObject::connect(&fake, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = fake.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
            request += socket->readAll();
            if (request.contains("\r\n\r\n") && request.endsWith("}")) {
                socket->write("HTTP/1.1 409 Conflict\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                socket->disconnectFromHost();
            }
        });
    });
    // A bridge that does not listen names the port it would bind: the fake endpoint's.
    ScriptedProcedureCall procedures;
    const models::PairingClaim claim("s", "c", "among_us_pc_v1", clock.now + 1h);
    LocalGameBridge bridge(claim, VududedRepository(&procedures), clock.clock());
    bridge.setPort(fake.serverPort());
    SelfTest test(clock.clock());
    QSignalSpy failed(&test, &SelfTest::packetFailed);
    testing::await(test.sendPacket(claim, &bridge));
    QVERIFY(request.startsWith("POST /v1/position HTTP/1.1\r\n"));
    QVERIFY(request.contains("\r\nContent-Type: application/json; charset=utf-8\r\n"));
    QVERIFY(request.contains(R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us",)"));
    QCOMPARE(failed.count(), 0); // a 409 is an answer

    // Nobody listens: the refusal is seen at once (not after a step's five-second limit).
    fake.close();
    QVERIFY_THROWS_NO_EXCEPTION(testing::await(test.sendPacket(claim, &bridge), 2500));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.front().front().value<const LocalGameBridge*>(), &bridge);
}

// A running self-test whose endpoint has gone says so and keeps trying; starting it again clears the message,
// stopping it leaves the message as it is.
void TestVududedState::selfTestFailuresAndStops()
{
    StateFixture f;
    f.claim();
    LocalGameBridge* bridge = f.state->bridge();
    testing::await(bridge->stop()); // the endpoint is gone; the connection is still the one shown
    f.state->_toggleAdapterTest(*f.state->claim(), bridge);
    QVERIFY(testing::spinUntil([&] { return f.state->message().has_value(); }));
    QCOMPARE(*f.state->message(), VududedScreenState::kTestFailedText);
    const double angle = f.state->connection().selfTest().angle();
    QVERIFY(testing::spinUntil([&] { return f.state->connection().selfTest().angle() > angle + 0.1; }));
    QVERIFY(f.state->isSelfTestRunning());

    f.state->_toggleAdapterTest(*f.state->claim(), bridge); // stop
    QVERIFY(!f.state->isSelfTestRunning());
    QCOMPARE(f.state->message().value_or(QString()), VududedScreenState::kTestFailedText);
    // Started again with the endpoint back, the old failure's message goes and no new one comes. (With the
    // endpoint still gone, the new run's first packet may fail before the start returns: Wine refuses a loopback
    // connection at once.)
    testing::await(bridge->start());
    QVERIFY(bridge->isRunning());
    f.state->_toggleAdapterTest(*f.state->claim(), bridge); // start again
    QVERIFY(f.state->isSelfTestRunning());
    QVERIFY(!f.state->message());
    QVERIFY(testing::spinUntil([&] { return f.state->connection().selfTest().packetsInFlight() == 0; }));
    QVERIFY(!f.state->message());
}

// The angle never grows past one turn: the facing stays within the endpoint's bound of 1000π however long
// the self-test runs (an angle that grew without end was refused after about 87 minutes).
void TestVududedState::theAngleStaysWithinOneTurn()
{
    testing::ManualClock clock;
    SelfTest test(clock.clock());
    const models::PairingClaim claim("s", "c", "among_us_pc_v1", clock.now + 1h);
    for (int packet = 0; packet < 200; ++packet) {
        testing::await(test.sendPacket(claim, nullptr));
        QVERIFY(test.angle() >= 0 && test.angle() < SelfTest::kTurn);
        const double facing = test.angle() + 1.5707963267948966;
        QVERIFY(facing < models::LocalPositionPacket::kMaxFacingRadians);
    }
    QVERIFY(std::abs(test.angle() - std::fmod(200 * 0.12, SelfTest::kTurn)) < 1e-9);
}

// "テスト開始" stays pressable while the backend ends the session. A self-test started then posts to a stopped
// endpoint: it stops with the end, whatever its outcome, and its failures never take the message line, which
// belongs to the end (no message after a successful end, the end's own text after a failed one).
void TestVududedState::aSelfTestStartedDuringTheEndStopsWithIt_data()
{
    QTest::addColumn<bool>("endSucceeds");
    QTest::newRow("the session ends") << true;
    QTest::newRow("the backend cannot end it") << false;
}

void TestVududedState::aSelfTestStartedDuringTheEndStopsWithIt()
{
    QFETCH(bool, endSucceeds);
    StateFixture f;
    f.claim();
    const models::PairingClaim claim = *f.state->claim();
    QPointer<LocalGameBridge> bridge = f.state->bridge();
    f.procedures.setScriptFor(kEnd, hang());
    auto ending = f.state->_endVududedion();
    QVERIFY(testing::spinUntil([&] { return f.procedures.waitingCount() == 1; }));

    f.state->_toggleAdapterTest(claim, bridge);
    QVERIFY(f.state->isSelfTestRunning());
    const int accepted = bridge->acceptedCount();
    // Two ticks' packets have failed against the stopped endpoint.
    QVERIFY(testing::spinUntil([&] {
        return f.state->connection().selfTest().angle() >= 2 * SelfTest::kStep - 1e-9 &&
               f.state->connection().selfTest().packetsInFlight() == 0;
    }));
    QVERIFY(!f.state->message());

    if (endSucceeds) {
        f.procedures.answerOldestWaiting(nullptr);
    } else {
        f.procedures.failOldestWaiting();
    }
    testing::await(std::move(ending));
    QVERIFY(!f.state->isSelfTestRunning());
    QVERIFY(!f.state->isBusy());
    QCOMPARE(f.state->claim().has_value(), !endSucceeds);
    QCOMPARE(f.state->message(),
             endSucceeds ? std::nullopt : std::optional<QString>(VududedScreenState::kEndFailedText));
    QCOMPARE(bridge ? bridge->acceptedCount() : accepted, accepted);
}

// A test packet still on its way when the connection ends fails against the closed endpoint after the end
// cleared the message line: the pairing step comes back without a message.
void TestVududedState::aTestPacketInFlightAcrossTheEndSetsNoMessage()
{
    StateFixture f;
    f.claim();
    f.state->_toggleAdapterTest(*f.state->claim(), f.state->bridge());
    QCOMPARE(f.state->connection().selfTest().packetsInFlight(), 1);
    testing::await(f.state->_endVududedion());
    QVERIFY(!f.state->claim());
    QVERIFY(testing::spinUntil([&] { return f.state->connection().selfTest().packetsInFlight() == 0; }));
    QVERIFY(!f.state->message());
    QVERIFY(!f.state->isSelfTestRunning());
}

QTEST_GUILESS_MAIN(TestVududedState)
#include "test_vududed_state.moc"
