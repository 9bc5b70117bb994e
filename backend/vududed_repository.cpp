/*
 * Turns account and connector-session operations into calls on two interfaces, one for accounts
 * and one for named remote procedures, and checks what comes back. Procedure arguments are built
 * here as JSON objects, and each call states whether it may be sent again when unanswered. Errors
 * raised by the calls pass through to whoever awaits the task. This code adds its own for a
 * sign-in that yields no session, a pairing answer that is not an object, and a repository built
 * without an account side.
 */
#include "backend/vududed_repository.h"

#include "backend/backend_client.h"

#include <stdexcept>

using models::Json;

// The one client serves as both sides.
VududedRepository::VududedRepository(BackendClient* client)
    : _accounts(client)
    , _procedures(client)
{
}

VududedRepository::VududedRepository(AccountOperations* accounts, RemoteProcedureCall* procedures)
    : _accounts(accounts)
    , _procedures(procedures)
{
}

// The account side stays null: account operations then throw, while the connector-session ones
// work as usual.
VududedRepository::VududedRepository(RemoteProcedureCall* procedures)
    : _procedures(procedures)
{
}

namespace {
// Called from inside the coroutines, so the exception is kept in the task and surfaces when that
// is awaited, not at the call itself.
AccountOperations* accounts(AccountOperations* client)
{
    if (!client) {
        throw std::logic_error("this repository has no backend client for account operations");
    }
    return client;
}
} // namespace

QCoro::Task<> VududedRepository::sendEmailCode(QString email) const
{
    auto requesting = accounts(_accounts)->requestEmailCode(std::move(email));
    co_await std::move(requesting);
}

QCoro::Task<> VududedRepository::verifyEmailCode(QString email, QString code) const
{
    auto verifying = accounts(_accounts)->verifyEmailCode(std::move(email), std::move(code));
    const auto session = co_await std::move(verifying);
    // An empty result becomes an error here, so a normal return means that a session came back.
    if (!session) {
        throw AuthError("PELTOアカウントを確認できませんでした。");
    }
}

QCoro::Task<> VududedRepository::signInWithPassword(QString email, QString password) const
{
    auto signingIn = accounts(_accounts)->signInWithPassword(std::move(email), std::move(password));
    const auto session = co_await std::move(signingIn);
    // The same rule as for the email code: no session is a failure, not a quiet return.
    if (!session) {
        throw AuthError("PELTOアカウントへログインできませんでした。");
    }
}

QCoro::Task<bool> VududedRepository::signInWithOAuth(OAuthProvider provider) const
{
    QString name;
    QString scopes;
    std::vector<std::pair<QString, QString>> parameters;
    // There is no default case: a provider added to the enum needs one here, or it would go on
    // with an empty name. Apple sets neither scopes nor parameters, so both are passed on empty.
    switch (provider) {
    case OAuthProvider::google:
        name = QStringLiteral("google");
        scopes = QStringLiteral("openid email profile");
        // The account chooser is always shown.
        parameters.emplace_back(QStringLiteral("prompt"), QStringLiteral("select_account"));
        break;
    case OAuthProvider::discord:
        name = QStringLiteral("discord");
        scopes = QStringLiteral("identify email");
        break;
    case OAuthProvider::apple:
        name = QStringLiteral("apple");
        break;
    }
    auto opening = accounts(_accounts)->signInWithProvider(name, scopes, parameters);
    co_return co_await std::move(opening);
}

QCoro::Task<> VududedRepository::signOut() const
{
    auto signingOut = accounts(_accounts)->signOut();
    co_await std::move(signingOut);
}

// The coroutines below start their one call before they wait and touch no member after it: the
// repository copy that started them may be gone by then. Temporaries never sit in a co_await expression.

QCoro::Task<models::PairingClaim> VududedRepository::claimPairing(std::string pairingCode) const
{
    Json arguments = Json::object();
    arguments["target_pairing_code"] = std::move(pairingCode);
    arguments["target_connector_name"] = models::kProductName;
    arguments["target_connector_version"] = models::kConnectorVersion;
    // Sent once only. If the answer is lost, the caller gets an error although the backend may
    // already have accepted the code.
    auto call = _procedures->callProcedure(kClaimProcedure, std::move(arguments), Resend::never);
    const Json answer = co_await std::move(call);
    // A procedure without a result answers with JSON null, which is caught here before the claim
    // is read from it.
    if (!answer.is_object()) {
        throw models::FormatError("Pairing response is missing.");
    }
    co_return models::PairingClaim::fromMap(answer);
}

QCoro::Task<> VududedRepository::endSession(models::PairingClaim claim) const
{
    Json arguments = Json::object();
    arguments["target_session_id"] = claim.sessionId();
    auto call = _procedures->callProcedure(kEndProcedure, std::move(arguments), Resend::never);
    // The answer's content is ignored; a refusal arrives as an exception.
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
    // An unknown facing is sent as an explicit null, so the set of argument names is the same for
    // every position.
    arguments["target_facing_radians"] = packet.facingRadians() ? Json(*packet.facingRadians()) : Json(nullptr);
    arguments["target_life_state"] = models::wireName(packet.lifeState());
    arguments["target_connection_state"] = models::wireName(packet.linkState());
    arguments["target_captured_at"] = models::formatUtc(packet.capturedAt());
    return arguments;
}

Json VududedRepository::roomSnapshotArguments(const models::PairingClaim& claim,
                                              const models::LocalRoomSnapshot& snapshot)
{
    // A snapshot without players sends an empty array, not null.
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
    // Without a lobby the key is left out altogether, unlike the facing above.
    // publishRoomSnapshot() picks the procedure by the same test, so this argument goes only to
    // the procedure that takes a lobby; the two conditions have to change together.
    if (snapshot.lobby()) {
        arguments["target_lobby"] = snapshot.lobby()->toMap();
    }
    return arguments;
}

QCoro::Task<bool> VududedRepository::publishPosition(models::PairingClaim claim,
                                                     models::LocalPositionPacket packet) const
{
    // A second copy of a publish is told apart by its sequence number: it may go again when unanswered.
    auto call =
        _procedures->callProcedure(kPositionProcedure, positionArguments(claim, packet), Resend::whenUnanswered);
    const Json answer = co_await std::move(call);
    // The type is tested first because reading a bool from another JSON type would throw. Null, a
    // text or an object therefore counts as false.
    co_return answer.is_boolean() && answer.get<bool>();
}

QCoro::Task<bool> VududedRepository::publishRoomSnapshot(models::PairingClaim claim,
                                                         models::LocalRoomSnapshot snapshot) const
{
    // With a lobby the call goes to the p2 procedure, without one to p1.
    const char* procedure = snapshot.lobby() ? kRoomSnapshotWithLobbyProcedure : kRoomSnapshotProcedure;
    auto call = _procedures->callProcedure(procedure, roomSnapshotArguments(claim, snapshot), Resend::whenUnanswered);
    const Json answer = co_await std::move(call);
    // False covers both a JSON false and an answer of another type; the caller cannot tell them
    // apart. Refusals and transport failures come as exceptions instead.
    co_return answer.is_boolean() && answer.get<bool>();
}
