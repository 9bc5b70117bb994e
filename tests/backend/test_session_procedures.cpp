/*
 * Runs a VududedRepository against a scripted backend and compares what it sends with literal
 * text, so a changed procedure name, argument name, number format or key order fails here. A test
 * first scripts the backend's outcome, then awaits a repository call, then checks the result or
 * exception and reads the recorded call back. The scripted backend and the repository are members
 * of the one test object, so the script and the recorded calls carry over from test to test. A
 * test therefore sets its own script before its first call and looks at the newest recorded call.
 */
#include "backend/vududed_repository.h"
#include "tests/support/test_support.h"
#include "tools/bridge_harness/scripted_procedure_call.h"

#include <QTest>

using models::Json;
using namespace std::chrono_literals;

// The connector-session operations: exact procedure names, argument names, JSON types and key order.
class TestSessionProcedures : public QObject {
    Q_OBJECT

private:
    ScriptedProcedureCall _procedures;
    // Declared after _procedures, because members are built in declaration order and destroyed in
    // reverse: the object behind the pointer outlives the repository.
    VududedRepository _repository{&_procedures};

    QByteArray lastCall() const
    {
        // back() needs at least one recorded call, so read this after a repository call. Name and
        // compact JSON are joined by one space, which lets one comparison cover the procedure, the
        // values and the key order.
        const auto& call = _procedures.calls().back();
        return QByteArray::fromStdString(call.procedure + " " + models::compactJson(call.arguments));
    }

    static models::PairingClaim claim()
    {
        // The expiry is taken from the real clock at each call, so the claim has an hour left
        // whenever a test asks for it.
        return models::PairingClaim("sess-1", "secret-1", "among_us_pc_v1", models::currentInstant() + 1h);
    }

    static Json object(const char* text) { return models::decodeJson(text); }

private slots:
    void claimPairing_data();
    void claimPairing();
    void endSessionSendsOnlyTheSession();
    void positionArguments();
    void roomSnapshotArguments();
    void publishResult_data();
    void publishResult();
    void refusalsAndFailuresReachTheCaller();
    void onlyPublishesMayGoTwice();
};

void TestSessionProcedures::claimPairing_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("error"); // empty: a claim

    // Four hours ahead, so that no row is refused for its expiry, which shares its message with an
    // unknown adapter.
    const QByteArray expires = QByteArray::fromStdString(models::formatUtc(models::currentInstant() + 4h));
    const QByteArray good = R"({"session_id":"s","connector_secret":"c","adapter_id":"repo_pc_v1","room_id":"r",)"
                            R"("game_id":"g","expires_at":")" +
                            expires + "\"}";
    QTest::newRow("an object becomes the claim") << good << QString();
    QTest::newRow("an array holding the object is missing") << "[" + good + "]"
                                                            << "Pairing response is missing.";
    QTest::newRow("null is missing") << QByteArray("null") << "Pairing response is missing.";
    QTest::newRow("a text is missing") << QByteArray("\"ok\"") << "Pairing response is missing.";
    // replace() changes the array it is called on, so the row edits a copy of the good answer.
    QTest::newRow("an unknown adapter is refused by the claim")
        << QByteArray(good).replace("repo_pc_v1", "custom_pc_v1") << "Unsupported or expired pairing.";
    // Renames the key and leaves its value, so the answer has a field room and no room_id at all.
    QTest::newRow("a missing room id is refused by the claim")
        << QByteArray(good).replace("room_id", "room") << "room_id is invalid.";
}

void TestSessionProcedures::claimPairing()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    _procedures.answerWith(models::decodeJson(answer.toStdString()));
    try {
        // Without an exception the row must expect no error; in the catch below an empty error
        // does not match the text of a refusal, so neither outcome passes by mistake.
        const auto claim = testing::await(_repository.claimPairing("AB12-CD34"));
        QVERIFY(error.isEmpty());
        QCOMPARE(claim.adapterId(), "repo_pc_v1");
        // The answer carries no game name, so the claim derives it from the other fields.
        QCOMPARE(claim.gameName(), "R.E.P.O.");
    } catch (const models::FormatError& refused) {
        QCOMPARE(QString::fromStdString(refused.message), error);
    }
    // Checked for refused answers too: the call goes out before the answer is judged, with the
    // pairing code passed on unchanged, dash included.
    const QByteArray expected = "claim_pelto_vududed_pairing_p0 "
                                R"({"target_pairing_code":"AB12-CD34","target_connector_name":"PELTO VARAREV",)"
                                R"("target_connector_version":")" +
                                QByteArray::fromStdString(std::string(models::kConnectorVersion)) + "\"}";
    QCOMPARE(lastCall(), expected);
}

void TestSessionProcedures::endSessionSendsOnlyTheSession()
{
    _procedures.answerWith(nullptr);
    testing::await(_repository.endSession(claim()));
    QCOMPARE(lastCall(), QByteArray(R"(end_pelto_vududed_session_p0 {"target_session_id":"sess-1"})"));
}

// Coordinates are floating point, a missing facing is null, the capture time is UTC with milliseconds.
void TestSessionProcedures::positionArguments()
{
    const auto c = claim();
    // The map form takes loose input: the sequence arrives as the text "42" and leaves as the
    // number 42, 21:00:00.25 at +09:00 becomes 12:00:00.250Z, the integer x 1 becomes 1.0, and the
    // absent z and life state become 0.0 and unknown.
    const auto packet = models::LocalPositionPacket::fromMap(
        object(R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us",
            "captured_at":"2025-05-01 21:00:00.25+09:00","position":{"x":1,"y":-2.5},"sequence":"42",
            "link_state":"disconnected"})"),
        c, *models::parseDateTime("2025-05-01T12:00:00Z"));
    _procedures.answerWith(true);
    QVERIFY(testing::await(_repository.publishPosition(c, packet)));
    QCOMPARE(lastCall(),
             QByteArray(R"(publish_pelto_vududed_position_p0 {"target_session_id":"sess-1","target_connector_secret":)"
                        R"("secret-1","target_sequence":42,"target_x":1.0,"target_y":-2.5,"target_z":0.0,)"
                        R"("target_facing_radians":null,"target_life_state":"unknown","target_connection_state":)"
                        R"("disconnected","target_captured_at":"2025-05-01T12:00:00.250Z"})"));

    // A capture time with a part below the millisecond keeps six digits, .000001, where the packet
    // above was written with three, .250.
    const auto facing =
        models::LocalPositionPacket(1, 0, 0, 0, 0.5, *models::parseDateTime("2025-05-01T12:00:00.000001Z"),
                                    models::VududedorLifeState::alive, models::VududedorLinkState::connected);
    const Json arguments = VududedRepository::positionArguments(c, facing);
    QCOMPARE(arguments["target_facing_radians"].get<double>(), 0.5);
    QCOMPARE(arguments["target_captured_at"].get<std::string>(), "2025-05-01T12:00:00.000001Z");
    QCOMPARE(arguments["target_life_state"].get<std::string>(), "alive");
}

// Without a lobby the p1 procedure gets no target_lobby key at all; with one, p2 gets it last.
void TestSessionProcedures::roomSnapshotArguments()
{
    const auto c = claim();
    const auto now = *models::parseDateTime("2025-05-01T12:00:00Z");
    // The fields without the outer braces, so both snapshots below are built from the same text:
    // the first adds only the closing brace, the second puts a lobby before it.
    const char* players = R"("protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","sequence":9,
        "captured_at":"2025-05-01T11:59:59Z","players":[{"game_player_id":"a","display_name":"A","position":{"x":1,"y":2}}])";
    const auto plain = models::LocalRoomSnapshot::fromMap(object((std::string("{") + players + "}").c_str()), c, now);
    _procedures.answerWith(true);
    QVERIFY(testing::await(_repository.publishRoomSnapshot(c, plain)));
    QCOMPARE(
        lastCall(),
        QByteArray(
            R"(publish_pelto_vududed_room_snapshot_p1 {"target_session_id":"sess-1","target_connector_secret":)"
            R"("secret-1","target_sequence":9,"target_captured_at":"2025-05-01T11:59:59.000Z","target_players":)"
            R"([{"game_player_id":"a","display_name":"A","position":{"x":1.0,"y":2.0,"z":0.0},)"
            R"("facing_radians":null,"life_state":"unknown","link_state":"connected","is_local_player":false}]})"));

    const auto withLobby = models::LocalRoomSnapshot::fromMap(
        object((std::string("{") + players +
                R"(,"lobby":{"code":"QWERTY","region":"NA","instance_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})")
                   .c_str()),
        c, now);
    // The answer scripted for the first publish still holds, and the repository sends sequence 9 a
    // second time without objecting.
    QVERIFY(testing::await(_repository.publishRoomSnapshot(c, withLobby)));
    QVERIFY(lastCall().startsWith("publish_pelto_vududed_room_snapshot_p2 "));
    QVERIFY(lastCall().endsWith(
        R"(,"target_lobby":{"code":"QWERTY","region":"NA","instance_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})"));
}

void TestSessionProcedures::publishResult_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("accepted");

    // Only the JSON boolean true counts as acceptance. Values that many languages treat as true,
    // such as 1 or "true", give false rather than an exception.
    QTest::newRow("true is accepted") << QByteArray("true") << true;
    QTest::newRow("false is not") << QByteArray("false") << false;
    QTest::newRow("null is not") << QByteArray("null") << false;
    QTest::newRow("the text true is not") << QByteArray("\"true\"") << false;
    QTest::newRow("the number 1 is not") << QByteArray("1") << false;
    QTest::newRow("an object is not") << QByteArray(R"({"ok":true})") << false;
}

void TestSessionProcedures::publishResult()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, accepted);
    _procedures.answerWith(models::decodeJson(answer.toStdString()));
    const auto packet =
        models::LocalPositionPacket(1, 0, 0, 0, std::nullopt, models::currentInstant(),
                                    models::VududedorLifeState::alive, models::VududedorLinkState::connected);
    QCOMPARE(testing::await(_repository.publishPosition(claim(), packet)), accepted);
}

// A refusal keeps its code and message; an unreachable backend is a transport error, never a refusal.
void TestSessionProcedures::refusalsAndFailuresReachTheCaller()
{
    _procedures.refuseWith("42501", "permission denied for function");
    try {
        testing::await(_repository.claimPairing("AB12-CD34"));
        QFAIL("the refusal was lost");
    } catch (const ProcedureError& refused) {
        QCOMPARE(refused.code, "42501");
        QCOMPARE(refused.message, "permission denied for function");
    }
    _procedures.failWithTransportError();
    // This script stays in force after the test, so the next one has to set an answer before it
    // calls.
    QVERIFY_THROWS_EXCEPTION(TransportError, testing::await(_repository.endSession(claim())));
}

// A claim or an end of session that reached the backend must never reach it a second time; a publish carries its
// sequence number and may go once more when its kept connection died unanswered.
void TestSessionProcedures::onlyPublishesMayGoTwice()
{
    const auto c = claim();
    const auto packet =
        models::LocalPositionPacket(1, 0, 0, 0, std::nullopt, models::currentInstant(),
                                    models::VududedorLifeState::alive, models::VududedorLinkState::connected);
    _procedures.answerWith(true);
    testing::await(_repository.publishPosition(c, packet));
    QCOMPARE(_procedures.calls().back().resend, Resend::whenUnanswered);
    // The snapshot is stamped with the same instant it is checked against, so its age cannot get
    // it refused.
    const auto now = models::currentInstant();
    const auto snapshot = models::LocalRoomSnapshot::fromMap(
        object((R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","sequence":9,)"
                R"("players":[{"game_player_id":"a","display_name":"A","position":{"x":1,"y":2}}],"captured_at":")" +
                models::formatUtc(now) + "\"}")
                   .c_str()),
        c, now);
    testing::await(_repository.publishRoomSnapshot(c, snapshot));
    QCOMPARE(_procedures.calls().back().resend, Resend::whenUnanswered);

    _procedures.answerWith(nullptr);
    testing::await(_repository.endSession(c));
    QCOMPARE(_procedures.calls().back().resend, Resend::never);
    // The null that suits endSession is no claim, hence the exception; the call was still made, so
    // its resend rule can be read afterwards.
    QVERIFY_THROWS_EXCEPTION(models::FormatError, testing::await(_repository.claimPairing("AB12-CD34")));
    QCOMPARE(_procedures.calls().back().procedure, VududedRepository::kClaimProcedure);
    QCOMPARE(_procedures.calls().back().resend, Resend::never);
}

// Supplies main with a QCoreApplication, so the tests have an event loop and need no display.
QTEST_GUILESS_MAIN(TestSessionProcedures)

#include "test_session_procedures.moc"
