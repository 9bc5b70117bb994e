#include "session/connection_controller.h"

#include "base/log.h"

#include <QPointer>

namespace {

std::unique_ptr<LocalGameBridge> defaultBridge(const models::PairingClaim& claim, const VududedRepository& repository)
{
    return std::make_unique<LocalGameBridge>(claim, repository);
}

ConnectionController::ClaimFailure failureOf(const std::exception_ptr& error)
{
    using Kind = ConnectionController::ClaimFailure::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const ProcedureError& refused) {
        qCWarning(sessionLog).noquote() << "claim refused by the backend, code" << QString::fromStdString(refused.code);
        return {Kind::refused, refusalKind(refused)};
    } catch (const TransportError& unreachable) {
        qCWarning(sessionLog).noquote() << "claim: the backend could not be reached:" << unreachable.what();
        return {Kind::noAnswer, RefusalKind::other};
    } catch (const SocketError& port) {
        qCWarning(sessionLog).noquote() << "the local endpoint could not listen:" << port.what();
        return {Kind::portUnavailable, RefusalKind::other};
    } catch (const std::exception& other) {
        qCWarning(sessionLog).noquote() << "claim failed:" << other.what();
        return {Kind::other, RefusalKind::other};
    } catch (...) {
        qCWarning(sessionLog) << "claim failed for an unknown reason";
        return {Kind::other, RefusalKind::other};
    }
}

} // namespace

ConnectionController::ConnectionController(VududedRepository repository, BridgeFactory bridges, models::Clock clock,
                                           QObject* parent)
    : QObject(parent)
    , _repository(repository)
    , _bridges(bridges ? std::move(bridges) : BridgeFactory(defaultBridge))
    , _selfTest(std::move(clock))
{
    connect(&_selfTest, &SelfTest::packetFailed, this, [this](const LocalGameBridge* bridge) {
        // Only a failure on the connection shown, and not while it ends, is the self-test's to report.
        if (bridge && bridge == _bridge.get() && !_ending) {
            Q_EMIT selfTestFailed();
        }
    });
}

ConnectionController::~ConnectionController()
{
    release();
}

void ConnectionController::release()
{
    if (_released) {
        return;
    }
    _released = true;
    _selfTest.stop();
    if (_bridge) {
        _bridge->dispose();
    }
}

QCoro::Task<std::optional<ConnectionController::ClaimFailure>> ConnectionController::claim(std::string pairingCode)
{
    const QPointer<ConnectionController> self(this);
    const auto live = [&] { return self && !_released; };
    // Should the controller go while a call runs, what it began still ends with these.
    const VududedRepository startRepository = _repository;
    const BridgeFactory bridges = _bridges;
    const auto repository = [&] { return self ? _repository : startRepository; };

    std::exception_ptr failure;
    std::optional<models::PairingClaim> claimed;
    std::unique_ptr<LocalGameBridge> bridge;
    try {
        auto claiming = repository().claimPairing(std::move(pairingCode));
        claimed = co_await std::move(claiming);
        // The repository of the moment: AuthGate may have handed over another one meanwhile.
        bridge = bridges(*claimed, repository());
        auto starting = bridge->start();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !live()) {
        // A claimed session that cannot be kept is given back: the bridge goes, the backend session is ended and
        // that call's failure does not matter.
        if (bridge) {
            bridge->dispose();
            bridge.reset();
        }
        if (claimed) {
            try {
                auto ending = repository().endSession(*claimed);
                co_await std::move(ending);
            } catch (const std::exception& error) {
                qCWarning(sessionLog).noquote() << "a claimed session could not be given back:" << error.what();
            }
        }
        co_return failure ? std::optional<ClaimFailure>(failureOf(failure)) : std::nullopt;
    }
    qCInfo(sessionLog).noquote() << "connected for" << QString::fromStdString(claimed->adapterId());
    _claim = claimed;
    _bridge = std::move(bridge);
    Q_EMIT connectionChanged();
    co_return std::nullopt;
}

QCoro::Task<bool> ConnectionController::end()
{
    if (!_claim || !_bridge) {
        co_return true;
    }
    const QPointer<ConnectionController> self(this);
    _selfTest.stop();
    _ending = true;

    const models::PairingClaim claim = *_claim;
    const QPointer<LocalGameBridge> bridge(_bridge.get());
    // Should the controller (and its bridge with it) go meanwhile, the backend is still told.
    const VududedRepository startRepository = _repository;
    const auto repository = [&] { return self ? _repository : startRepository; };
    bool failed = false;
    try {
        auto stopping = bridge->stop();
        co_await std::move(stopping);
        auto ending = repository().endSession(claim);
        co_await std::move(ending);
        if (bridge) {
            bridge->dispose();
        }
    } catch (const std::exception& error) {
        qCWarning(sessionLog).noquote() << "the connection could not be ended:" << error.what();
        failed = true;
    } catch (...) {
        qCWarning(sessionLog) << "the connection could not be ended for an unknown reason";
        failed = true;
    }
    if (!self) {
        co_return !failed;
    }
    _ending = false;
    if (_released) {
        co_return !failed;
    }
    // The end runs with the self-test off: one started meanwhile (its button stays pressable) stops with it.
    _selfTest.stop();
    if (!failed) {
        qCInfo(sessionLog) << "connection ended";
        _claim.reset();
        if (_bridge) {
            // Not deleted on the spot: something of it may still be on the stack.
            _bridge.release()->deleteLater();
        }
        Q_EMIT connectionChanged();
    }
    co_return !failed;
}
