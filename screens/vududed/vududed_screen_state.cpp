#include "screens/vududed/vududed_screen_state.h"

#include "bridge/self_test_client.h"
#include "model/instant.h"

#include <QRegularExpression>
#include <QUrl>

#include <chrono>

using models::Json;

namespace {

std::unique_ptr<LocalGameBridge> defaultBridge(const models::PairingClaim& claim, const VududedRepository& repository)
{
    return std::make_unique<LocalGameBridge>(claim, repository);
}

std::int64_t millisecondsSinceEpoch(models::Instant instant)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
}

} // namespace

VududedScreenState::VududedScreenState(VududedRepository repository, AuthUser user, BridgeFactory bridges,
                                       models::Clock clock, QObject* parent)
    : QObject(parent)
    , _testSequence(millisecondsSinceEpoch(clock()))
    , _repository(repository)
    , _user(std::move(user))
    , _bridges(bridges ? std::move(bridges) : BridgeFactory(defaultBridge))
    , _clock(std::move(clock))
{
}

VududedScreenState::~VududedScreenState()
{
    dispose();
}

void VududedScreenState::setUser(AuthUser user)
{
    _user = std::move(user);
    Q_EMIT userChanged();
}

void VududedScreenState::dispose()
{
    if (!_shown) {
        return;
    }
    _shown = false;
    _testTimer.reset();
    _codeInput.clear();
    if (_bridge) {
        _bridge->dispose();
    }
}

QString VududedScreenState::_pairingMessage(const ProcedureError& error)
{
    if (error.code == "42501") {
        return QStringLiteral("コードが違うか期限切れです。スマートフォンと同じPELTOアカウントか確認してください。");
    }
    if (error.code == "PGRST202" || error.code == "42883") {
        return QStringLiteral("PELTO VUDUDEDのサーバー更新がまだ完了していません。");
    }
    return QStringLiteral("接続コードを確認できませんでした。もう一度お試しください。");
}

QCoro::Task<> VududedScreenState::_claimPairing()
{
    const QString code = _codeInput.trimmed().toUpper();
    static const QRegularExpression kCode(QStringLiteral("\\A[A-Z0-9]{4}-[A-Z0-9]{4}\\z"));
    if (!kCode.match(code).hasMatch()) {
        _message = kFormatText;
        _rebuild();
        co_return;
    }
    const QPointer<VududedScreenState> self(this);
    const auto stillShown = [&] { return self && _shown; };
    _busy = true;
    _message.reset();
    _rebuild();

    // Should the screen (and this state) go while a call runs, what it began still ends with these.
    const VududedRepository startRepository = _repository;
    const BridgeFactory bridges = _bridges;
    const auto repository = [&] { return self ? _repository : startRepository; };

    std::exception_ptr failure;
    std::optional<models::PairingClaim> claim;
    std::unique_ptr<LocalGameBridge> bridge;
    try {
        auto claiming = repository().claimPairing(code.toStdString());
        claim = co_await std::move(claiming);
        // The repository of the moment: AuthGate may have handed over another one meanwhile.
        bridge = bridges(*claim, repository());
        auto starting = bridge->start();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || !stillShown()) {
        // A claimed session that cannot be kept (the bridge did not start, or the screen went away meanwhile)
        // is given back: the bridge goes, the backend session is ended and that call's failure does not
        // matter.
        if (bridge) {
            bridge->dispose();
            bridge.reset();
        }
        if (claim) {
            try {
                auto ending = repository().endSession(*claim);
                co_await std::move(ending);
            } catch (...) {
            }
        }
    } else {
        _claim = claim;
        _bridge = std::move(bridge);
        _rebuild();
    }
    if (failure && stillShown()) {
        try {
            std::rethrow_exception(failure);
        } catch (const ProcedureError& refused) {
            _message = _pairingMessage(refused);
        } catch (const TransportError&) {
            // Not the port: the backend could not be reached or answered too late. The claim may have gone
            // through at the backend; it lapses there at its expiry.
            _message = kNoAnswerText;
        } catch (const SocketError&) {
            _message = kPortText;
        } catch (...) {
            _message = kClaimFailedText;
        }
    }
    if (stillShown()) {
        _busy = false;
        _rebuild();
    }
}

QCoro::Task<> VududedScreenState::_endVududedion()
{
    if (!_claim || !_bridge) {
        co_return;
    }
    const QPointer<VududedScreenState> self(this);
    const auto stillShown = [&] { return self && _shown; };
    _testTimer.reset();
    _busy = true;
    _message.reset();
    _rebuild();

    const models::PairingClaim claim = *_claim;
    const QPointer<LocalGameBridge> bridge(_bridge.get());
    // Should the screen (and this state, and its bridge with it) go meanwhile, the backend is still told.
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
    } catch (...) {
        failed = true;
    }
    if (!stillShown()) {
        co_return;
    }
    // The end runs with the self-test off: one started meanwhile (its button stays pressable) stops with it.
    _testTimer.reset();
    if (!failed) {
        _claim.reset();
        if (_bridge) {
            // Not deleted on the spot: something of it may still be on the stack.
            _bridge.release()->deleteLater();
        }
        _codeInput.clear();
        _rebuild();
    } else {
        _message = kEndFailedText;
    }
    _busy = false;
    _rebuild();
}

QCoro::Task<> VududedScreenState::_signOut()
{
    const QPointer<VududedScreenState> self(this);
    if (_claim) {
        auto ending = _endVududedion();
        co_await std::move(ending);
    }
    if (!self || !_shown || _claim) {
        co_return; // the connection stayed: the user stays signed in, with the failure message
    }
    try {
        auto signingOut = _repository.signOut();
        co_await std::move(signingOut);
    } catch (...) {
        // A failure of the sign-out call is not reported: this installation is signed out already.
    }
}

void VududedScreenState::_toggleAdapterTest(const models::PairingClaim& claim, LocalGameBridge* bridge)
{
    if (!_testTimer) {
        _message.reset();
        _testTimer = std::make_unique<QTimer>();
        const QPointer<LocalGameBridge> target(bridge);
        connect(_testTimer.get(), &QTimer::timeout, this,
                [this, claim, target] { _sendAdapterTestPacket(claim, target); });
        _testTimer->start(kTestInterval);
        _rebuild();
        _sendAdapterTestPacket(claim, target);
    } else {
        _testTimer.reset();
        _rebuild();
    }
}

QCoro::Task<> VududedScreenState::_sendAdapterTestPacket(models::PairingClaim claim, QPointer<LocalGameBridge> bridge)
{
    const QPointer<VududedScreenState> self(this);
    ++_testPacketsInFlight;
    // The point turns by a step per packet. The angle stays within one turn, so the facing sent (a quarter
    // turn ahead) stays within the endpoint's bound however long the test runs.
    _testAngle += kTestStep;
    if (_testAngle >= kTurn) {
        _testAngle -= kTurn;
    }
    bool sent = false;
    if (bridge) {
        SelfTestClient client;
        // Sequence and angle are taken once the connection is open.
        auto posting = client.post(QUrl(bridge->endpoint()), [&]() -> std::optional<Json> {
            if (!self) {
                return std::nullopt;
            }
            return SelfTestClient::packet(claim, ++_testSequence, _testAngle, _clock());
        });
        sent = co_await std::move(posting);
    }
    if (!self) {
        co_return;
    }
    --_testPacketsInFlight;
    // Only a failure on the connection shown, and not while it ends, is the self-test's to report: the end owns
    // the message line meanwhile, and a connection that has ended has nothing left to test.
    const bool current = bridge && bridge == _bridge.get() && !_busy;
    if (!sent && _shown && current) {
        _message = kTestFailedText;
        _rebuild();
    }
}
