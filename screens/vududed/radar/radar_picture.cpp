#include "screens/vududed/radar/radar_picture.h"

#include <QStringList>

#include <algorithm>

namespace radar {

QString lifeText(models::VududedorLifeState life)
{
    switch (life) {
    case models::VududedorLifeState::alive:
        return QStringLiteral("生存");
    case models::VududedorLifeState::dead:
        return QStringLiteral("死亡");
    case models::VududedorLifeState::unknown:
        break;
    }
    return QStringLiteral("状態不明");
}

namespace {

QString stateText(const Blip& blip)
{
    return lifeText(blip.life) + (blip.disconnected ? QStringLiteral(" 切断中") : QString());
}

} // namespace

QString describe(const Picture& picture)
{
    switch (picture.state) {
    case Picture::State::waiting:
        return QStringLiteral("まだゲームの位置を受信していません。");
    case Picture::State::stale:
        return QStringLiteral("位置の更新が止まっています。古い位置は表示しません。");
    case Picture::State::live:
        break;
    }
    QString text = QStringLiteral("%1人。").arg(picture.blips.size());
    QStringList others;
    for (const Blip& blip : picture.blips) {
        if (blip.local) {
            text += (blip.name == kLocalName ? QStringLiteral("自分 ") : QStringLiteral("自分（%1）").arg(blip.name)) +
                    stateText(blip) + QStringLiteral("。");
        } else {
            others << QStringLiteral("%1 距離%2 %3").arg(blip.name, distanceText(blip.distance), stateText(blip));
        }
    }
    if (!others.isEmpty()) {
        text += QStringLiteral("近い順に ") + others.join(QStringLiteral("、")) + QStringLiteral("。");
    }
    return text;
}

Tracker::Tracker(Plane plane)
    : _plane(plane)
{
    _picture.plane = plane;
}

std::vector<Tracker::Sample>& Tracker::_trailOf(const std::string& id)
{
    auto found = std::find_if(_trails.begin(), _trails.end(), [&](const Trail& trail) { return trail.id == id; });
    return found->samples;
}

void Tracker::take(const std::optional<models::LocalRoomSnapshot>& room, const models::LocalPositionPacket& packet,
                   models::Instant now)
{
    std::vector<Seen> seen;
    if (room) {
        // The same player the rest of the program takes for this computer's (the first marked, else the first).
        const models::LocalPositionPacket* primary = &room->primaryPosition();
        for (const models::LocalRoomPlayer& player : room->players()) {
            seen.push_back({player.gamePlayerId(), QString::fromStdString(player.displayName()), &player.position(),
                            &player.position() == primary});
        }
    } else {
        seen.push_back({std::string(), kLocalName, &packet, true});
    }

    // Trails of players who left go with them; each trail keeps the places of the last two seconds.
    std::vector<Trail> trails;
    trails.reserve(seen.size());
    for (const Seen& player : seen) {
        Trail trail{player.id, {}};
        auto found =
            std::find_if(_trails.begin(), _trails.end(), [&](const Trail& kept) { return kept.id == player.id; });
        if (found != _trails.end()) {
            trail.samples = std::move(found->samples);
        }
        const auto& p = *player.position;
        trail.samples.push_back({ground(p.x(), p.y(), p.z(), _plane), now});
        std::erase_if(trail.samples, [&](const Sample& sample) { return now - sample.when >= kTrailSpan; });
        if (trail.samples.size() > kMaxTrailPoints) {
            trail.samples.erase(trail.samples.begin(),
                                trail.samples.end() - static_cast<std::ptrdiff_t>(kMaxTrailPoints));
        }
        trails.push_back(std::move(trail));
    }
    _trails = std::move(trails);

    const auto local = std::find_if(seen.begin(), seen.end(), [](const Seen& player) { return player.local; });
    const Ground centre = _trailOf(local->id).back().at;
    const auto span = std::chrono::duration<double>(kTrailSpan).count();
    Picture picture{Picture::State::live, _plane, kMinRing, {}};
    double spread = 0;
    for (const Seen& player : seen) {
        const auto& samples = _trailOf(player.id);
        const auto& p = *player.position;
        Blip blip{player.name,
                  {samples.back().at.across - centre.across, samples.back().at.ahead - centre.ahead},
                  distance(centre, samples.back().at),
                  p.facingRadians(),
                  p.lifeState(),
                  p.linkState() == models::VududedorLinkState::disconnected,
                  player.local,
                  {}};
        for (const Sample& sample : samples) {
            const double age = std::chrono::duration<double>(now - sample.when).count();
            const Ground offset{sample.at.across - centre.across, sample.at.ahead - centre.ahead};
            blip.trail.push_back({offset, std::clamp(1 - age / span, 0.0, 1.0)});
            spread = std::max(spread, distance({}, offset));
        }
        picture.blips.push_back(std::move(blip));
    }
    // The local player first, then the others nearest first.
    std::stable_sort(picture.blips.begin(), picture.blips.end(), [](const Blip& a, const Blip& b) {
        return a.local != b.local ? a.local : a.distance < b.distance;
    });
    _ring = nextRing(_ring, spread);
    picture.ring = *_ring;
    _picture = std::move(picture);
}

void Tracker::lose(Picture::State state)
{
    _trails.clear();
    _ring.reset();
    _picture = Picture{state, _plane, kMinRing, {}};
}

} // namespace radar
