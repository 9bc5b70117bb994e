/*
 * Turns decoded JSON into checked values: a pairing claim, a position packet, or a whole room with
 * its players and lobby. readAdapterPost is the way in for adapter bodies: it limits the size,
 * decodes, and then takes the room route or the single-packet route. A room is read by building
 * one packet-shaped object per player and handing it to the packet reader, so both routes apply
 * the same position rules. Failures leave as FormatError, mostly with the path of the offending
 * key, and ReadingWithin objects supply the outer part of that path while they are in scope. One
 * "now" is passed down through a whole read, so all players are measured against the same instant.
 */
#include "model/models.h"

#include "model/text/utf8_text.h"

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
    // Takes the clock once and leaves the checks to the overload below, which can be given a fixed
    // instant.
    return fromMap(map, currentInstant());
}

PairingClaim PairingClaim::fromMap(const Json& map, Instant now)
{
    std::string sessionId = _requiredString(map, "session_id");
    std::string connectorSecret = _requiredString(map, "connector_secret");
    std::string adapterId = _requiredString(map, "adapter_id");
    // room_id and game_id must be readable as strings, but their values are dropped: the claim
    // does not hold them.
    _requiredString(map, "room_id");
    _requiredString(map, "game_id");
    const Instant expiresAt = _requiredDateTime(map, "expires_at");
    // A claim that expires exactly at now still passes; one that expired any earlier does not.
    // This check reads adapterId, so it has to come before the moves in the return statement.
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

// The first failing check decides the error: version, then adapter and game, capture time,
// position, facing, sequence, and last the life and link states. The claim supplies the adapter
// and game the packet must name.
LocalPositionPacket LocalPositionPacket::fromMap(const Json& map, const PairingClaim& claim, Instant now)
{
    // The expected value in the error is a literal "1" and does not follow kProtocolVersion, so
    // the two have to be changed together.
    if (_requiredInt(map, "protocol_version") != kProtocolVersion) {
        throw FormatError("Unsupported protocol version.", readingPath("protocol_version"), "1");
    }
    const std::string adapterId = _requiredString(map, "adapter_id");
    const std::string gameSlug = _requiredString(map, "game_slug");
    if (adapterId != claim.adapterId()) {
        throw FormatError("Adapter does not match this pairing.", readingPath("adapter_id"),
                          "\"" + claim.adapterId() + "\", the adapter of this session");
    }
    if (gameSlug != claim.gameSlug()) {
        throw FormatError("Adapter does not match this pairing.", readingPath("game_slug"),
                          "\"" + claim.gameSlug() + "\", the game of this session");
    }
    const Instant capturedAt = _requiredDateTime(map, "captured_at");
    // Both ends are inclusive. With the limits the message names, at 12:00:30 a packet captured at
    // 12:00:10 or at 12:00:35 is accepted, and one from 12:00:09 is refused.
    if (capturedAt < now - kMaxAge || capturedAt > now + kMaxAhead) {
        throw FormatError("Position packet is stale.", readingPath("captured_at"),
                          "a time from 20 s before to 5 s after now (" + formatUtc(now) + "); it is " +
                              formatUtc(capturedAt));
    }
    const Json* position = findKey(map, "position");
    if (!position || !position->is_object()) {
        throw FormatError("Position is required.", readingPath("position"), "an object with x, y and optionally z");
    }
    // Declared outside the block because the values are needed after it, while the "position" path
    // step must end before facing_radians and sequence are read.
    double x = 0;
    double y = 0;
    double z = 0;
    {
        const ReadingWithin within("position");
        x = _requiredFiniteDouble(*position, "x");
        y = _requiredFiniteDouble(*position, "y");
        // A flat position without z lies at height 0.
        z = _optionalFiniteDouble(*position, "z").value_or(0.0);
        for (const auto& [key, value] : {std::pair<const char*, double>{"x", x}, {"y", y}, {"z", z}}) {
            // The limit itself is allowed: 1000000 and -1000000 pass. NaN would not be caught by
            // this comparison, so the values must already be finite when they get here.
            if (std::abs(value) > kMaxCoordinate) {
                throw FormatError("Position is out of range.", readingPath(key),
                                  "a coordinate from -1000000 to 1000000");
            }
        }
        // Stays inside the block so that unknown keys are noted under "position" and not beside
        // the packet's own keys.
        ReadingNotes::noteIgnoredKeys(*position, {"x", "y", "z"});
    }
    const std::optional<double> facing = _optionalFiniteDouble(map, "facing_radians");
    // The angle is checked but not reduced to one turn: 7.0 radians is kept as 7.0. An absent
    // facing stays absent and does not become 0.
    if (facing && std::abs(*facing) > kMaxFacingRadians) {
        throw FormatError("Facing is out of range.", readingPath("facing_radians"),
                          "radians from -3141.592653589793 to 3141.592653589793 (1000 pi)");
    }
    const std::int64_t sequence = _requiredInt(map, "sequence");
    // A key newly read from the packet must be added to this list too, or it will be noted as
    // ignored although it is used. life_state and link_state are listed here and read in the
    // return statement.
    ReadingNotes::noteIgnoredKeys(map, {"protocol_version", "adapter_id", "game_slug", "captured_at", "position",
                                        "facing_radians", "sequence", "life_state", "link_state"});
    return LocalPositionPacket(sequence, x, y, z, facing, capturedAt, readLifeState(map), readLinkState(map));
}

// The old edge is exclusive here, unlike in fromMap: a packet exactly kMaxAge old no longer counts
// as fresh. The edge ahead of now is inclusive in both.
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

// Keys are written in the order they are assigned, since Json keeps insertion order. The packet's
// sequence and capture time are left out.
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
    // An unknown facing is written as null, so the key is present for each player. Both branches
    // are wrapped in Json because the conditional operator needs one common type.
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

// Checks the shape alone: upper and lower case digits are accepted, and the version and variant
// digits are not looked at.
bool isUuidText(std::string_view text)
{
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Groups of 8, 4, 4 and 4 digits, each followed by a hyphen, put the hyphens at 8, 13, 18
        // and 23; the last 12 digits fill 24 to 35.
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

// The accepted characters are all ASCII, so the byte count is also the character count.
bool isGamePlayerId(std::string_view id)
{
    return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The limit counts code points, not bytes: 40 two-byte letters take 80 bytes and still fit a limit
// of 40. Empty text passes here.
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
    // The three checks share this headline; the path and the expected form tell them apart.
    const char* kMessage = "Invalid room code, region or instance.";
    if (!isRoomCode(code)) {
        throw FormatError(kMessage, readingPath("code"), "4 or 6 capital letters A-Z");
    }
    if (!isDisplayText(region, 80)) {
        throw FormatError(kMessage, readingPath("region"), "at most 80 characters, none a control character");
    }
    if (!isUuidText(instanceId) || instanceId == kNilUuid) {
        throw FormatError(kMessage, readingPath("instance_id"),
                          "a UUID (8-4-4-4-12 hexadecimal digits) other than the nil UUID");
    }
    ReadingNotes::noteIgnoredKeys(map, {"code", "region", "instance_id"});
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
    // Looks at the member, since the parameter has already been moved from. primaryPosition
    // depends on there being at least one player. fromMap refuses the same sizes earlier with a
    // FormatError, so it does not run into this throw.
    if (_players.empty() || _players.size() > kMaxPlayers) {
        throw std::invalid_argument("a room snapshot holds 1 to 20 players");
    }
}

const LocalPositionPacket& LocalRoomSnapshot::primaryPosition() const
{
    const auto local = std::find_if(_players.begin(), _players.end(),
                                    [](const LocalRoomPlayer& player) { return player.isLocalPlayer(); });
    // Without a local player the first one in the list stands in; front() is valid because the
    // constructor refuses an empty list.
    return (local == _players.end() ? _players.front() : *local).position();
}

LocalRoomSnapshot LocalRoomSnapshot::fromMap(const Json& map, const PairingClaim& claim, Instant now)
{
    if (!supportsRoomSnapshots(claim.gameSlug())) {
        throw FormatError("This game does not support room snapshots.", {},
                          "position packets at /v1/position: only Among Us sends whole rooms");
    }
    const Json* players = findKey(map, "players");
    if (!players || !players->is_array() || players->empty() || players->size() > kMaxPlayers) {
        throw FormatError("A room must contain 1 to 20 players.", readingPath("players"),
                          "an array of 1 to 20 player objects");
    }

    // The session-wide keys replace whatever a player object carries of its own.
    static constexpr std::string_view kSharedKeys[] = {"protocol_version", "adapter_id", "game_slug", "sequence",
                                                       "captured_at"};
    // The keys a packet takes from the player object itself. The player's id, name and local flag
    // are read directly in the loop and are not passed to the packet reader.
    static constexpr std::string_view kPlayerKeys[] = {"position", "facing_radians", "life_state", "link_state"};

    std::vector<LocalRoomPlayer> parsed;
    parsed.reserve(players->size());
    std::unordered_set<std::string> seenIds;
    for (std::size_t index = 0; index < players->size(); ++index) {
        const Json& player = (*players)[index];
        const ReadingWithin within("players", index);
        if (!player.is_object()) {
            throw FormatError("Invalid player.", readingPath(), "a player object");
        }
        std::string id = _requiredString(player, "game_player_id");
        std::string name = _requiredString(player, "display_name");
        const Json* isLocal = findKey(player, "is_local_player");
        const char* kIdentity = "Invalid or duplicate player identity.";
        if (!isGamePlayerId(id)) {
            throw FormatError(kIdentity, readingPath("game_player_id"),
                              "1 to 40 of the letters A-Z and a-z, the digits 0-9, \"_\" and \"-\"");
        }
        // Ids are compared exactly, so "Ann" and "ann" are two players. The error falls on the
        // later of two equal ids.
        if (seenIds.count(id) != 0) {
            throw FormatError(kIdentity, readingPath("game_player_id"),
                              "an id no other player of the room has (\"" + id + "\" is there already)");
        }
        if (!isDisplayText(name, 40)) {
            throw FormatError(kIdentity, readingPath("display_name"),
                              "at most 40 characters, none a control character");
        }
        // Checked here so that get<bool>() further down cannot meet another type and throw the
        // JSON library's own exception in place of a FormatError.
        if (isLocal && !isLocal->is_boolean()) {
            throw FormatError(kIdentity, readingPath("is_local_player"), "true or false");
        }
        // Stores a copy, because id itself is moved into the player at the end of the iteration.
        seenIds.insert(id);

        // Only the keys the position reader looks at are carried over; all others are ignored anyway.
        // The two key lists share no key, so members are appended without a search, in room for all of them.
        Json position = Json::object();
        // ordered_json keeps an object as a vector of pairs, which is why reserve and emplace_back
        // work here. Nothing looks for duplicates: a key put in both lists would end up in the
        // object twice.
        auto& members = position.get_ref<Json::object_t&>();
        members.reserve(std::size(kSharedKeys) + std::size(kPlayerKeys));
        for (const std::string_view key : kSharedKeys) {
            // Looked up in the room, not in the player: a room with sequence 7 gives all its
            // packets sequence 7. A missing shared key goes in as null, while a missing player key
            // is left out below.
            const Json* value = findKey(map, key);
            members.emplace_back(std::string(key), value ? *value : Json(nullptr));
        }
        for (const std::string_view key : kPlayerKeys) {
            if (const Json* value = findKey(player, key)) {
                members.emplace_back(std::string(key), *value);
            }
        }
        // A key the room carries for all its players is the room's, not this player's: so are its failure and
        // what is noted of it.
        const auto sharedKeysToTheRoom = [&] {
            if (ReadingNotes::active()) {
                const std::string prefix = readingPath() + '.';
                for (const std::string_view key : kSharedKeys) {
                    ReadingNotes::relocate(prefix + std::string(key), std::string(key));
                }
            }
        };
        std::optional<LocalPositionPacket> packet;
        try {
            packet = LocalPositionPacket::fromMap(position, claim, now);
        } catch (FormatError& failure) {
            // The reader's own path steps are already unwound, so readingPath() names this player
            // again. The whole remainder must equal a shared key: a failure at the player's
            // captured_at becomes "captured_at", while one at position.x keeps the player's path.
            const std::string prefix = readingPath() + '.';
            for (const std::string_view key : kSharedKeys) {
                if (failure.path.starts_with(prefix) && failure.path.substr(prefix.size()) == key) {
                    failure.path = std::string(key);
                }
            }
            sharedKeysToTheRoom();
            // Rethrows the same object, which was caught by reference, so the changed path goes
            // with it.
            throw;
        }
        // Has to run before the notes below. Those concern the player's own copies of the shared
        // keys and must stay with the player, not be moved to the room.
        sharedKeysToTheRoom();
        if (ReadingNotes::active()) {
            for (const std::string_view key : kSharedKeys) {
                if (findKey(player, key)) {
                    ReadingNotes::note(key, "the room's own value counts: ignored here");
                }
            }
            // The shared keys are listed because they have just been noted one by one. Unknown
            // keys must be looked for in the player itself, as the object built above carries none
            // of them.
            ReadingNotes::noteIgnoredKeys(player, {"game_player_id", "display_name", "is_local_player", "position",
                                                   "facing_radians", "life_state", "link_state", "protocol_version",
                                                   "adapter_id", "game_slug", "sequence", "captured_at"});
        }
        parsed.emplace_back(std::move(id), std::move(name), *packet, isLocal && isLocal->get<bool>());
    }
    std::size_t locals = 0;
    for (std::size_t index = 0; index < parsed.size(); ++index) {
        // The counter rises for local players alone, and the error names the second: with players
        // 0, 2 and 5 marked local it points at index 2. Failures inside single players come first,
        // since this runs after all have been read.
        if (parsed[index].isLocalPlayer() && ++locals == 2) {
            const ReadingWithin within("players", index);
            throw FormatError("Multiple local players.", readingPath("is_local_player"),
                              "true for one player of the room at most");
        }
    }
    std::optional<LocalRoomLobby> lobby;
    // A room without a lobby is accepted and leaves it empty; a lobby that fails its checks
    // refuses the whole room.
    if (const Json* value = findKey(map, "lobby")) {
        if (!value->is_object()) {
            throw FormatError("Invalid lobby.", readingPath("lobby"), "an object with code, region and instance_id");
        }
        const ReadingWithin within("lobby");
        lobby = LocalRoomLobby::fromMap(*value);
    }
    // Keys that belong to a player, such as life_state, are noted as ignored when they stand at
    // the room level.
    ReadingNotes::noteIgnoredKeys(
        map, {"protocol_version", "adapter_id", "game_slug", "sequence", "captured_at", "players", "lobby"});
    return LocalRoomSnapshot(std::move(parsed), std::move(lobby));
}

// ---- What adapters post -------------------------------------------------------------------------

AdapterPost readAdapterPost(std::string_view body, bool roomRoute, const PairingClaim& claim, Instant now)
{
    // Comes before decoding, so an oversized body costs no parsing. A body of exactly
    // kMaxPacketBytes is accepted.
    if (body.size() > kMaxPacketBytes) {
        throw FormatError("Packet is too large.", {}, "a body of at most 65536 bytes");
    }
    const Json value = decodeJson(body);
    if (!value.is_object()) {
        throw FormatError("JSON object is required.", {}, "a JSON object");
    }
    if (roomRoute) {
        LocalRoomSnapshot snapshot = LocalRoomSnapshot::fromMap(value, claim, now);
        // A copy, not a reference: primaryPosition points into the snapshot, which is moved away
        // in the return statement before this value is used.
        const LocalPositionPacket primary = snapshot.primaryPosition();
        return {std::move(snapshot), primary};
    }
    // A single packet has no room, so the snapshot part stays empty and the packet is itself the
    // primary position.
    return {std::nullopt, LocalPositionPacket::fromMap(value, claim, now)};
}

} // namespace models
