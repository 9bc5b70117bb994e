#pragma once

#include "backend/procedure_call.h"
#include "backend/vududed_repository.h"
#include "bridge/local_game_bridge.h"
#include "model/models.h"
#include "session/self_test.h"

#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// This computer's connection to a call: the claimed connector session and its local game bridge, set and
// cleared together, and the self-test that posts to the bridge as an adapter would. The connect screen drives
// it and turns its outcomes into words; it knows nothing of screens.
//
// Every operation re-checks after each wait that the controller is still live and not released; what it began
// is finished with what it started with (a claim that cannot be kept is given back to the backend even when the
// controller has gone meanwhile).
class ConnectionController : public QObject {
    Q_OBJECT

public:
    // Makes the bridge for a claim (tests choose the port and the clock).
    using BridgeFactory =
        std::function<std::unique_ptr<LocalGameBridge>(const models::PairingClaim&, const VududedRepository&)>;

    // Why a claim did not lead to a connection.
    struct ClaimFailure {
        enum class Kind {
            // The backend refused the claim; `refusal` says how.
            refused,
            // The loopback port could not be bound (another program holds it).
            portUnavailable,
            // The backend could not be reached, or did not answer in time.
            noAnswer,
            // Anything else: an answer that is no claim, an unsupported adapter, an expired session.
            other,
        };
        Kind kind = Kind::other;
        RefusalKind refusal = RefusalKind::other;
    };

    ConnectionController(VududedRepository repository, BridgeFactory bridges = {},
                         models::Clock clock = models::systemClock(), QObject* parent = nullptr);
    ~ConnectionController() override;

    // The repository AuthGate handed over last; every operation reads it at the moment it needs it.
    void setRepository(VududedRepository repository) { _repository = repository; }

    // Claims the pairing code, then makes and starts the bridge for the claim; only then are claim and bridge
    // kept. A claim whose bridge does not start, or that comes back after release, is given back: the bridge is
    // disposed and the session ended at the backend (that call's failure does not matter). Nothing on success.
    QCoro::Task<std::optional<ClaimFailure>> claim(std::string pairingCode);
    // Ends the connection, in this order: the self-test stops, the bridge stops (the endpoint closes), the backend
    // ends the session, the bridge is disposed; then claim and bridge are cleared. False when a step failed: the
    // connection stays (its bridge stopped if the stop went through). Nothing to end counts as ended.
    QCoro::Task<bool> end();
    // The owner goes without ending the connection (a lost session, the window closed): the self-test stops and
    // the bridge is disposed; the backend session lapses at its expiry. Final.
    void release();
    bool isReleased() const { return _released; }

    const std::optional<models::PairingClaim>& currentClaim() const { return _claim; }
    LocalGameBridge* bridge() const { return _bridge.get(); }
    bool isConnected() const { return _claim.has_value() && _bridge != nullptr; }
    // An end is under way.
    bool isEnding() const { return _ending; }

    SelfTest& selfTest() { return _selfTest; }
    const SelfTest& selfTest() const { return _selfTest; }

Q_SIGNALS:
    // Claim and bridge were set or cleared.
    void connectionChanged();
    // A self-test packet for the connection shown could not be delivered (not reported while the connection
    // ends: the end owns what is said then, and an ended connection has nothing left to test).
    void selfTestFailed();

private:
    VududedRepository _repository;
    BridgeFactory _bridges;
    std::optional<models::PairingClaim> _claim;
    std::unique_ptr<LocalGameBridge> _bridge;
    SelfTest _selfTest;
    bool _ending = false;
    bool _released = false;
};
