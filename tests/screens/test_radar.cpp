/*
 * Checks the radar from its arithmetic up to its pixels. The first tests give the geometry
 * functions fixed numbers: projection, facing, scale and labels. The next ones feed made-up rooms
 * or single packets to a tracker and examine the picture it gives: order, distances, trails and
 * description. The last ones hand such pictures to a view and look at its signals, its paints and
 * its image. Times given to the trackers are made up, while the view's one-second hold on its
 * description runs in real time.
 */
#include "screens/vududed/radar/radar_geometry.h"
#include "screens/vududed/radar/radar_picture.h"
#include "screens/vududed/radar/radar_view.h"
#include "tests/support/paint_counter.h"
#include "tests/support/reference_images.h"
#include "tests/support/screenshots.h"
#include "tests/support/test_support.h"
#include "theme/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

using namespace std::chrono_literals;
using models::VududedorLifeState;
using models::VududedorLinkState;
using radar::Ground;
using radar::Picture;

// Qt Test stores table values in QVariants, so these types must be known to the meta-type system
// before a column uses them. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(radar::Plane)
Q_DECLARE_METATYPE(radar::Picture)

namespace {

const QString kReferences = QStringLiteral(PELTO_SOURCE_DIR "/tests/screens/reference");
constexpr double kQuarter = M_PI / 2;

// An aggregate filled by position: the rows below depend on the order of the fields, and the
// defaults let a row stop after z. The default player is alive, connected and not marked as local.
struct Player {
    const char* id;
    const char* name;
    double x, y, z;
    std::optional<double> facing = std::nullopt;
    VududedorLifeState life = VududedorLifeState::alive;
    VududedorLinkState link = VududedorLinkState::connected;
    bool local = false;
};

models::LocalPositionPacket packet(const Player& p, models::Instant at, std::int64_t sequence = 1)
{
    // The id and name are not part of a packet; a test that sends a lone packet leaves them empty.
    return {sequence, p.x, p.y, p.z, p.facing, at, p.life, p.link};
}

models::LocalRoomSnapshot room(const std::vector<Player>& players, models::Instant at)
{
    std::vector<models::LocalRoomPlayer> list;
    for (const Player& p : players) {
        // All players of one room share the same instant and the sequence number 1.
        list.emplace_back(p.id, p.name, packet(p, at), p.local);
    }
    return {std::move(list), std::nullopt};
}

// A tracker that has taken one room at `at`.
radar::Tracker tookRoom(const std::vector<Player>& players, models::Instant at = models::Instant{})
{
    // The plane is fixed to xy, so the z of a player has no effect in tests that use this helper.
    radar::Tracker tracker(radar::Plane::xy);
    const auto snapshot = room(players, at);
    tracker.take(snapshot, snapshot.primaryPosition(), at);
    return tracker;
}

// Three players around Red (who faces up the map), one dead and one gone from the game.
const std::vector<Player> kThreePlayers = {
    {"p-blue", "Blue", 5, 1.5, 0, kQuarter * 0.5},
    {"p-red", "Red", 2, 1, 0, kQuarter, VududedorLifeState::alive, VududedorLinkState::connected, true},
    {"p-lime", "Lime", -1, 5, 0, std::nullopt, VududedorLifeState::dead},
    {"p-pink", "ピンク", -2, -3.5, 0, M_PI, VududedorLifeState::alive, VududedorLinkState::disconnected},
};

} // namespace

// Declared here since the macro cannot stand inside the unnamed namespace. QList<Player> then
// works as a column type without a declaration of its own.
Q_DECLARE_METATYPE(Player)

class TestRadar : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase first and then the slots in this order. A slot whose name ends in
    // _data fills the table for the test of the same name, which runs once for each row.
    void initTestCase();
    void projection_data();
    void projection();
    void facing_data();
    void facing();
    void zoom_data();
    void zoom();
    void labels_data();
    void labels();
    void aRoomIsSeenFromTheLocalPlayer_data();
    void aRoomIsSeenFromTheLocalPlayer();
    void theDescriptionSaysTheRoom_data();
    void theDescriptionSaysTheRoom();
    void trailsKeepTwoSeconds();
    void aLostFeedForgetsTrailsAndScale();
    void theDescriptionFollowsAtMostOnceASecond();
    void pictures_data();
    void pictures();
    void aFrameLeavesNothingOfTheLast();
};

void TestRadar::initTestCase()
{
    theme::applyTo(*qApp);
}

void TestRadar::projection_data()
{
    QTest::addColumn<radar::Plane>("plane");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<double>("z");
    QTest::addColumn<QPointF>("drawn");

    // The local player at (10, 20, 30) sits in the middle (100, 100) at 4 pixels a unit.
    QTest::newRow("the centre itself, flat map") << radar::Plane::xy << 10.0 << 20.0 << 30.0 << QPointF(100, 100);
    // In 3D the ground is x and z, so the centre is (10, 30) and the y of 20 drops out.
    QTest::newRow("the centre itself, 3D") << radar::Plane::xz << 10.0 << 20.0 << 30.0 << QPointF(100, 100);
    // 5 units at 4 pixels each are 20 pixels: 100 + 20 = 120.
    QTest::newRow("+x is right") << radar::Plane::xy << 15.0 << 20.0 << 0.0 << QPointF(120, 100);
    // Up on the map is a smaller y on the drawing: 100 - 5 * 4 = 80.
    QTest::newRow("+y is up on a flat map") << radar::Plane::xy << 10.0 << 25.0 << 99.0 << QPointF(100, 80);
    QTest::newRow("z plays no part on a flat map") << radar::Plane::xy << 10.0 << 15.0 << -500.0 << QPointF(100, 120);
    QTest::newRow("+z is up in 3D") << radar::Plane::xz << 10.0 << 20.0 << 35.0 << QPointF(100, 80);
    QTest::newRow("height plays no part in 3D") << radar::Plane::xz << 7.5 << -1000.0 << 30.0 << QPointF(90, 100);
    // Both axes are 10 units short of the centre, 40 pixels each: x is 100 - 40 = 60, and y is 100
    // + 40 = 140 as down grows.
    QTest::newRow("down and left") << radar::Plane::xz << 0.0 << 0.0 << 20.0 << QPointF(60, 140);
}

void TestRadar::projection()
{
    QFETCH(radar::Plane, plane);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(double, z);
    QFETCH(QPointF, drawn);
    // The centre goes through the same plane as the point; mixing planes would subtract a y from a
    // z.
    const Ground centre = radar::ground(10, 20, 30, plane);
    const QPointF at = radar::toDrawing(radar::ground(x, y, z, plane), centre, 4, QPointF(100, 100));
    QCOMPARE(at, drawn);
}

void TestRadar::facing_data()
{
    QTest::addColumn<double>("facing");
    QTest::addColumn<QPointF>("direction");

    QTest::newRow("0 points along the first axis: right") << 0.0 << QPointF(1, 0);
    // The second axis points up, which is a negative y on the drawing.
    QTest::newRow("a quarter turn points along the second axis: up") << kQuarter << QPointF(0, -1);
    QTest::newRow("half a turn: left") << M_PI << QPointF(-1, 0);
    QTest::newRow("minus a quarter: down") << -kQuarter << QPointF(0, 1);
    // 100 * pi is fifty whole turns, so the direction is that of the quarter turn alone.
    QTest::newRow("many turns are not reduced by the adapter, nor needed") << 100 * M_PI + kQuarter << QPointF(0, -1);
}

void TestRadar::facing()
{
    QFETCH(double, facing);
    QFETCH(QPointF, direction);
    const QPointF drawn = radar::facingOnDrawing(facing);
    // The cosine of a quarter turn in doubles is not exactly zero, hence a tolerance instead of an
    // exact comparison.
    QVERIFY2(std::abs(drawn.x() - direction.x()) < 1e-9 && std::abs(drawn.y() - direction.y()) < 1e-9,
             qPrintable(QStringLiteral("%1, %2").arg(drawn.x()).arg(drawn.y())));
}

void TestRadar::zoom_data()
{
    QTest::addColumn<QList<double>>("spreads");
    QTest::addColumn<QList<double>>("rings");

    // Each spread in turn, from no scale at all; the ring reaches half way to the edge.
    QTest::newRow("a lone player: the smallest ring") << QList<double>{0} << QList<double>{1};
    // Ring 1 lies half way out, so the edge is at 2 and nine tenths of that is 1.8.
    QTest::newRow("a spread of exactly nine tenths of the reach fits") << QList<double>{1.8} << QList<double>{1};
    QTest::newRow("just beyond it takes the next figure") << QList<double>{1.81} << QList<double>{2};
    // 7 is too much for ring 2 (limit 3.6) but fits ring 5 (limit 9). 30 needs ring 20 (limit 36).
    // 15 would fit ring 10 (limit 18), yet the scale stays at 20, because zooming in has a
    // stricter limit than zooming out.
    QTest::newRow("the series is 1, 2, 5") << QList<double>{7, 30, 15} << QList<double>{5, 20, 20};
    // 9.1 passes the limit of 9 for ring 5 and moves to 10. Going back to 8.9 changes nothing, so
    // a player hovering around 9 does not switch the scale back and forth.
    QTest::newRow("walking along the outer edge does not pump")
        << QList<double>{8.9, 9.1, 8.9, 9.1, 8.9} << QList<double>{5, 10, 10, 10, 10};
    // Ring 5 reaches 10, and the scale returns to it at six tenths of that: 6.1 keeps ring 10, 6.0
    // gives ring 5.
    QTest::newRow("coming closer zooms in only well inside the smaller reach")
        << QList<double>{9.5, 6.1, 6.0, 5.9} << QList<double>{10, 10, 5, 5};
    // 1.2 is six tenths of the reach of ring 1, so one step goes from 500 straight to 1.
    QTest::newRow("a room that gathers jumps several figures") << QList<double>{900, 1.2} << QList<double>{500, 1};
    QTest::newRow("a room that scatters jumps several figures") << QList<double>{1, 1000} << QList<double>{1, 1000};
    // 3e6 fits ring 2e6, whose limit is 3.6e6. 1e9 fits no ring, and the scale stops at the
    // largest, 5e6.
    QTest::newRow("the far end of the coordinates") << QList<double>{3e6, 1e9} << QList<double>{2e6, 5e6};
}

void TestRadar::zoom()
{
    QFETCH(QList<double>, spreads);
    QFETCH(QList<double>, rings);
    std::optional<double> ring;
    QList<double> shown;
    for (double spread : spreads) {
        // Each answer is fed back as the current ring, so a row tests a sequence, not separate
        // spreads.
        ring = radar::nextRing(ring, spread);
        shown << *ring;
    }
    QCOMPARE(shown, rings);
}

void TestRadar::labels_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // The texts are made while the table is filled; the test itself merely compares two strings.
    QTest::newRow("the smallest ring") << radar::ringLabel(1) << "1";
    QTest::newRow("a ring of the middle") << radar::ringLabel(200) << "200";
    QTest::newRow("the largest ring, no exponent") << radar::ringLabel(5e6) << "5000000";
    // The square root of 18 is 4.243, shown as 4.2.
    QTest::newRow("a distance, one decimal") << radar::distanceText(std::hypot(3, 3)) << "4.2";
    QTest::newRow("no distance") << radar::distanceText(0) << "0.0";
    QTest::newRow("a far distance") << radar::distanceText(1250.46) << "1250.5";
    QTest::newRow("a flat map names x and y")
        << radar::planeCaption(radar::planeFor("among-us")) << "上から見た x–y 平面（右が +x、上が +y）";
    QTest::newRow("a 3D game names x and z")
        << radar::planeCaption(radar::planeFor("repo")) << "上から見た x–z 平面（右が +x、上が +z）";
}

void TestRadar::labels()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(text, expected);
}

void TestRadar::aRoomIsSeenFromTheLocalPlayer_data()
{
    QTest::addColumn<QList<Player>>("players");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QList<double>>("distances");

    const Player a{"a", "A", 1, 2, 0, std::nullopt, VududedorLifeState::alive, VududedorLinkState::connected, true};
    const Player b{"b", "B", 4, -1, 0};
    const Player c{"c", "C", -3, 5, 0};
    // Seen from A at (1, 2), B is off by (3, -3), about 4.24, and C by (-4, 3), exactly 5. They
    // are sent as C, A, B, so the order expected cannot come from the input.
    QTest::newRow("the local player first, the others nearest first")
        << QList<Player>{c, a, b} << QStringList{"A", "B", "C"} << QList<double>{0, std::hypot(3, 3), 5};
    // C becomes the centre because it is sent first; B is then off by (7, -6), about 9.22.
    QTest::newRow("no one marked: the first is this computer's")
        << QList<Player>{{"c", "C", -3, 5, 0}, b} << QStringList{"C", "B"} << QList<double>{0, std::hypot(7, 6)};
    // D is 2 above A and E is 2 below. Sorting must be stable, or players at equal distances could
    // swap places.
    QTest::newRow("equal distances keep the order sent") << QList<Player>{a, {"d", "D", 1, 4, 0}, {"e", "E", 1, 0, 0}}
                                                         << QStringList{"A", "D", "E"} << QList<double>{0, 2, 2};
}

void TestRadar::aRoomIsSeenFromTheLocalPlayer()
{
    QFETCH(QList<Player>, players);
    QFETCH(QStringList, order);
    QFETCH(QList<double>, distances);
    const Picture picture = tookRoom({players.begin(), players.end()}).picture();
    QCOMPARE(picture.state, Picture::State::live);
    QStringList names;
    QList<double> shown;
    for (const radar::Blip& blip : picture.blips) {
        names << blip.name;
        shown << blip.distance;
        // The offset is already relative to the local player, so its length from the origin must
        // equal the distance given.
        QCOMPARE(radar::distance({}, blip.offset), blip.distance);
    }
    QCOMPARE(names, order);
    QCOMPARE(shown, distances);
    QVERIFY(picture.blips.front().local);
    QCOMPARE(picture.blips.front().offset, Ground{});
}

void TestRadar::theDescriptionSaysTheRoom_data()
{
    QTest::addColumn<Picture>("picture");
    QTest::addColumn<QString>("description");

    // Blue is off by (3, 0.5), which is 3.04 and reads 3.0; Lime by (-3, 4), which is 5; the last
    // by (-4, -4.5), which is 6.02 and reads 6.0. The count of four includes Red.
    QTest::newRow("three players around Red") << tookRoom(kThreePlayers).picture()
                                              << "4人。自分（Red）生存。近い順に Blue 距離3.0 生存、Lime 距離5.0 死亡、"
                                                 "ピンク 距離6.0 生存 切断中。";
    radar::Tracker lone(radar::Plane::xz);
    // With no room, the tracker takes a bare packet as the local player. It has no name, so the
    // description leaves out the brackets.
    lone.take(std::nullopt, packet({"", "", 3, 1, 4, 0.5, VududedorLifeState::unknown}, {}), {});
    QTest::newRow("the game that sends only its player") << lone.picture() << "1人。自分 状態不明。";
    QTest::newRow("nothing yet") << Picture{} << "まだゲームの位置を受信していません。";
    QTest::newRow("the feed stopped") << Picture{Picture::State::stale, radar::Plane::xy, 1, {}}
                                      << "位置の更新が止まっています。古い位置は表示しません。";
}

void TestRadar::theDescriptionSaysTheRoom()
{
    QFETCH(Picture, picture);
    QFETCH(QString, description);
    QCOMPARE(radar::describe(picture), description);
}

// A trail holds the places of the last two seconds, fading with their age; a player who leaves the room takes
// his trail with him.
void TestRadar::trailsKeepTwoSeconds()
{
    testing::ManualClock clock;
    const models::Instant start = clock.now;
    radar::Tracker tracker(radar::Plane::xz);
    for (int step = 0; step <= 5; ++step) {
        // The player walks one unit along x every half second.
        tracker.take(std::nullopt, packet({"", "", double(step), 0, 0}, clock.now, step + 1), clock.now);
        clock.now += 500ms;
    }
    const auto& trail = tracker.picture().blips.front().trail;
    // Taken at 0.5 s intervals up to 2.5 s: the places of 1.0 s to 2.5 s are younger than two seconds.
    QCOMPARE(trail.size(), std::size_t(4));
    // Offsets are measured from the newest place, x = 5. The oldest place kept is x = 2, taken at
    // 1.0 s, which gives -3. The place of 0.5 s is exactly two seconds old at 2.5 s and is already
    // gone.
    QCOMPARE(trail.front().offset, (Ground{-3, 0}));
    // That place is 1.5 s old, so a quarter of its two seconds is left: 1 - 1.5 / 2 = 0.25.
    QCOMPARE(trail.front().strength, 0.25);
    QCOMPARE(trail.back().offset, Ground{});
    QCOMPARE(trail.back().strength, 1.0);

    // However often readings come in one instant, a trail keeps a bounded number of places.
    for (int step = 0; step < 100; ++step) {
        // The clock stands still here, so none of these hundred readings can age out and the cap
        // alone limits the trail.
        tracker.take(std::nullopt, packet({"", "", 0, 0, 0}, clock.now, 10 + step), clock.now);
    }
    QCOMPARE(tracker.picture().blips.front().trail.size(), radar::Tracker::kMaxTrailPoints);

    radar::Tracker rooms(radar::Plane::xy);
    const Player local{"a", "A", 0, 0, 0, std::nullopt, VududedorLifeState::alive, VududedorLinkState::connected, true};
    auto first = room({local, {"b", "B", 1, 1, 0}}, start);
    rooms.take(first, first.primaryPosition(), start);
    auto second = room({local, {"b", "B", 2, 1, 0}, {"c", "C", 3, 3, 0}}, start + 1s);
    rooms.take(second, second.primaryPosition(), start + 1s);
    // B was in both rooms and has two places; C has just come in and has one.
    QCOMPARE(rooms.picture().blips[1].trail.size(), std::size_t(2));
    QCOMPARE(rooms.picture().blips[2].trail.size(), std::size_t(1));
    auto third = room({local, {"c", "C", 3, 3, 0}}, start + 1500ms);
    rooms.take(third, third.primaryPosition(), start + 1500ms);
    auto fourth = room({local, {"b", "B", 9, 9, 0}, {"c", "C", 3, 3, 0}}, start + 1600ms);
    rooms.take(fourth, fourth.primaryPosition(), start + 1600ms);
    // B returns at (9, 9), farther away than C, and so comes last.
    QCOMPARE(rooms.picture().blips.back().name, "B");
    // By age alone, B's places of 0 s and 1 s would still count at 1.6 s. A single place shows
    // that the room without B dropped the trail.
    QCOMPARE(rooms.picture().blips.back().trail.size(), std::size_t(1));
}

// Once nothing is fresh the radar keeps no trail and no scale: when readings come back, nothing of before is
// drawn and the scale fits the room anew.
void TestRadar::aLostFeedForgetsTrailsAndScale()
{
    radar::Tracker tracker(radar::Plane::xz);
    models::Instant now{};
    tracker.take(std::nullopt, packet({"", "", 0, 0, 0}, now), now);
    tracker.take(std::nullopt, packet({"", "", 40, 0, 0}, now + 100ms, 2), now + 100ms);
    // The place left behind is 40 away and counts towards the spread although the player is alone:
    // ring 20 holds up to 36, so ring 50 is taken.
    QCOMPARE(tracker.picture().ring, 50.0);
    tracker.lose(Picture::State::stale);
    // The whole picture is compared, so a blip or a ring left over would show.
    QCOMPARE(tracker.picture(), (Picture{Picture::State::stale, radar::Plane::xz, radar::kMinRing, {}}));
    tracker.take(std::nullopt, packet({"", "", 41, 0, 0}, now + 30s, 3), now + 30s);
    QCOMPARE(tracker.picture().blips.front().trail.size(), std::size_t(1));
    QCOMPARE(tracker.picture().ring, radar::kMinRing);
}

// A screen reader hears of a new description at once, then at most once a second, and only when its words
// changed; the same picture again paints nothing.
void TestRadar::theDescriptionFollowsAtMostOnceASecond()
{
    RadarView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Both counters start after the window is exposed, so the numbers below begin with the first
    // picture set.
    QSignalSpy told(&view, &RadarView::descriptionChanged);
    testing::PaintCounter paints({&view});
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
    QCOMPARE(accessible->role(), QAccessible::Graphic);
    QCOMPARE(accessible->text(QAccessible::Name), "レーダー");
    QCOMPARE(accessible->text(QAccessible::Description), "まだゲームの位置を受信していません。");

    const Picture three = tookRoom(kThreePlayers).picture();
    view.setPicture(three);
    QCOMPARE(told.count(), 1);
    QCOMPARE(accessible->text(QAccessible::Description), radar::describe(three));
    QVERIFY(testing::spinUntil([&] { return paints.of(&view) == 1; }));

    // Setting the same picture must neither signal nor paint; the counts checked further down
    // would be one higher if it did.
    view.setPicture(three);
    // Blue moves a whole unit: the words change, but wait for the second to run out.
    auto moved = kThreePlayers;
    // Blue's offset grows from (3, 0.5) to (4, 0.5), so the distance read out goes from 3.0 to
    // 4.0.
    moved[0].x += 1;
    const Picture later = tookRoom(moved).picture();
    view.setPicture(later);
    QCOMPARE(told.count(), 1);
    // The new picture is in the view, but its words are held back and the old ones still stand.
    QCOMPARE(view.description(), radar::describe(three));
    QTRY_COMPARE_WITH_TIMEOUT(view.description(), radar::describe(later), 5000);
    QCOMPARE(told.count(), 2);
    // One paint for each of the two different pictures; the held description arriving adds none.
    QCOMPARE(paints.of(&view), 2);

    // Moved by less than a tenth: another picture, the same words.
    moved[0].x += 0.01;
    // Blue is now 4.04 away instead of 4.03, and both read 4.0.
    view.setPicture(tookRoom(moved).picture());
    QVERIFY(testing::spinUntil([&] { return paints.of(&view) == 3; }));
    // Telling the second description started a new hold. The test waits for its end to see that
    // unchanged words are not told then either.
    QVERIFY(view.isDescriptionHeld());
    QVERIFY(testing::spinUntil([&] { return !view.isDescriptionHeld(); }));
    QCOMPARE(told.count(), 2);
}

void TestRadar::pictures_data()
{
    QTest::addColumn<Picture>("picture");
    QTest::addColumn<QString>("name");

    QTest::newRow("a room") << tookRoom(kThreePlayers).picture() << "radar-room";
    // A lone player walking a curve for the last two seconds, facing where he goes.
    testing::ManualClock clock;
    radar::Tracker lone(radar::Plane::xz);
    for (int step = 0; step <= 10; ++step) {
        // Eleven readings 0.2 s apart run along a circle of radius 8, from 0 to 1.2 radians.
        // Adding a quarter turn to the angle gives the direction of travel.
        const double angle = 0.12 * step;
        lone.take(std::nullopt,
                  packet({"", "", 8 * std::cos(angle), 0, 8 * std::sin(angle), angle + kQuarter}, clock.now, step + 1),
                  clock.now);
        clock.now += 200ms;
    }
    QTest::newRow("a lone player") << lone.picture() << "radar-lone";
    QTest::newRow("a stale feed") << Picture{Picture::State::stale, radar::Plane::xy, 1, {}} << "radar-stale";
}

// The drawing from fixed pictures, against the committed reference pictures.
void TestRadar::pictures()
{
    QFETCH(Picture, picture);
    QFETCH(QString, name);
    RadarView view;
    // The view is never shown: grab() renders it off screen, with nothing drawn before.
    view.setPicture(picture);
    const auto compared = testing::compareWithReference(view.grab().toImage(), kReferences, name);
    QVERIFY2(compared.matches, qPrintable(compared.report));
}

// A frame repaints only where the last one drew and where it draws: on screen, the radar must then look
// exactly as if it had drawn the new picture whole, with nothing left of the players where they were.
void TestRadar::aFrameLeavesNothingOfTheLast()
{
    RadarView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    testing::PaintCounter paints({&view});
    view.setPicture(tookRoom(kThreePlayers).picture());
    // The first frame must be painted before the second picture is set. Otherwise Qt could merge
    // the two updates and there would be no old players to clear away.
    QVERIFY(testing::spinUntil([&] { return paints.of(&view) == 1; }));

    // Everybody somewhere else, one player gone, the local one turned, and a wider scale.
    std::vector<Player> moved = {kThreePlayers[1], kThreePlayers[0], kThreePlayers[2]};
    // The list was reordered: index 0 is Red here, 1 is Blue and 2 is Lime. After these moves Lime
    // is farthest, off by (12, 4) or about 12.6, which takes the ring from 5 to 10.
    moved[0].x -= 3;
    moved[0].facing = kQuarter * 3;
    moved[1].y -= 9;
    moved[2].x += 12;
    const Picture later = tookRoom(moved).picture();
    view.setPicture(later);
    QVERIFY(testing::spinUntil([&] { return paints.of(&view) == 2; }));
    // Had the frame painted the whole square, the comparison below would say nothing about
    // leftovers.
    QVERIFY2(paints.region(&view) != QRegion(view.rect()), "the second frame painted the whole square");

    // Taken from the screen on purpose: grab() would have the view paint itself whole and hide
    // whatever the partial frame left behind.
    const QImage shown = view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
    RadarView whole;
    whole.setPicture(later);
    const QImage expected = whole.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // The loop reads both images by the same coordinates, so their sizes have to agree first.
    QCOMPARE(shown.size(), expected.size());
    int differing = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            // Adds one for each pixel that differs; not a single one is allowed.
            differing += shown.pixel(x, y) != expected.pixel(x, y);
        }
    }
    QCOMPARE(differing, 0);
}

// The macro writes a main() with a QApplication, which the widgets need. The moc output is
// included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestRadar)
#include "test_radar.moc"
