/*
 * Tests the connect screen as a whole, through real widgets, mouse and keys on one side and real
 * HTTP requests to the bridge's local port on the other. A Window adds size, visibility and packet
 * builders to the fixture, whose scripted procedures play the server and whose clock is moved by
 * hand. Most tests claim a code, post packets, wait until the connected step has rendered them and
 * then read the texts back from the widgets. Freshness depends on that clock, so tests reach stale
 * data by advancing it instead of sleeping.
 */
#include "dialogs/usage_guide_dialog.h"
#include "screens/vududed/connect_widgets.h"
#include "screens/vududed/connected_step.h"
#include "screens/vududed/pairing_step.h"
#include "screens/vududed/radar/radar_view.h"
#include "tests/screens/connect_fixture.h"
#include "tests/support/paint_counter.h"
#include "tests/support/painted_text.h"
#include "tests/support/screenshots.h"
#include "tests/support/widget_queries.h"
#include "theme/theme.h"
#include "widgets/controls/button.h"
#include "widgets/controls/scroll_page.h"
#include "widgets/display/live_text.h"
#include "widgets/display/text_label.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include <cmath>

using testing::button;
using testing::field;

namespace {

// A connect screen in a window of the program's size.
struct Window : ConnectFixture {
    // Passing nullopt gives a user without an address; the default suits the tests that do not
    // care who is signed in.
    explicit Window(std::optional<QString> email = QStringLiteral("ann@pelto.test"))
        : ConnectFixture(std::move(email))
    {
        screen->resize(1240, 820);
        screen->show();
        // Focus and paint checks need a window that is really on screen. A QVERIFY here would only
        // leave the constructor and let the test go on, so a failure ends the program instead.
        if (!QTest::qWaitForWindowExposed(screen.get())) {
            qFatal("the window never showed");
        }
    }

    // Posts an adapter's JSON to the bridge; gives the answer's status once the view shows what it changed.
    int post(const QByteArray& path, const QByteArray& body, bool waitForScreen = true)
    {
        // The request is written by hand, so the test controls every byte. Content-Length is the
        // size of the byte array, which also holds for text outside ASCII, and "Connection: close"
        // is what lets waitClosed serve as the end of the answer.
        testing::RawHttpClient client(bridgePort());
        client.connect();
        client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(bridgePort()) +
                    "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        client.waitClosed();
        // The bridge answers before the view has drawn, because the view gathers changes and
        // renders later. Waiting here lets a test read the texts right after post; the burst test
        // passes false to skip it.
        if (waitForScreen && !testing::spinUntil([&] { return !step()->isRenderPending(); })) {
            qFatal("the view never showed the packet");
        }
        return client.status();
    }
    // Looked up by type at each call, so no pointer is stored that could outlive the widget.
    ConnectedStep* step() { return screen->findChild<ConnectedStep*>(); }
    // Packets carry the fixture's time, not the computer's, so a packet counts as fresh until a
    // test moves clock.now.
    QByteArray stamp() const { return QByteArray::fromStdString(models::formatUtc(clock.now)); }
    // The defaults have a positive, a negative and a zero coordinate, so a test of the shown
    // figures covers all three. The caller chooses the sequence, and the tests here raise it with
    // each packet.
    QByteArray position(int sequence, double x = 1.5, double y = -0.25, double z = 0) const
    {
        return R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","sequence":)" +
               QByteArray::number(sequence) + R"(,"position":{"x":)" + QByteArray::number(x) + R"(,"y":)" +
               QByteArray::number(y) + R"(,"z":)" + QByteArray::number(z) + R"(},"captured_at":")" + stamp() + "\"}";
    }
    // Builds a snapshot of players p0, p1 and so on at x = 0, 1, ... and y = 2, the first being
    // the local one. The lobby part can be left out, because the view must also cope with a room
    // that has no code.
    QByteArray room(int sequence, int players, bool lobby) const
    {
        QByteArray list;
        for (int i = 0; i < players; ++i) {
            // The comma goes before each entry but the first, so the list is valid JSON for any
            // number of players, none included.
            list += (i ? "," : "") + QByteArray(R"({"game_player_id":"p)") + QByteArray::number(i) +
                    R"(","display_name":"Crew )" + QByteArray::number(i) + R"(","position":{"x":)" +
                    QByteArray::number(i) + R"(,"y":2},"is_local_player":)" + (i == 0 ? "true" : "false") + "}";
        }
        return R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","sequence":)" +
               QByteArray::number(sequence) + R"(,"captured_at":")" + stamp() + R"(","players":[)" + list + "]" +
               (lobby ? R"(,"lobby":{"code":"ABCD","region":"EU","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"
                      : "") +
               "}";
    }
    // A room of named players: (name, x, y, facing or none, life state, link state); the first is this computer's.
    struct Member {
        // The pointers are not copied, which suits the string literals the tests pass. The
        // defaults let a row stop early: {"A", 1, 2} is alive and connected and has no facing.
        const char* name;
        double x, y;
        std::optional<double> facing = std::nullopt;
        const char* life = "alive";
        const char* link = "connected";
    };
    QByteArray roomOf(int sequence, const std::vector<Member>& members) const
    {
        QByteArray list;
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            // The name goes into the JSON as it stands, so it must not need escaping. A member
            // without a facing gets no such field at all, which is different from facing 0.
            // Numbers are written with six significant digits, so pi is sent as 3.14159.
            list += (i ? "," : "") + QByteArray(R"({"game_player_id":"p)") + QByteArray::number(i) +
                    R"(","display_name":")" + m.name + R"(","position":{"x":)" + QByteArray::number(m.x) + R"(,"y":)" +
                    QByteArray::number(m.y) + "}" +
                    (m.facing ? R"(,"facing_radians":)" + QByteArray::number(*m.facing) : QByteArray()) +
                    R"(,"life_state":")" + m.life + R"(","link_state":")" + m.link + R"(","is_local_player":)" +
                    (i == 0 ? "true" : "false") + "}";
        }
        return R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","sequence":)" +
               QByteArray::number(sequence) + R"(,"captured_at":")" + stamp() + R"(","players":[)" + list + "]}";
    }
    // A position packet of R.E.P.O.'s adapter, facing where it goes.
    QByteArray repoPosition(int sequence, double x, double y, double z, double facing) const
    {
        // Unlike position(), this packet also carries a facing and a life state, and its adapter
        // and game names must match the claim the test made.
        return R"({"protocol_version":1,"adapter_id":"repo_pc_v1","game_slug":"repo","sequence":)" +
               QByteArray::number(sequence) + R"(,"position":{"x":)" + QByteArray::number(x) + R"(,"y":)" +
               QByteArray::number(y) + R"(,"z":)" + QByteArray::number(z) + R"(},"facing_radians":)" +
               QByteArray::number(facing) + R"(,"life_state":"alive","captured_at":")" + stamp() + "\"}";
    }
    RadarView* radar() { return screen->findChild<RadarView*>(); }
    // Read anew from the widgets at each call, so it can be polled while waiting for a text to
    // appear or go.
    QStringList texts() { return testing::labelTexts(screen.get()); }
    // Finds a figure by its caption, as a user would, so tests do not depend on the order of the
    // figures. The result is null when no figure carries the label.
    Metric* metric(const QString& label)
    {
        for (Metric* candidate : screen->findChildren<Metric*>()) {
            if (candidate->findChild<TextLabel*>() && testing::labelTexts(candidate).contains(label)) {
                return candidate;
            }
        }
        return nullptr;
    }
};

} // namespace

class TestVududedScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pairingCodeFormatter_data();
    void pairingCodeFormatter();
    void typingInTheCodeField();
    void theHeader();
    void enabledWhileAClaimRuns();
    void theUrlFollowsTheGame_data();
    void theUrlFollowsTheGame();
    void theGuideCardNamesThisSystem();
    void liveFiguresAppearAndGo();
    void aBurstOfPacketsIsShownAtMostTenTimesASecond();
    void thePillFallsBackWhenPacketsStop();
    void theRadarShowsTheRoomWhileItIsFresh();
    void errorsOfTheBridgeShow();
    void endingReturnsToPairing();
    void everyTextShowsWhole_data();
    void everyTextShowsWhole();
    void screenshots();
};

// Qt Test calls this once before the other slots, so each window is built under the same theme and
// with motion reduced.
void TestVududedScreen::initTestCase()
{
    theme::applyTo(*qApp);
    theme::setReducedMotion(true);
}

// Each row is one edit: the text before, the text the edit would give with its cursor, and what
// the field should show instead.
void TestVududedScreen::pairingCodeFormatter_data()
{
    QTest::addColumn<QString>("previous");
    QTest::addColumn<QString>("proposed");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<QString>("shown");

    QTest::newRow("typed in lower case") << ""
                                         << "ab12cd34" << 8 << "AB12-CD34";
    // Four characters stay without a hyphen. If it were added at once, erasing it would bring it
    // straight back and the user could not delete past it.
    QTest::newRow("four characters have no hyphen yet") << "AB1"
                                                        << "AB12" << 4 << "AB12";
    QTest::newRow("the hyphen comes with the fifth") << "ab12"
                                                     << "ab12c" << 5 << "AB12-C";
    // What remains after erasing is "AB12-", whose four characters need no hyphen, so it goes
    // together with the C.
    QTest::newRow("erasing the fifth takes the hyphen too") << "AB12-C"
                                                            << "AB12-" << 5 << "AB12";
    // Without hyphens the paste is ab12cd34ef, ten characters. The first eight are kept and set as
    // 4 + 4.
    QTest::newRow("a longer paste is cut to eight") << ""
                                                    << "ab12-cd34-ef" << 12 << "AB12-CD34";
    QTest::newRow("a space in a paste is dropped") << ""
                                                   << "AB12 CD34" << 9 << "AB12-CD34";
    QTest::newRow("a Japanese character changes nothing") << "AB12"
                                                          << "AB12あ" << 5 << "AB12";
    QTest::newRow("full-width letters change nothing") << "AB12"
                                                       << "AB12Ｃ" << 5 << "AB12";
    // Traced: AB1x2-CD34 becomes AB1X2CD34 without its hyphen, nine characters, so the last is cut
    // to leave AB1X2CD3, shown as AB1X-2CD3. The cursor moves from 4 to the end, 9.
    QTest::newRow("an edit in the middle leaves the cursor at the end") << "AB12-CD34"
                                                                        << "AB1x2-CD34" << 4 << "AB1X-2CD3";
}

void TestVududedScreen::pairingCodeFormatter()
{
    QFETCH(QString, previous);
    QFETCH(QString, proposed);
    QFETCH(int, cursor);
    QFETCH(QString, shown);
    // The old text is given with its cursor at the end, as after plain typing. The result's cursor
    // is expected at the end in every row.
    const TextField::Edit result = processPairingCodeEdit({previous, int(previous.size())}, {proposed, cursor});
    QCOMPARE(result.text, shown);
    QCOMPARE(result.cursor, int(shown.size()));
}

// Typing goes through the filter and the formatter; the field has the focus when the step shows; the button
// is enabled whatever the field holds, and a wrong form only says so.
void TestVududedScreen::typingInTheCodeField()
{
    Window w;
    TextField* code = field(w.screen.get(), QStringLiteral("8桁の接続コード"));
    QVERIFY(code->hasFocus());
    QCOMPARE(testing::accessibleName(code), "8桁の接続コード");
    QAbstractButton* connectButton = button(w.screen.get(), QStringLiteral("このPCを接続"));
    QVERIFY(connectButton->isEnabled());
    // The first click comes with an empty field: it must show the message about the form and make
    // no call to the server.
    QTest::mouseClick(connectButton, Qt::LeftButton);
    QVERIFY(w.texts().contains(VududedScreenState::kFormatText));
    QVERIFY(w.procedures.calls().empty());
    QTest::keyClicks(code, QStringLiteral("ab12cd34"));
    QCOMPARE(code->text(), "AB12-CD34");
    QCOMPARE(w.state().codeInput(), "AB12-CD34");
    // Return does the same as the button. The bridge appears only after the claim has been
    // answered, hence the wait.
    QTest::keyClick(code, Qt::Key_Return);
    QVERIFY(testing::spinUntil([&] { return w.state().bridge() != nullptr; }));
    // The server receives the code with its hyphen, just as the field shows it.
    QCOMPARE(w.procedures.calls().front().arguments["target_pairing_code"].get<std::string>(), "AB12-CD34");
}

void TestVududedScreen::theHeader()
{
    Window w;
    QVERIFY(w.texts().contains(QStringLiteral("ann@pelto.test")));
    QVERIFY(w.texts().contains(QString::fromStdString(std::string(models::kConnectorVersion))));
    // The same user with a new address: the header has to follow without the screen being rebuilt.
    w.screen->setUser(AuthUser{QStringLiteral("user-1"), QStringLiteral("ann@new.example")});
    QVERIFY(w.texts().contains(QStringLiteral("ann@new.example")));
    // Without an address the header falls back to a general word for the user.
    Window anonymous(std::nullopt);
    QVERIFY(anonymous.texts().contains(QStringLiteral("PELTOユーザー")));
    QVERIFY(button(anonymous.screen.get(), QStringLiteral("使い方"))->isEnabled());
}

// While a claim runs: field, button and sign-out wait; the guide does not; the button shows the indicator.
void TestVududedScreen::enabledWhileAClaimRuns()
{
    Window w;
    // The hanging script leaves the claim unanswered until answerOldestWaiting is called, so the
    // checks in between see a steady busy state instead of racing the answer.
    w.procedures.setScriptFor("claim_pelto_vududed_pairing_p0", ConnectFixture::hang());
    TextField* code = field(w.screen.get(), QStringLiteral("8桁の接続コード"));
    QTest::keyClicks(code, QStringLiteral("AB12CD34"));
    auto* connectButton = qobject_cast<Button*>(button(w.screen.get(), QStringLiteral("このPCを接続")));
    QTest::mouseClick(connectButton, Qt::LeftButton);
    QVERIFY(w.state().isBusy());
    QVERIFY(!code->isEnabled());
    QVERIFY(!connectButton->isEnabled() && connectButton->isBusy());
    QVERIFY(!button(w.screen.get(), QStringLiteral("ログアウト"))->isEnabled());
    QVERIFY(button(w.screen.get(), QStringLiteral("使い方"))->isEnabled());
    // The held claim now succeeds, which must release the sign-out button along with the busy
    // flag.
    w.procedures.answerOldestWaiting(w.claimAnswer("among_us_pc_v1"));
    QVERIFY(testing::spinUntil([&] { return !w.state().isBusy(); }));
    QVERIFY(button(w.screen.get(), QStringLiteral("ログアウト"))->isEnabled());
}

void TestVududedScreen::theUrlFollowsTheGame_data()
{
    QTest::addColumn<QString>("adapter");
    QTest::addColumn<QString>("game");
    QTest::addColumn<QString>("path");

    // The two rows differ in the path as well as in the name, because one adapter reports a whole
    // room and the other its own player.
    QTest::newRow("Among Us sends room snapshots") << "among_us_pc_v1"
                                                   << "Among Us"
                                                   << "/v1/room-snapshot";
    QTest::newRow("R.E.P.O. sends positions") << "repo_pc_v1"
                                              << "R.E.P.O."
                                              << "/v1/position";
}

// The game's name, and the address shown and copied: by the claim's game.
void TestVududedScreen::theUrlFollowsTheGame()
{
    QFETCH(QString, adapter);
    QFETCH(QString, game);
    QFETCH(QString, path);
    Window w;
    // The script must be in place before the claim is made, since its answer decides the adapter.
    w.procedures.setScriptFor("claim_pelto_vududed_pairing_p0",
                              ConnectFixture::answer(w.claimAnswer(adapter.toStdString())));
    w.claim();
    // The port is read from the running bridge instead of being written out, so the expected
    // address is the one packets can really be sent to.
    const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(w.bridgePort()).arg(path);
    QVERIFY(w.texts().contains(game));
    QVERIFY(w.texts().contains(url));
    QVERIFY(w.texts().contains(QStringLiteral("アダプター: ") + adapter));
    QVERIFY(w.texts().contains(QStringLiteral("受付中")));
    QTest::mouseClick(button(w.screen.get(), QStringLiteral("URLをコピー")), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), url);

    // Any other adapter is its own name and gets the position address.
    const models::PairingClaim custom("s", "c", "custom_pc_v1", w.clock.now + 1h);
    LocalGameBridge bridge(custom, w.repository());
    QCOMPARE(QString::fromStdString(custom.gameName()), "custom_pc_v1");
    QCOMPARE(ConnectedStep::adapterUrl(custom, bridge), "http://127.0.0.1:38473/v1/position");
}

// The first tip of "ゲームと接続するには" speaks of the edition the user runs; the R.E.P.O. tip is the same on
// every system.
void TestVududedScreen::theGuideCardNamesThisSystem()
{
    Window w;
    w.claim();
    // QSysInfo reports "winnt" or "darwin" for the first two systems; any other kernel is expected
    // to show the Linux wording.
    const QString kernel = QSysInfo::kernelType();
    const QString edition = kernel == QLatin1String("winnt")    ? QStringLiteral("このWindows版")
                            : kernel == QLatin1String("darwin") ? QStringLiteral("このMac版")
                                                                : QStringLiteral("このLinux版");
    const QStringList texts = w.texts();
    QVERIFY2(texts.contains(edition), qPrintable(texts.join(QLatin1Char('|'))));
    // The pattern matches any text of the form "this ... edition". Exactly one match means that no
    // other system's edition is named beside the right one.
    QCOMPARE(texts.filter(QRegularExpression(QStringLiteral("^この.*版$"))).size(), 1);
    QVERIFY(texts.contains(QStringLiteral("R.E.P.O. / Windows")));
    QVERIFY(texts.contains(QStringLiteral("「ゲームなしで動作確認」とCustom Adapter SDKの接続試験に対応。R.E.P.O.の実"
                                          "ゲーム連携は現在Windowsで試験中です。")));
}

// Coordinates and counts as packets arrive; the room rows appear with a snapshot and go with a plain packet.
void TestVududedScreen::liveFiguresAppearAndGo()
{
    Window w;
    w.claim();
    // Before the first packet the counts read 0, while the room figures are hidden instead of
    // showing an empty value.
    QVERIFY(w.texts().contains(QStringLiteral("待機中")));
    QCOMPARE(w.metric(QStringLiteral("受信"))->value(), "0 packet");
    QCOMPARE(w.metric(QStringLiteral("送信"))->value(), "0 packet");
    QVERIFY(!w.metric(QStringLiteral("参加者"))->isVisible());
    QVERIFY(!w.metric(QStringLiteral("部屋"))->isVisible());

    QCOMPARE(w.post("/v1/position", w.position(1)), 202);
    // Coordinates are shown with two decimals, so 1.5 reads 1.50 and a plain 0 reads 0.00.
    QVERIFY(w.texts().contains(QStringLiteral("x 1.50  /  y -0.25  /  z 0.00")));
    QCOMPARE(w.metric(QStringLiteral("受信"))->value(), "1 packet");
    QVERIFY(!w.metric(QStringLiteral("参加者"))->isVisible()); // positions alone never show players

    // The sequence continues from the position packet although the path is another, and the
    // received count also covers both paths, giving 2 below.
    QCOMPARE(w.post("/v1/room-snapshot", w.room(2, 3, true)), 202);
    QCOMPARE(w.metric(QStringLiteral("参加者"))->value(), "3人");
    QVERIFY(w.metric(QStringLiteral("参加者"))->isVisible());
    QCOMPARE(w.metric(QStringLiteral("部屋"))->value(), "ABCD / EU");
    QVERIFY(w.metric(QStringLiteral("部屋"))->isVisible());
    QCOMPARE(w.metric(QStringLiteral("受信"))->value(), "2 packet");

    // A snapshot without a lobby hides the room's code but keeps the number of players, so the two
    // figures are hidden independently of each other.
    QCOMPARE(w.post("/v1/room-snapshot", w.room(3, 2, false)), 202);
    QVERIFY(w.metric(QStringLiteral("参加者"))->isVisible());
    QVERIFY(!w.metric(QStringLiteral("部屋"))->isVisible());
    // A plain position after a snapshot takes the room away again: the view follows the newest
    // packet and does not keep older players.
    QCOMPARE(w.post("/v1/position", w.position(4)), 202);
    QVERIFY(!w.metric(QStringLiteral("参加者"))->isVisible());
    QVERIFY(!w.metric(QStringLiteral("部屋"))->isVisible());
}

// An adapter at a game's frame rate: the view gathers what the packets change and shows it when its interval
// runs out, the last packet's figures included. Only the texts that changed paint again: nothing behind them,
// and no text that stayed the same.
void TestVududedScreen::aBurstOfPacketsIsShownAtMostTenTimesASecond()
{
    Window w;
    w.claim();
    // The coordinates are taken as the first live text of the step. The check on the next line
    // proves the choice by its waiting text, so a changed layout fails here and not further down.
    auto* coordinates = w.step()->findChildren<LiveText*>().value(0);
    QVERIFY(coordinates && coordinates->text() == QStringLiteral("待機中"));
    // Ten packets first: the counts have two digits and the coordinates their width, as after the first
    // seconds of a game (a text wider than any before lays the card out again, once).
    for (int sequence = 1; sequence <= 10; ++sequence) {
        QCOMPARE(w.post("/v1/position", w.position(sequence, 10 + sequence)), 202);
    }
    // Remembers each text after the warm-up, so that the end of the test can tell the widgets
    // whose text changed from those that had no reason to paint.
    QHash<QWidget*, QString> before;
    for (auto* label : w.step()->findChildren<TextLabel*>()) {
        before.insert(label, label->text());
    }
    for (auto* text : w.step()->findChildren<LiveText*>()) {
        before.insert(text, text->text());
    }
    // repaint() paints at once instead of queuing an event, so no leftover paint can be counted
    // later.
    w.screen->repaint(); // what the warm-up changed is painted before counting starts
    // What the texts sit on: the cards, the page.
    QList<QWidget*> behind;
    // Walks up from the coordinates to the window itself, because a repaint of any ancestor would
    // mean that more than the text was drawn.
    for (QWidget* widget = coordinates->parentWidget(); widget; widget = widget->parentWidget()) {
        behind << widget;
    }
    for (QWidget* text : w.step()->findChildren<LiveText*>()) {
        behind << text->parentWidget();
    }
    // The radar card too: its drawing paints over it.
    behind << w.radar()->parentWidget();
    // Counting starts here, after the warm-up, and covers the texts, everything behind them and
    // the radar.
    testing::PaintCounter paints(before.keys() + behind + QList<QWidget*>{w.radar()});

    QElapsedTimer burst;
    burst.start();
    // The sequence goes on from 11, so 30 packets are sent here and the total reaches 40.
    constexpr int kPackets = 40;
    for (int sequence = 11; sequence <= kPackets; ++sequence) {
        // The false skips the wait for the screen; otherwise each packet would get a render of its
        // own and there would be no burst to gather.
        QCOMPARE(w.post("/v1/position", w.position(sequence, 10 + sequence), false), 202);
    }
    // Taken before the wait below, so the limits further down rest on the time spent sending;
    // their extra 2 covers the first and the last render.
    const qint64 elapsed = burst.elapsed();
    QVERIFY(testing::spinUntil([&] { return !w.step()->isRenderPending(); }));
    // The last packet has x = 10 + 40 = 50. Showing it proves that gathering drops only pictures
    // in between and never the final one.
    QCOMPARE(coordinates->text(), QStringLiteral("x 50.00  /  y -0.25  /  z 0.00"));
    QCOMPARE(w.metric(QStringLiteral("受信"))->value(), QString::number(kPackets) + " packet");
    // A changed text paints with a later event, so the count may still be 0 when the render is
    // done.
    QVERIFY(testing::spinUntil([&] { return paints.of(coordinates) > 0; }));

    // One render when the first packet's interval runs out, one per further interval at most.
    const int shown = paints.of(coordinates);
    // For example, with an interval of 100 ms a burst of 350 ms allows 2 + 3 = 5 paints, against
    // 30 packets. The limit grows with the measured time, so a slow computer does not fail the
    // test.
    QVERIFY2(shown <= 2 + elapsed / ConnectedStep::kRenderInterval.count(),
             qPrintable(QStringLiteral("%1 paints in %2 ms").arg(shown).arg(elapsed)));
    // The radar draws its first frame after a quiet spell at once, later ones at its own pace.
    QVERIFY(testing::spinUntil([&] { return paints.of(w.radar()) > 0; }));
    const int drawn = paints.of(w.radar());
    QVERIFY2(drawn <= 2 + elapsed / RadarView::kFrameInterval.count(),
             qPrintable(QStringLiteral("the radar painted %1 times in %2 ms").arg(drawn).arg(elapsed)));
    // Not a single paint is allowed here: a text that changes must be able to redraw itself
    // without its card or page.
    for (QWidget* widget : std::as_const(behind)) {
        QVERIFY2(paints.of(widget) == 0, widget->metaObject()->className());
    }
    for (auto [widget, text] : before.asKeyValueRange()) {
        // The map holds two unrelated text classes as plain widgets, so the current text is read
        // through the matching type.
        const QString now = widget == coordinates              ? coordinates->text()
                            : qobject_cast<TextLabel*>(widget) ? static_cast<TextLabel*>(widget)->text()
                                                               : static_cast<LiveText*>(widget)->text();
        // Texts that did change are passed over, since their paints are expected.
        if (now == text) {
            QVERIFY2(paints.of(widget) == 0, qPrintable(text + " painted again"));
        }
    }

    // No packet: the bridge's announcements of each second render the view, and the radar does not paint (once
    // it has drawn the burst's last picture).
    QVERIFY(testing::spinUntil([&] { return !w.radar()->isFramePending(); }));
    // A second counter starts from zero once the burst's last frame is drawn, so it sees the quiet
    // time only.
    testing::PaintCounter idle({w.radar()});
    QSignalSpy announced(w.state().bridge(), &LocalGameBridge::changed);
    // Two announcements give the view reason to render twice without a packet; the radar must not
    // take them for movement.
    QVERIFY(testing::spinUntil([&] { return announced.count() >= 2 && !w.step()->isRenderPending(); }));
    QCOMPARE(idle.of(w.radar()), 0);
}

// The radar shows the newest room from the local player, says it in words, and shows nothing of it once it is
// no longer fresh (the clock moved, not slept).
void TestVududedScreen::theRadarShowsTheRoomWhileItIsFresh()
{
    Window w;
    w.claim();
    RadarView* radar = w.radar();
    QVERIFY(w.texts().contains(QStringLiteral("上から見た x–y 平面（右が +x、上が +y）")));
    QCOMPARE(radar->picture().state, radar::Picture::State::waiting);
    // C is listed before B on purpose: the words below must name B first because it is nearer.
    // From A at (1, 2), B is (3, -3) away, about 4.2, and C is (-4, 3) away, exactly 5.
    QCOMPARE(
        w.post("/v1/room-snapshot", w.roomOf(1, {{"A", 1, 2}, {"C", -3, 5, std::nullopt, "dead"}, {"B", 4, -1, 0.5}})),
        202);
    const QString room = QStringLiteral("3人。自分（A）生存。近い順に B 距離4.2 生存、C 距離5.0 死亡。");
    // The description is read through the accessibility interface, as a screen reader would get
    // it. It may follow the picture with a delay, so the test retries for up to five seconds.
    QTRY_COMPARE_WITH_TIMEOUT(QAccessible::queryAccessibleInterface(radar)->text(QAccessible::Description), room, 5000);
    // B is the only member sent with a facing, so 0.5 at this place shows that the angle stayed
    // with its player.
    QCOMPARE(radar->picture().blips[1].facing, 0.5);

    // The jump is long enough to pass the limit of freshness. The view notices by itself, without
    // a packet to prompt it.
    w.clock.now += 21s;
    QVERIFY(testing::spinUntil([&] { return radar->picture().state == radar::Picture::State::stale; }, 5000));
    // The old players are removed and not merely marked, so no outdated position can be read from
    // the picture.
    QVERIFY(radar->picture().blips.empty());
    QTRY_COMPARE_WITH_TIMEOUT(radar->description(),
                              QStringLiteral("位置の更新が止まっています。古い位置は表示しません。"), 5000);
}

// The pill reads "位置受信中" once a fresh packet was published, and falls back to "ゲーム待ち" with the
// announcement that follows the packet's going stale (the clock moved, not slept).
void TestVududedScreen::thePillFallsBackWhenPacketsStop()
{
    Window w;
    // The pill depends on what the server accepts, not on the packet reaching the bridge, so the
    // procedures have to answer true.
    w.procedures.answerWith(true);
    w.claim();
    auto* pill = w.screen->findChild<VududedionPill*>();
    QCOMPARE(pill->text(), "ゲーム待ち");
    QCOMPARE(w.post("/v1/position", w.position(1)), 202);
    // The 202 only says that the bridge took the packet. Publishing it happens afterwards, so the
    // pill is awaited.
    QVERIFY(testing::spinUntil([&] { return pill->isLinked(); }));
    QCOMPARE(pill->text(), "位置受信中");
    QVERIFY(w.texts().contains(QStringLiteral("ゲーム連携中")));
    w.clock.now += 21s;
    // Nothing is posted after the jump, so the change has to come with one of the bridge's own
    // announcements; the timeout leaves room for several.
    QVERIFY(testing::spinUntil([&] { return !pill->isLinked(); }, 5000));
    QCOMPARE(testing::accessibleName(pill), "ゲーム待ち");
    QVERIFY(w.texts().contains(QStringLiteral("ゲーム情報の更新停止")));
}

void TestVududedScreen::errorsOfTheBridgeShow()
{
    Window w;
    // The server now turns packets down, while the claim itself still succeeds.
    w.procedures.answerWith(false);
    w.claim();
    // The adapter gets 202 all the same: the server's refusal comes later and is shown to the
    // user, not sent back to the game.
    QCOMPARE(w.post("/v1/position", w.position(1)), 202);
    const QString text = QStringLiteral("PELTOがゲーム情報を受理しませんでした。接続をやり直してください。");
    QVERIFY(testing::spinUntil([&] { return w.texts().contains(text); }));
    w.procedures.answerWith(true);
    // The next packet the server accepts takes the message away, without any action by the user.
    QCOMPARE(w.post("/v1/position", w.position(2)), 202);
    QVERIFY(testing::spinUntil([&] { return !w.texts().contains(text); }));
}

void TestVududedScreen::endingReturnsToPairing()
{
    Window w;
    w.claim();
    QVERIFY(w.screen->connectedStep()->isVisible());
    // A self-test is started first so that the end of the connection has something running to
    // stop; the last check confirms that it did.
    QTest::mouseClick(button(w.screen.get(), QStringLiteral("テスト開始")), Qt::LeftButton);
    QVERIFY(button(w.screen.get(), QStringLiteral("テスト停止")));
    QTest::mouseClick(button(w.screen.get(), QStringLiteral("接続を終了")), Qt::LeftButton);
    QVERIFY(testing::spinUntil([&] { return w.screen->pairingStep()->isVisible(); }));
    TextField* code = field(w.screen.get(), QStringLiteral("8桁の接続コード"));
    // The used code must not stay in the field, and the focus returns to it so that a new one can
    // be typed at once.
    QVERIFY(code->text().isEmpty());
    QVERIFY(code->hasFocus());
    QVERIFY(!w.state().isSelfTestRunning());
}

// Two window sizes for each of the two views. Narrow windows wrap texts into more lines, which is
// where a label can come out too low for its text.
void TestVududedScreen::everyTextShowsWhole_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<bool>("connected");
    QTest::newRow("pairing, program's size") << QSize(1240, 820) << false;
    QTest::newRow("pairing, narrowest window") << QSize(900, 640) << false;
    QTest::newRow("connected, program's size") << QSize(1240, 820) << true;
    QTest::newRow("connected, narrowest window") << QSize(900, 640) << true;
}

// Every line of every wrapping text is painted, the messages included, at the program's size and in the
// narrowest window: the scrolling page is pictured whole, also where it lies out of view.
void TestVududedScreen::everyTextShowsWhole()
{
    QFETCH(QSize, window);
    QFETCH(bool, connected);
    Window w;
    // The window is shown at its usual size first and resized afterwards, so the narrow rows also
    // test that the layout adapts.
    w.screen->resize(window);
    // Each view with its message line: the connected view's after a failed end, the pairing step's after a claim
    // that met no answer (its longest).
    if (connected) {
        // Two messages are wanted in the connected view: the refused packet gives the bridge's
        // error, and the failed end below gives the screen's own message.
        w.procedures.answerWith(false);
        w.claim();
        QCOMPARE(w.post("/v1/room-snapshot", w.room(2, 3, true)), 202);
        QVERIFY(testing::spinUntil([&] { return w.state().bridge()->lastError().has_value(); }));
        w.procedures.setScriptFor("end_pelto_vududed_session_p0", ConnectFixture::fail());
        testing::await(w.state()._endVududedion());
    } else {
        w.procedures.setScriptFor("claim_pelto_vududed_pairing_p0", ConnectFixture::fail());
        w.claim();
    }
    QVERIFY(w.state().message());
    // The height of a wrapping label depends on its width, so one layout pass can ask for another.
    // Several rounds let these settle before the picture is taken.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    // The scroll area's content is grabbed instead of the window, so the picture has the full
    // height of the page.
    QWidget* page = w.screen->findChild<ScrollPage*>()->widget();
    const QImage picture = page->grab().toImage();
    int checked = 0;
    for (TextLabel* label : page->findChildren<TextLabel*>()) {
        // isVisibleTo(page) leaves out labels that belong to a hidden step, but keeps those that
        // are merely scrolled away.
        if (label->isVisibleTo(page) && label->wordWrap()) {
            QVERIFY2(testing::showsEveryLine(label, page, picture), qPrintable(label->plainText()));
            ++checked;
        }
    }
    // The minimum guards against an empty success: if the search found no labels, the loop would
    // pass without testing anything.
    QVERIFY(checked >= (connected ? 15 : 8));
}

void TestVududedScreen::screenshots()
{
    Window w;
    QVERIFY(testing::saveScreenshot(w.screen.get(), "connect-pairing"));
    // The claim is left hanging so that the busy look holds still while it is saved.
    w.procedures.setScriptFor("claim_pelto_vududed_pairing_p0", ConnectFixture::hang());
    QTest::keyClicks(field(w.screen.get(), QStringLiteral("8桁の接続コード")), QStringLiteral("ab12cd34"));
    QTest::mouseClick(button(w.screen.get(), QStringLiteral("このPCを接続")), Qt::LeftButton);
    QVERIFY(testing::saveScreenshot(w.screen.get(), "connect-pairing-busy"));
    // An empty array is an answer without a claim in it, which ends the wait and leaves the
    // failure message for the next picture.
    w.procedures.answerOldestWaiting(models::Json::array());
    QVERIFY(testing::spinUntil([&] { return !w.state().isBusy(); }));
    QVERIFY(testing::saveScreenshot(w.screen.get(), "connect-pairing-failure"));

    // Replaces the hanging script; otherwise the claim below would never be answered.
    w.procedures.setScriptFor("claim_pelto_vududed_pairing_p0",
                              ConnectFixture::answer(w.claimAnswer("among_us_pc_v1")));
    w.procedures.answerWith(true);
    w.screen->resize(1240, 1180);
    w.claim();
    QVERIFY(testing::saveScreenshot(w.screen.get(), "connect-waiting"));
    QCOMPARE(w.post("/v1/room-snapshot", w.room(2, 3, true)), 202);
    auto* pill = w.screen->findChild<VududedionPill*>();
    QVERIFY(testing::spinUntil([&] { return pill->isLinked(); }));
    QVERIFY(testing::saveScreenshot(w.screen.get(), "connect-live"));
    // The refusal makes the pill fall back, and waiting for that ensures the picture shows the
    // error and not the moment before it.
    w.procedures.answerWith(false);
    QCOMPARE(w.post("/v1/position", w.position(3)), 202);
    QVERIFY(testing::spinUntil([&] { return !pill->isLinked(); }));
    QVERIFY(testing::saveScreenshot(w.screen.get(), "connect-error"));

    // The radar: a room of three walking for a second, then the same room gone stale.
    Window room;
    // A second window keeps the packets and the error of the first out of the radar pictures.
    room.procedures.answerWith(true);
    room.claim();
    // Six snapshots 0.2 s apart cover t = 0 to 1. Red goes from (2, 1) to (2.8, 2.5) and Blue from
    // x = 6.5 to 5.5, while Lime stays where it is.
    for (int step = 0; step < 6; ++step) {
        const double t = 0.2 * step;
        QCOMPARE(room.post("/v1/room-snapshot",
                           room.roomOf(step + 1, {{"Red", 2 + 0.8 * t, 1 + 1.5 * t, 1.1},
                                                  {"Blue", 6.5 - t, 3, M_PI},
                                                  {"Lime", -1, -3.5, std::nullopt, "dead", "disconnected"}})),
                 202);
        // The clock advances by the same 0.2 s that t does, so the times in the packets agree with
        // the distances walked.
        room.clock.now += 200ms;
    }
    QWidget* radarCard = room.radar()->parentWidget();
    QVERIFY(testing::saveScreenshot(radarCard, "radar-three-players"));
    room.clock.now += 21s;
    // The picture is saved only after the radar has turned stale; right after the jump it could
    // still show the players.
    QVERIFY(testing::spinUntil([&] { return room.radar()->picture().state == radar::Picture::State::stale; }));
    QVERIFY(testing::saveScreenshot(radarCard, "radar-stale"));

    // The smallest window: the tips wrap one under the other; R.E.P.O. sends its player alone.
    Window narrow;
    narrow.procedures.setScriptFor("claim_pelto_vududed_pairing_p0",
                                   ConnectFixture::answer(narrow.claimAnswer("repo_pc_v1")));
    narrow.screen->resize(900, 1400);
    narrow.claim();
    // Eleven packets follow an arc of radius 3.75 around x = 12.5, z = -4.25, from angle 0 to 1.5,
    // at a constant height y = 1.25. The first point is (16.25, 1.25, -4.25). Adding a quarter
    // turn to the angle gives the tangent, so the player faces the way it moves.
    for (int step = 0; step <= 10; ++step) {
        const double angle = 0.15 * step;
        QCOMPARE(narrow.post("/v1/position", narrow.repoPosition(step + 1, 12.5 + 3.75 * std::cos(angle), 1.25,
                                                                 -4.25 + 3.75 * std::sin(angle), angle + M_PI / 2)),
                 202);
        narrow.clock.now += 200ms;
    }
    QVERIFY(testing::saveScreenshot(narrow.screen.get(), "connect-narrow"));
    QVERIFY(testing::saveScreenshot(narrow.radar()->parentWidget(), "radar-lone"));
}

// Widgets need a QApplication, which this main function creates when the test is built with Qt
// Widgets.
QTEST_MAIN(TestVududedScreen)
#include "test_vududed_screen.moc"
