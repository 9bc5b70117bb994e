#include "backend/vududed_repository.h"

using models::Json;

VududedRepository::VududedRepository(RemoteProcedureCall* procedures) : _procedures(procedures) {}

// The coroutines below start their one call before they wait and touch no member after it: the
// repository copy that started them may be gone by then. Temporaries never sit in a co_await expression.

QCoro::Task<models::PairingClaim> VududedRepository::claimPairing(std::string pairingCode) const
{
    Json arguments = Json::object();
    arguments["target_pairing_code"] = std::move(pairingCode);
    arguments["target_connector_name"] = models::kProductName;
    arguments["target_connector_version"] = models::kConnectorVersion;
    auto call = _procedures->callProcedure(kClaimProcedure, std::move(arguments));
    const Json answer = co_await std::move(call);
    if (!answer.is_object()) {
        throw models::FormatError("Pairing response is missing.");
    }
    co_return models::PairingClaim::fromMap(answer);
}

QCoro::Task<> VududedRepository::endSession(models::PairingClaim claim) const
{
    Json arguments = Json::object();
    arguments["target_session_id"] = claim.sessionId();
    auto call = _procedures->callProcedure(kEndProcedure, std::move(arguments));
    co_await std::move(call);
}

Json VududedRepository::positionArguments(const models::PairingClaim& claim, const models::LocalPositionPacket& packet)
{
    Json arguments = Json::object();
    arguments["target_session_id"] = claim.sessionId();
    arguments["target_connector_secret"] = claim.connectorSecret();
    arguments["target_sequence"] = packet.sequence();
    arguments["target_x"] = packet.x();
    arguments["target_y"] = packet.y();
    arguments["target_z"] = packet.z();
    arguments["target_facing_radians"] = packet.facingRadians() ? Json(*packet.facingRadians()) : Json(nullptr);
    arguments["target_life_state"] = models::wireName(packet.lifeState());
    arguments["target_connection_state"] = models::wireName(packet.linkState());
    arguments["target_captured_at"] = models::formatUtc(packet.capturedAt());
    return arguments;
}

Json VududedRepository::roomSnapshotArguments(const models::PairingClaim& claim,
                                              const models::LocalRoomSnapshot& snapshot)
{
    Json players = Json::array();
    for (const auto& player : snapshot.players()) {
        players.push_back(player.toMap());
    }
    Json arguments = Json::object();
    arguments["target_session_id"] = claim.sessionId();
    arguments["target_connector_secret"] = claim.connectorSecret();
    arguments["target_sequence"] = snapshot.sequence();
    arguments["target_captured_at"] = models::formatUtc(snapshot.capturedAt());
    arguments["target_players"] = std::move(players);
    if (snapshot.lobby()) {
        arguments["target_lobby"] = snapshot.lobby()->toMap();
    }
    return arguments;
}

QCoro::Task<bool> VududedRepository::publishPosition(models::PairingClaim claim,
                                                     models::LocalPositionPacket packet) const
{
    auto call = _procedures->callProcedure(kPositionProcedure, positionArguments(claim, packet));
    const Json answer = co_await std::move(call);
    co_return answer.is_boolean() && answer.get<bool>();
}

QCoro::Task<bool> VududedRepository::publishRoomSnapshot(models::PairingClaim claim,
                                                         models::LocalRoomSnapshot snapshot) const
{
    const char* procedure = snapshot.lobby() ? kRoomSnapshotWithLobbyProcedure : kRoomSnapshotProcedure;
    auto call = _procedures->callProcedure(procedure, roomSnapshotArguments(claim, snapshot));
    const Json answer = co_await std::move(call);
    co_return answer.is_boolean() && answer.get<bool>();
}
