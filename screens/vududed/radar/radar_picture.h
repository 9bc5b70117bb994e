#pragma once

// What the radar shows, as plain data: the players around the local one, their trails and the scale. A
// Tracker makes it from the bridge's newest reading; the view only paints it, and describe() says it in words.

#include "model/models.h"
#include "screens/vududed/radar/radar_geometry.h"

#include <QString>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace radar {

// A past place of a player, as seen from where the local player stands now; `strength` runs from 1 (now)
// down towards 0 (two seconds ago).
struct TrailPoint {
    Ground offset;
    double strength = 1;

    bool operator==(const TrailPoint&) const = default;
};

struct Blip {
    QString name;
    Ground offset; // from the local player
    double distance = 0;
    std::optional<double> facing;
    models::VududedorLifeState life = models::VududedorLifeState::unknown;
    bool disconnected = false;
    bool local = false;
    std::vector<TrailPoint> trail; // oldest first, ending where the player is

    bool operator==(const Blip&) const = default;
};

struct Picture {
    // Nothing received yet; the newest reading is no longer fresh; a fresh reading.
    enum class State { waiting, stale, live };

    State state = State::waiting;
    Plane plane = Plane::xz;
    double ring = kMinRing;
    // The local player first, then the others nearest first (equal distances in the order sent).
    std::vector<Blip> blips;

    bool operator==(const Picture&) const = default;
};

// The picture in words for a screen reader: how many players, then each with distance and state, nearest
// first.
QString describe(const Picture& picture);
// "生存", "死亡", "状態不明".
QString lifeText(models::VududedorLifeState life);
// The name the radar gives the local player when the game sends only its position.
inline const QString kLocalName = QStringLiteral("自分");

// Keeps the trails of the last two seconds and the zoom, and makes the picture of each new reading. It
// keeps nothing else of the bridge.
class Tracker {
public:
    static constexpr auto kTrailSpan = std::chrono::seconds(2);
    // However often readings come, a trail keeps at most this many places.
    static constexpr std::size_t kMaxTrailPoints = 40;

    explicit Tracker(Plane plane = Plane::xz);

    // A fresh reading taken at `now`: the room when the game sends rooms, else the lone position.
    void take(const std::optional<models::LocalRoomSnapshot>& room, const models::LocalPositionPacket& packet,
              models::Instant now);
    // No fresh reading: the trails and the zoom are forgotten, so nothing old is drawn when readings return.
    void lose(Picture::State state);

    const Picture& picture() const { return _picture; }

private:
    struct Sample {
        Ground at;
        models::Instant when;
    };
    struct Trail {
        std::string id;
        std::vector<Sample> samples;
    };
    struct Seen {
        std::string id;
        QString name;
        const models::LocalPositionPacket* position;
        bool local;
    };

    std::vector<Sample>& _trailOf(const std::string& id);

    Plane _plane;
    std::vector<Trail> _trails;
    std::optional<double> _ring;
    Picture _picture;
};

} // namespace radar
