#pragma once

// The game data model: the records exchanged with game adapters and with the backend.

#include "model/field_readers.h"
#include "model/instant.h"
#include "model/text/json_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace models {

// The connector session held after a pairing code was claimed. Lives in memory only.
class PairingClaim {
public:
    PairingClaim(std::string sessionId, std::string connectorSecret, std::string adapterId, Instant expiresAt);

    // Reads the claim procedure's answer; the current time is read from the system clock.
    static PairingClaim fromMap(const Json& map);
    static PairingClaim fromMap(const Json& map, Instant now);

    const std::string& sessionId() const { return _sessionId; }
    const std::string& connectorSecret() const { return _connectorSecret; }
    const std::string& adapterId() const { return _adapterId; }
    Instant expiresAt() const { return _expiresAt; }

    std::string gameSlug() const { return gameSlugForAdapter(_adapterId); }
    std::string gameName() const { return gameNameForAdapter(_adapterId); }

private:
    std::string _sessionId;
    std::string _connectorSecret;
    std::string _adapterId;
    Instant _expiresAt;
};

// One validated position report of a game adapter.
class LocalPositionPacket {
public:
    static constexpr auto kMaxAge = std::chrono::seconds(20);
    static constexpr auto kMaxAhead = std::chrono::seconds(5);
    static constexpr double kMaxCoordinate = 1'000'000.0;
    static constexpr double kMaxFacingRadians = 3141.592653589793;

    LocalPositionPacket(std::int64_t sequence, double x, double y, double z, std::optional<double> facingRadians,
                        Instant capturedAt, VududedorLifeState lifeState, VududedorLinkState linkState);

    // Validates an adapter's position object against the session at the instant `now`.
    static LocalPositionPacket fromMap(const Json& map, const PairingClaim& claim, Instant now);

    // Captured later than now - 20 s and not later than now + 5 s.
    bool isFresh(Instant now) const;

    std::int64_t sequence() const { return _sequence; }
    double x() const { return _x; }
    double y() const { return _y; }
    double z() const { return _z; }
    std::optional<double> facingRadians() const { return _facingRadians; }
    Instant capturedAt() const { return _capturedAt; }
    VududedorLifeState lifeState() const { return _lifeState; }
    VududedorLinkState linkState() const { return _linkState; }

private:
    std::int64_t _sequence;
    double _x;
    double _y;
    double _z;
    std::optional<double> _facingRadians;
    Instant _capturedAt;
    VududedorLifeState _lifeState;
    VududedorLinkState _linkState;
};

class LocalRoomPlayer {
public:
    LocalRoomPlayer(std::string gamePlayerId, std::string displayName, LocalPositionPacket position,
                    bool isLocalPlayer);

    const std::string& gamePlayerId() const { return _gamePlayerId; }
    const std::string& displayName() const { return _displayName; }
    const LocalPositionPacket& position() const { return _position; }
    bool isLocalPlayer() const { return _isLocalPlayer; }

    // The player as the backend receives it: all seven keys, always.
    Json toMap() const;

private:
    std::string _gamePlayerId;
    std::string _displayName;
    LocalPositionPacket _position;
    bool _isLocalPlayer;
};

class LocalRoomLobby {
public:
    LocalRoomLobby(std::string code, std::string region, std::string instanceId);

    static LocalRoomLobby fromMap(const Json& map);

    const std::string& code() const { return _code; }
    const std::string& region() const { return _region; }
    const std::string& instanceId() const { return _instanceId; }

    Json toMap() const;

private:
    std::string _code;
    std::string _region;
    std::string _instanceId;
};

// A validated whole-room report: 1 to 20 players in the order sent, and optionally the lobby.
class LocalRoomSnapshot {
public:
    static constexpr std::size_t kMaxPlayers = 20;

    LocalRoomSnapshot(std::vector<LocalRoomPlayer> players, std::optional<LocalRoomLobby> lobby);

    static LocalRoomSnapshot fromMap(const Json& map, const PairingClaim& claim, Instant now);

    const std::vector<LocalRoomPlayer>& players() const { return _players; }
    const std::optional<LocalRoomLobby>& lobby() const { return _lobby; }

    // The local player's position, or the first player's when nobody is marked local.
    const LocalPositionPacket& primaryPosition() const;
    std::int64_t sequence() const { return primaryPosition().sequence(); }
    Instant capturedAt() const { return primaryPosition().capturedAt(); }

private:
    std::vector<LocalRoomPlayer> _players;
    std::optional<LocalRoomLobby> _lobby;
};

// What an adapter posted to the endpoint, read as the endpoint reads it: the bytes as UTF-8 JSON, the JSON
// as an object, the object as a room snapshot (the room route) or as a position packet. Throws FormatError
// with the message the endpoint answers; where the packet is invalid, also with the key's path and what was
// expected there.
struct AdapterPost {
    std::optional<LocalRoomSnapshot> snapshot;
    // The snapshot's primary position, or the position packet.
    LocalPositionPacket packet;
};

// The largest body the endpoint reads.
inline constexpr std::size_t kMaxPacketBytes = 65'536;

AdapterPost readAdapterPost(std::string_view body, bool roomRoute, const PairingClaim& claim, Instant now);

} // namespace models
