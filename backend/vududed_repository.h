#pragma once

#include "backend/procedure_call.h"
#include "model/models.h"

#include <QCoroTask>
#include <QString>

#include <string>

class AccountOperations;
class BackendClient;

// The sign-in providers, by the Auth service's identifiers.
enum class OAuthProvider { apple, google, discord };

// The one gateway to the backend: account operations and the connector-session procedures. It holds
// nothing but references to the backend client, so copies are interchangeable; the client outlives them.
class VududedRepository {
public:
    static constexpr const char* kClaimProcedure = "claim_pelto_vududed_pairing_p0";
    static constexpr const char* kEndProcedure = "end_pelto_vududed_session_p0";
    static constexpr const char* kPositionProcedure = "publish_pelto_vududed_position_p0";
    static constexpr const char* kRoomSnapshotProcedure = "publish_pelto_vududed_room_snapshot_p1";
    static constexpr const char* kRoomSnapshotWithLobbyProcedure = "publish_pelto_vududed_room_snapshot_p2";

    explicit VududedRepository(BackendClient* client);
    // Both sides from elsewhere (tests script them).
    VududedRepository(AccountOperations* accounts, RemoteProcedureCall* procedures);
    // Connector-session operations only (the bridge harness and its tests run without accounts).
    explicit VududedRepository(RemoteProcedureCall* procedures);

    // ---- Account operations. A sign-in returns nothing: it arrives as an event of the client's stream.

    // Has a six-digit sign-in code mailed; an address without an account is refused, never registered.
    QCoro::Task<> sendEmailCode(QString email) const;
    QCoro::Task<> verifyEmailCode(QString email, QString code) const;
    // The address comes trimmed, the password exactly as typed.
    QCoro::Task<> signInWithPassword(QString email, QString password) const;
    // True when the provider's sign-in page was opened in the browser.
    QCoro::Task<bool> signInWithOAuth(OAuthProvider provider) const;
    // This installation only; the phone stays signed in.
    QCoro::Task<> signOut() const;

    // ---- Connector-session operations

    // Claims a pairing code made on the phone; the result is the connector session.
    QCoro::Task<models::PairingClaim> claimPairing(std::string pairingCode) const;
    // Ends the connector session on the strength of the signed-in account; the secret is not sent.
    QCoro::Task<> endSession(models::PairingClaim claim) const;
    // True exactly when the backend answered with JSON true.
    QCoro::Task<bool> publishPosition(models::PairingClaim claim, models::LocalPositionPacket packet) const;
    QCoro::Task<bool> publishRoomSnapshot(models::PairingClaim claim, models::LocalRoomSnapshot snapshot) const;

    // The arguments as they go on the wire; exposed for the tests of their exact form.
    static models::Json positionArguments(const models::PairingClaim& claim, const models::LocalPositionPacket& packet);
    static models::Json roomSnapshotArguments(const models::PairingClaim& claim,
                                              const models::LocalRoomSnapshot& snapshot);

private:
    AccountOperations* _accounts = nullptr;
    RemoteProcedureCall* _procedures;
};
