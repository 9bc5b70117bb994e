#include "tests/bridge/bridge_fixture.h"
#include "tests/support/system_calls.h"

#include <QSignalSpy>
#include <QTest>

// The forwarding loop, driven tick by tick: the bridge runs on a manual scheduler and the test calls the
// forwarding step itself.
class TestLocalGameBridge : public QObject {
    Q_OBJECT

private:
    static std::unique_ptr<BridgeFixture> manualTicks(const std::string& adapter = "among_us_pc_v1",
                                                      std::chrono::seconds lifetime = 1h)
    {
        return std::make_unique<BridgeFixture>(adapter, lifetime, true);
    }
    static void tick(BridgeFixture& f) { f.tick(); }
    static bool publishing(BridgeFixture& f) { return f.bridge->isPublishing(); }

private slots:
    void timers();
    void onlyTheNewestPacketIsPublished();
    void onePublishAtATime();
    void stalePacketsAreDroppedSilently();
    void packetsAfterExpiryAreDropped();
    void roomSnapshotsGoToTheirProcedure();
    void errorTexts_data();
    void errorTexts();
    void timeLimitAndLateAnswer();
    void stopDuringPublish();
    void disposeDuringPublish();
    void linkStatus();
    void serverError();
    void listenerDeletesTheBridge_data();
    void listenerDeletesTheBridge();
};

// Five forwarding steps a second while a packet waits, one refresh a second, five seconds for a publish.
// With nothing to forward, the forwarding step pauses: an idle connection wakes the program once a second.
void TestLocalGameBridge::timers()
{
    auto manual = manualTicks();
    QCOMPARE(manual->scheduler.intervals(), (std::vector<std::chrono::milliseconds>{200ms, 1000ms}));
    QCOMPARE(manual->scheduler.running(), (std::vector<std::chrono::milliseconds>{1000ms}));
    QCOMPARE(LocalGameBridge::kPublishLimit, std::chrono::seconds(5));
    QCOMPARE(manual->post("/v1/position", manual->packet(1))->status(), 202);
    QCOMPARE(manual->scheduler.running(), (std::vector<std::chrono::milliseconds>{200ms, 1000ms}));
    manual->procedures.hang();
    tick(*manual); // the publish goes out and waits for its answer
    QVERIFY(publishing(*manual));
    QCOMPARE(manual->post("/v1/position", manual->packet(2))->status(), 202);
    tick(*manual); // one publish at a time: the packet keeps waiting, and the step keeps running
    QCOMPARE(manual->scheduler.running(), (std::vector<std::chrono::milliseconds>{200ms, 1000ms}));
    manual->procedures.answerWith(true);
    manual->procedures.answerOldestWaiting(true);
    QVERIFY(testing::spinUntil([&] { return !publishing(*manual); }));
    tick(*manual);
    QVERIFY(testing::spinUntil([&] { return manual->bridge->publishedCount() == 2; }));
    tick(*manual); // nothing waits any more
    QCOMPARE(manual->scheduler.running(), (std::vector<std::chrono::milliseconds>{1000ms}));
    QCOMPARE(manual->procedures.calls().size(), std::size_t(2));
    testing::await(manual->bridge->stop());
    QVERIFY(manual->scheduler.intervals().empty());

    auto f = std::make_unique<BridgeFixture>();
    // The real timer forwards on its own, each packet after a pause too.
    for (int sequence = 1; sequence <= 2; ++sequence) {
        QCOMPARE(f->post("/v1/position", f->packet(sequence))->status(), 202);
        QVERIFY(testing::spinUntil([&] { return f->bridge->publishedCount() == sequence; }));
        QVERIFY(testing::spinUntil([&] { return f->procedures.calls().size() == std::size_t(sequence); }));
    }

    // The refresh timer announces without any event.
    QSignalSpy changed(f->bridge.get(), &LocalGameBridge::changed);
    QVERIFY(changed.wait(3000));
}

// Packets accepted within one tick are counted, but only the last is sent.
void TestLocalGameBridge::onlyTheNewestPacketIsPublished()
{
    auto f = manualTicks();
    for (int sequence = 1; sequence <= 3; ++sequence) {
        QCOMPARE(f->post("/v1/position", f->packet(sequence))->status(), 202);
    }
    tick(*f);
    QCOMPARE(f->procedures.calls().size(), std::size_t(1));
    QCOMPARE(f->procedures.calls()[0].procedure, "publish_pelto_vududed_position_p0");
    QCOMPARE(f->procedures.calls()[0].arguments["target_sequence"].get<int>(), 3);
    QCOMPARE(f->bridge->acceptedCount(), 3);
    QCOMPARE(f->bridge->publishedCount(), 1);
    QCOMPARE(f->bridge->lastPublishedPacket()->sequence(), 3);
    tick(*f);
    QCOMPARE(f->procedures.calls().size(), std::size_t(1));
}

// While a publish is awaited, ticks return at once; the next packet goes after the answer.
void TestLocalGameBridge::onePublishAtATime()
{
    auto f = manualTicks();
    f->procedures.hang();
    QCOMPARE(f->post("/v1/position", f->packet(1))->status(), 202);
    tick(*f);
    QVERIFY(publishing(*f));
    QCOMPARE(f->post("/v1/position", f->packet(2))->status(), 202);
    tick(*f);
    tick(*f);
    QCOMPARE(f->procedures.calls().size(), std::size_t(1));
    f->procedures.answerOldestWaiting(true);
    QVERIFY(!publishing(*f));
    f->procedures.answerWith(true);
    tick(*f);
    QCOMPARE(f->procedures.calls().size(), std::size_t(2));
    QCOMPARE(f->procedures.calls()[1].arguments["target_sequence"].get<int>(), 2);
    QCOMPARE(f->bridge->publishedCount(), 2);
}

// A packet accepted at 19.9 s of age and picked up after it turned 20 s old is dropped: no call, no error. It
// stops being the bridge's fresh packet at that instant.
void TestLocalGameBridge::stalePacketsAreDroppedSilently()
{
    auto f = manualTicks();
    QVERIFY(!f->bridge->hasFreshPacket());
    QCOMPARE(f->post("/v1/position", f->packet(1, {}, 19900ms))->status(), 202);
    QCOMPARE(f->bridge->statusLabel(), "PELTOへの送信確認中");
    QVERIFY(f->bridge->hasFreshPacket());
    f->clock.now += 100ms;
    QVERIFY(!f->bridge->hasFreshPacket());
    QSignalSpy changed(f->bridge.get(), &LocalGameBridge::changed);
    tick(*f);
    QVERIFY(f->procedures.calls().empty());
    QVERIFY(!f->bridge->lastError());
    QCOMPARE(changed.count(), 0);
    QCOMPARE(f->bridge->statusLabel(), "ゲーム情報の更新停止");
}

void TestLocalGameBridge::packetsAfterExpiryAreDropped()
{
    auto f = manualTicks("among_us_pc_v1", 2s);
    QCOMPARE(f->post("/v1/position", f->packet(1))->status(), 202);
    f->clock.now += 2s;
    tick(*f);
    QVERIFY(f->procedures.calls().empty());
    QCOMPARE(f->bridge->statusLabel(), "接続期限切れ");
    QVERIFY(!f->bridge->isGameLinked());
}

// A snapshot goes whole to its procedure; what counts as published is its primary position.
void TestLocalGameBridge::roomSnapshotsGoToTheirProcedure()
{
    auto f = manualTicks();
    QCOMPARE(
        f->post(
             "/v1/room-snapshot",
             f->snapshot(
                 4, R"(,"lobby":{"code":"ABCD","region":"EU","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"))
            ->status(),
        202);
    tick(*f);
    QCOMPARE(f->procedures.calls().back().procedure, "publish_pelto_vududed_room_snapshot_p2");
    QCOMPARE(f->bridge->lastPublishedPacket()->x(), 9.0);
    QCOMPARE(f->post("/v1/room-snapshot", f->snapshot(5))->status(), 202);
    tick(*f);
    QCOMPARE(f->procedures.calls().back().procedure, "publish_pelto_vududed_room_snapshot_p1");
    QCOMPARE(f->post("/v1/position", f->packet(6))->status(), 202);
    tick(*f);
    QCOMPARE(f->procedures.calls().back().procedure, "publish_pelto_vududed_position_p0");
    QCOMPARE(f->bridge->publishedCount(), 3);
}

void TestLocalGameBridge::errorTexts_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("text");

    const QString notAccepted = "PELTOがゲーム情報を受理しませんでした。接続をやり直してください。";
    const QString missing = "部屋情報を送るサーバー機能が利用できません。PELTOの更新を確認してください。";
    const QString invalid = "接続の有効性を確認できません。スマートフォンで接続コードを作り直してください。";
    const QString otherBridge =
        "別のPCがこの通話のゲーム情報を送信中です。担当を交代する場合は、元の接続を終了してください。";
    const QString generic = "PELTOへゲーム情報を送信できません。接続コードと通信を確認してください。";
    QTest::newRow("an answer of false is not accepted") << "answer:false" << notAccepted;
    QTest::newRow("an answer of null is not accepted") << "answer:null" << notAccepted;
    QTest::newRow("the text true is not accepted") << "answer:\"true\"" << notAccepted;
    QTest::newRow("the number 1 is not accepted") << "answer:1" << notAccepted;
    QTest::newRow("a missing procedure (PGRST202)") << "error:PGRST202:Could not find the function" << missing;
    QTest::newRow("a missing procedure (42883)") << "error:42883:function does not exist" << missing;
    QTest::newRow("a session no longer valid") << "error:42501:permission denied" << invalid;
    QTest::newRow("the code is tested before the message") << "error:42501:another room bridge is active" << invalid;
    QTest::newRow("another computer publishes for the call")
        << "error:P0001:another room bridge is active for this room" << otherBridge;
    QTest::newRow("the message is compared with case") << "error:P0001:Another Room Bridge is active" << generic;
    QTest::newRow("any other refusal") << "error:P0001:something else" << generic;
    QTest::newRow("a transport failure") << "fail" << generic;
}

// Every outcome has its text; the label shows the trouble and the next accepted publish clears it.
void TestLocalGameBridge::errorTexts()
{
    QFETCH(QString, mode);
    QFETCH(QString, text);
    auto f = manualTicks();
    if (mode.startsWith("answer:")) {
        f->procedures.answerWith(models::decodeJson(mode.mid(7).toStdString()));
    } else {
        f->procedures.setScript(*ScriptedProcedureCall::parseMode(mode.toStdString()));
    }
    QCOMPARE(f->post("/v1/position", f->packet(1))->status(), 202);
    tick(*f);
    QCOMPARE(f->bridge->lastError().value_or(QString()), text);
    QCOMPARE(f->bridge->statusLabel(), "送信を確認できません");
    QVERIFY(!f->bridge->isGameLinked());
    QCOMPARE(f->bridge->publishedCount(), 0);

    f->procedures.answerWith(true);
    QCOMPARE(f->post("/v1/position", f->packet(2))->status(), 202);
    tick(*f);
    QVERIFY(!f->bridge->lastError());
    QCOMPARE(f->bridge->statusLabel(), "ゲーム連携中");
    QVERIFY(f->bridge->isGameLinked());
}

// When the limit runs out the generic text is set and the loop goes on; a late answer changes nothing.
void TestLocalGameBridge::timeLimitAndLateAnswer()
{
    auto f = manualTicks();
    f->bridge->setPublishTimeLimit(300ms);
    f->procedures.hang();
    QCOMPARE(f->post("/v1/position", f->packet(1))->status(), 202);
    tick(*f);
    QVERIFY(publishing(*f));
    QVERIFY(testing::spinUntil([&] { return !publishing(*f); }));
    QCOMPARE(f->bridge->lastError().value_or(QString()),
             "PELTOへゲーム情報を送信できません。接続コードと通信を確認してください。");
    f->procedures.answerOldestWaiting(true);
    QCOMPARE(f->bridge->publishedCount(), 0);
    QVERIFY(f->bridge->lastError());
}

// A publish that ends after stop records nothing, but still ends its in-flight state.
void TestLocalGameBridge::stopDuringPublish()
{
    auto f = manualTicks();
    f->procedures.hang();
    QCOMPARE(f->post("/v1/position", f->packet(1))->status(), 202);
    tick(*f);
    testing::await(f->bridge->stop());
    QCOMPARE(f->bridge->statusLabel(), "停止中");
    f->procedures.answerOldestWaiting(true);
    QVERIFY(!publishing(*f));
    QCOMPARE(f->bridge->publishedCount(), 0);
    QVERIFY(!f->bridge->lastError());
    QVERIFY(!f->bridge->lastPublishedPacket());
}

// After dispose nothing is recorded and nobody is called, whatever the publish does.
void TestLocalGameBridge::disposeDuringPublish()
{
    auto f = manualTicks();
    f->procedures.hang();
    QCOMPARE(f->post("/v1/position", f->packet(1))->status(), 202);
    tick(*f);
    f->bridge->dispose();
    // Attached after dispose, which lets go of every earlier listener: it sees whatever still comes.
    QSignalSpy changed(f->bridge.get(), &LocalGameBridge::changed);
    f->procedures.answerOldestWaiting(true);
    f->scheduler.run(LocalGameBridge::kNotifyInterval);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(f->bridge->publishedCount(), 0);
    QVERIFY(!f->bridge->lastError());
    QVERIFY(!f->bridge->isRunning());
}

// The label follows the first row that applies; the life state plays no part.
void TestLocalGameBridge::linkStatus()
{
    auto f = manualTicks("among_us_pc_v1", 60s);
    LocalGameBridge& bridge = *f->bridge;
    QCOMPARE(bridge.statusLabel(), "ゲーム情報未受信");

    QCOMPARE(f->post("/v1/position", f->packet(1, R"(,"life_state":"dead")"))->status(), 202);
    QCOMPARE(bridge.statusLabel(), "PELTOへの送信確認中");
    tick(*f);
    QCOMPARE(bridge.statusLabel(), "ゲーム連携中");
    QVERIFY(bridge.isGameLinked());

    // Silence from the adapter: linked until the published packet is 20 s old.
    f->clock.now += 19s;
    QVERIFY(bridge.isGameLinked());
    f->clock.now += 1s;
    QVERIFY(!bridge.isGameLinked());
    QCOMPARE(bridge.statusLabel(), "ゲーム情報の更新停止");

    // An adapter detached from the game: received, then published.
    QCOMPARE(f->post("/v1/position", f->packet(2, R"(,"link_state":"disconnected")"))->status(), 202);
    QCOMPARE(bridge.statusLabel(), "ゲームから切断");
    tick(*f);
    QVERIFY(!bridge.isGameLinked());
    QCOMPARE(bridge.statusLabel(), "ゲームから切断");

    // An error text outranks the packets; the expiry outranks the error.
    f->procedures.answerWith(false);
    QCOMPARE(f->post("/v1/position", f->packet(3))->status(), 202);
    tick(*f);
    QCOMPARE(bridge.statusLabel(), "送信を確認できません");
    f->clock.now += 60s;
    QCOMPARE(bridge.statusLabel(), "接続期限切れ");

    testing::await(bridge.stop());
    QCOMPARE(bridge.statusLabel(), "停止中");
    QVERIFY(!bridge.isGameLinked());
    // What was received survives a stop.
    QCOMPARE(bridge.acceptedCount(), 3);
    QCOMPARE(bridge.latestPacket()->sequence(), 3);
}

// Without descriptors the server cannot accept: the text is set and announced. Once descriptors are back it
// serves again, and the next accepted publish clears the text.
void TestLocalGameBridge::serverError()
{
#ifdef PELTO_SANITIZED
    QSKIP("the sanitizers' own runtime needs descriptors (its checks open pipes) and misreports without them");
#endif
    auto f = manualTicks();
    QSignalSpy changed(f->bridge.get(), &LocalGameBridge::changed);
    // A client the kernel has connected, waiting in the backlog; then no descriptor is left to accept it.
    const qintptr client = testing::sys::connectLoopback(f->port());
    QVERIFY(client != -1);
    if (!testing::sys::exhaustDescriptors()) {
        testing::sys::closeSocket(client);
        QSKIP("this system has no limit of descriptors to run out of");
    }
    const bool failed = testing::spinUntil([&] { return f->bridge->lastError().has_value(); });
    testing::sys::restoreDescriptors();
    testing::sys::closeSocket(client);
    QVERIFY(failed);
    QVERIFY(changed.count() >= 1);
    QCOMPARE(f->bridge->lastError().value_or(QString()),
             "ローカル接続を維持できませんでした。PELTO VUDUDEDを再起動してください。");
    QCOMPARE(f->bridge->statusLabel(), "送信を確認できません");
    QCOMPARE(f->post("/v1/position", f->packet(1))->status(), 202);
    tick(*f);
    QVERIFY(!f->bridge->lastError());
}

void TestLocalGameBridge::listenerDeletesTheBridge_data()
{
    QTest::addColumn<int>("announcement");
    QTest::newRow("on accepting a packet") << 1;
    QTest::newRow("when a publish starts") << 2;
    QTest::newRow("when a publish ends") << 3;
}

// A listener may delete the bridge on any announcement (the connect screen does when a connection ends):
// the bridge touches nothing of itself afterwards, and the adapter still gets its answer.
void TestLocalGameBridge::listenerDeletesTheBridge()
{
    QFETCH(int, announcement);
    auto f = manualTicks();
    int seen = 0;
    QObject::connect(f->bridge.get(), &LocalGameBridge::changed, [&] {
        if (++seen == announcement) {
            f->bridge.reset();
        }
    });
    QCOMPARE(f->post("/v1/position", f->packet(1))->status(), 202);
    if (f->bridge) {
        tick(*f);
    }
    QVERIFY(testing::spinUntil([&] { return !f->bridge; }));
    QCOMPARE(seen, announcement);
}

int runTestLocalGameBridge(int argc, char** argv)
{
    TestLocalGameBridge test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_local_game_bridge.moc"
