#include "model/models.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace models {

// ---- PairingClaim ------------------------------------------------------------------------------

PairingClaim::PairingClaim(std::string sessionId, std::string connectorSecret, std::string adapterId, Instant expiresAt)
    : _sessionId(std::move(sessionId))
    , _connectorSecret(std::move(connectorSecret))
    , _adapterId(std::move(adapterId))
    , _expiresAt(expiresAt)
{
}

PairingClaim PairingClaim::fromMap(const Json& map)
{
    return fromMap(map, currentInstant());
}

PairingClaim PairingClaim::fromMap(const Json& map, Instant now)
{
    std::string sessionId = _requiredString(map, "session_id");
    std::string connectorSecret = _requiredString(map, "connector_secret");
    std::string adapterId = _requiredString(map, "adapter_id");
    _requiredString(map, "room_id");
    _requiredString(map, "game_id");
    const Instant expiresAt = _requiredDateTime(map, "expires_at");
    if (gameSlugForAdapter(adapterId).empty() || expiresAt < now) {
        throw FormatError("Unsupported or expired pairing.");
    }
    return PairingClaim(std::move(sessionId), std::move(connectorSecret), std::move(adapterId), expiresAt);
}

// ---- LocalPositionPacket -----------------------------------------------------------------------

LocalPositionPacket::LocalPositionPacket(std::int64_t sequence, double x, double y, double z,
                                         std::optional<double> facingRadians, Instant capturedAt,
                                         VududedorLifeState lifeState, VududedorLinkState linkState)
    : _sequence(sequence)
    , _x(x)
    , _y(y)
    , _z(z)
    , _facingRadians(facingRadians)
    , _capturedAt(capturedAt)
    , _lifeState(lifeState)
    , _linkState(linkState)
{
}

LocalPositionPacket LocalPositionPacket::fromMap(const Json& map, const PairingClaim& claim, Instant now)
{
    if (_requiredInt(map, "protocol_version") != kProtocolVersion) {
        throw FormatError("Unsupported protocol version.");
    }
    const std::string adapterId = _requiredString(map, "adapter_id");
    const std::string gameSlug = _requiredString(map, "game_slug");
    if (adapterId != claim.adapterId() || gameSlug != claim.gameSlug()) {
        throw FormatError("Adapter does not match this pairing.");
    }
    const Instant capturedAt = _requiredDateTime(map, "captured_at");
    if (capturedAt < now - kMaxAge || capturedAt > now + kMaxAhead) {
        throw FormatError("Position packet is stale.");
    }
    const Json* position = findKey(map, "position");
    if (!position || !position->is_object()) {
        throw FormatError("Position is required.");
    }
    const double x = _requiredFiniteDouble(*position, "x");
    const double y = _requiredFiniteDouble(*position, "y");
    const double z = _optionalFiniteDouble(*position, "z").value_or(0.0);
    if (std::abs(x) > kMaxCoordinate || std::abs(y) > kMaxCoordinate || std::abs(z) > kMaxCoordinate) {
        throw FormatError("Position is out of range.");
    }
    const std::optional<double> facing = _optionalFiniteDouble(map, "facing_radians");
    if (facing && std::abs(*facing) > kMaxFacingRadians) {
        throw FormatError("Facing is out of range.");
    }
    const std::int64_t sequence = _requiredInt(map, "sequence");
    return LocalPositionPacket(sequence, x, y, z, facing, capturedAt, readLifeState(map), readLinkState(map));
}

bool LocalPositionPacket::isFresh(Instant now) const
{
    return _capturedAt > now - kMaxAge && _capturedAt <= now + kMaxAhead;
}

// ---- Room snapshot -------------------------------------------------------------------------------

LocalRoomPlayer::LocalRoomPlayer(std::string gamePlayerId, std::string displayName, LocalPositionPacket position,
                                 bool isLocalPlayer)
    : _gamePlayerId(std::move(gamePlayerId))
    , _displayName(std::move(displayName))
    , _position(position)
    , _isLocalPlayer(isLocalPlayer)
{
}

Json LocalRoomPlayer::toMap() const
{
    Json position = Json::object();
    position["x"] = _position.x();
    position["y"] = _position.y();
    position["z"] = _position.z();
    Json map = Json::object();
    map["game_player_id"] = _gamePlayerId;
    map["display_name"] = _displayName;
    map["position"] = std::move(position);
    map["facing_radians"] = _position.facingRadians() ? Json(*_position.facingRadians()) : Json(nullptr);
    map["life_state"] = wireName(_position.lifeState());
    map["link_state"] = wireName(_position.linkState());
    map["is_local_player"] = _isLocalPlayer;
    return map;
}

LocalRoomLobby::LocalRoomLobby(std::string code, std::string region, std::string instanceId)
    : _code(std::move(code))
    , _region(std::move(region))
    , _instanceId(std::move(instanceId))
{
}

namespace {

bool isRoomCode(std::string_view code)
{
    return (code.size() == 4 || code.size() == 6) &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool isUuidText(std::string_view text)
{
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return false;
            }
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool isGamePlayerId(std::string_view id)
{
    return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

bool isDisplayText(std::string_view text, std::size_t maxCodePoints)
{
    return codePointCount(text) <= maxCodePoints && !containsControlCharacter(text);
}

constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

} // namespace

LocalRoomLobby LocalRoomLobby::fromMap(const Json& map)
{
    std::string code = _requiredString(map, "code");
    std::string region = _requiredString(map, "region");
    std::string instanceId = _requiredString(map, "instance_id");
    if (!isRoomCode(code) || !isDisplayText(region, 80) || !isUuidText(instanceId) || instanceId == kNilUuid) {
        throw FormatError("Invalid room code, region or instance.");
    }
    return LocalRoomLobby(std::move(code), std::move(region), std::move(instanceId));
}

Json LocalRoomLobby::toMap() const
{
    Json map = Json::object();
    map["code"] = _code;
    map["region"] = _region;
    map["instance_id"] = _instanceId;
    return map;
}

LocalRoomSnapshot::LocalRoomSnapshot(std::vector<LocalRoomPlayer> players, std::optional<LocalRoomLobby> lobby)
    : _players(std::move(players))
    , _lobby(std::move(lobby))
{
    if (_players.empty() || _players.size() > kMaxPlayers) {
        throw std::invalid_argument("a room snapshot holds 1 to 20 players");
    }
}

const LocalPositionPacket& LocalRoomSnapshot::primaryPosition() const
{
    const auto local = std::find_if(_players.begin(), _players.end(),
                                    [](const LocalRoomPlayer& player) { return player.isLocalPlayer(); });
    return (local == _players.end() ? _players.front() : *local).position();
}

LocalRoomSnapshot LocalRoomSnapshot::fromMap(const Json& map, const PairingClaim& claim, Instant now)
{
    if (!supportsRoomSnapshots(claim.gameSlug())) {
        throw FormatError("This game does not support room snapshots.");
    }
    const Json* players = findKey(map, "players");
    if (!players || !players->is_array() || players->empty() || players->size() > kMaxPlayers) {
        throw FormatError("A room must contain 1 to 20 players.");
    }

    // The session-wide keys replace whatever a player object carries of its own.
    static constexpr std::string_view kSharedKeys[] = {"protocol_version", "adapter_id", "game_slug", "sequence",
                                                       "captured_at"};
    static constexpr std::string_view kPlayerKeys[] = {"position", "facing_radians", "life_state", "link_state"};

    std::vector<LocalRoomPlayer> parsed;
    parsed.reserve(players->size());
    std::unordered_set<std::string> seenIds;
    for (const Json& player : *players) {
        if (!player.is_object()) {
            throw FormatError("Invalid player.");
        }
        std::string id = _requiredString(player, "game_player_id");
        std::string name = _requiredString(player, "display_name");
        const Json* isLocal = findKey(player, "is_local_player");
        if (!isGamePlayerId(id) || seenIds.count(id) != 0 || !isDisplayText(name, 40) ||
            (isLocal && !isLocal->is_boolean())) {
            throw FormatError("Invalid or duplicate player identity.");
        }
        seenIds.insert(id);

        // Only the keys the position reader looks at are carried over; all others are ignored anyway.
        Json position = Json::object();
        for (const std::string_view key : kSharedKeys) {
            const Json* value = findKey(map, key);
            position[std::string(key)] = value ? *value : Json(nullptr);
        }
        for (const std::string_view key : kPlayerKeys) {
            if (const Json* value = findKey(player, key)) {
                position[std::string(key)] = *value;
            }
        }
        parsed.emplace_back(std::move(id), std::move(name), LocalPositionPacket::fromMap(position, claim, now),
                            isLocal && isLocal->get<bool>());
    }
    if (std::count_if(parsed.begin(), parsed.end(), [](const LocalRoomPlayer& p) { return p.isLocalPlayer(); }) > 1) {
        throw FormatError("Multiple local players.");
    }
    std::optional<LocalRoomLobby> lobby;
    if (const Json* value = findKey(map, "lobby")) {
        if (!value->is_object()) {
            throw FormatError("Invalid lobby.");
        }
        lobby = LocalRoomLobby::fromMap(*value);
    }
    return LocalRoomSnapshot(std::move(parsed), std::move(lobby));
}

} // namespace models
