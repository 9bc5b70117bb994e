/*
 * Runs the connect screen's operations as coroutines over the connection controller and turns
 * their outcomes into one message. Claiming and ending follow the same course: set busy, clear the
 * message, signal `changed`, wait, then record the outcome and signal again. Signing out ends a
 * live connection first and goes to the backend only once that connection is gone. The
 * controller's own signals also lead to `changed`, so the view follows a connection that changes
 * outside these operations. `dispose` clears the shown flag, which stops a resumed operation from
 * touching the state.
 */
#include "screens/vududed/vududed_screen_state.h"

#include "base/log.h"

#include <QPointer>
#include <QRegularExpression>

// The clock is copied into `_clock` before it is moved into the controller. This relies on
// `_clock` being declared before `_connection`, since members are initialized in declaration
// order.
VududedScreenState::VududedScreenState(VududedRepository repository, AuthUser user, BridgeFactory bridges,
                                       models::Clock clock, QObject* parent)
    : QObject(parent)
    , _repository(repository)
    , _user(std::move(user))
    , _clock(clock)
    , _connection(repository, std::move(bridges), std::move(clock))
{
    connect(&_connection, &ConnectionController::connectionChanged, this, [this] {
        if (!_connection.isConnected()) {
            _codeInput.clear(); // the pairing step comes back with an empty field
        }
        _rebuild();
    });
    connect(&_connection.selfTest(), &SelfTest::runningChanged, this, &VududedScreenState::_rebuild);
    connect(&_connection, &ConnectionController::selfTestFailed, this, [this] {
        // A failure that arrives after `dispose` is dropped, as no view is left to show it.
        if (_shown) {
            _message = kTestFailedText;
            _rebuild();
        }
    });
}

// `dispose` may have run already; its check of `_shown` makes the second call do nothing.
VududedScreenState::~VududedScreenState()
{
    dispose();
}

void VududedScreenState::setRepository(VududedRepository repository)
{
    // The controller holds its own repository for claims and endings, while this one serves
    // sign-out, so both must be replaced together.
    _repository = repository;
    _connection.setRepository(repository);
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
    // Cleared before the release, so that signals raised during it and operations resumed later
    // find the screen gone.
    _shown = false;
    _codeInput.clear();
    _connection.release();
}

QString VududedScreenState::_pairingMessage(RefusalKind refusal)
{
    switch (refusal) {
    case RefusalKind::notPermitted:
        return QStringLiteral("コードが違うか期限切れです。スマートフォンと同じPELTOアカウントか確認してください。");
    case RefusalKind::procedureMissing:
        return QStringLiteral("PELTO VUDUDEDのサーバー更新がまだ完了していません。");
    case RefusalKind::anotherRoomBridge:
    case RefusalKind::other:
        break;
    }
    return QStringLiteral("接続コードを確認できませんでした。もう一度お試しください。");
}

// `refusal` is read only for a refused claim; the other kinds have a fixed text.
QString VududedScreenState::_claimFailureText(const ConnectionController::ClaimFailure& failure)
{
    using Kind = ConnectionController::ClaimFailure::Kind;
    switch (failure.kind) {
    case Kind::refused:
        return _pairingMessage(failure.refusal);
    case Kind::portUnavailable:
        return kPortText;
    case Kind::noAnswer:
        // Not the port: telling the user to close another instance would send them after a fault that is not
        // there.
        return kNoAnswerText;
    case Kind::other:
        break;
    }
    return kClaimFailedText;
}

QCoro::Task<> VududedScreenState::_claimPairing()
{
    // Spaces around the code and lower case are accepted: " ab12-cd34 " becomes "AB12-CD34" and
    // passes, while "AB12CD34" fails for want of the hyphen and nothing is sent.
    const QString code = _codeInput.trimmed().toUpper();
    static const QRegularExpression kCode(QStringLiteral("\\A[A-Z0-9]{4}-[A-Z0-9]{4}\\z"));
    if (!kCode.match(code).hasMatch()) {
        _message = kFormatText;
        _rebuild();
        co_return;
    }
    // This object can be destroyed during the wait. The guarded pointer lives in the coroutine's
    // frame and turns null then, so it must be tested before any member is read.
    const QPointer<VududedScreenState> self(this);
    _busy = true;
    _message.reset();
    _rebuild();
    auto claiming = _connection.claim(code.toStdString());
    const std::optional<ConnectionController::ClaimFailure> failure = co_await std::move(claiming);
    if (!self || !_shown) {
        co_return;
    }
    // An empty result means success, and the message stays cleared.
    if (failure) {
        _message = _claimFailureText(*failure);
    }
    _busy = false;
    _rebuild();
}

QCoro::Task<> VududedScreenState::_endVududedion()
{
    if (!_connection.isConnected()) {
        co_return;
    }
    const QPointer<VududedScreenState> self(this);
    // The self-test is stopped before the connection it runs over is ended.
    _connection.selfTest().stop();
    _busy = true;
    _message.reset();
    _rebuild();
    auto ending = _connection.end();
    const bool ended = co_await std::move(ending);
    if (!self || !_shown) {
        co_return;
    }
    if (!ended) {
        _message = kEndFailedText;
    }
    _busy = false;
    _rebuild();
}

// Relies on `_endVududedion` to leave its own failure message, and judges the result by whether
// the connection is still there.
QCoro::Task<> VududedScreenState::_signOut()
{
    const QPointer<VududedScreenState> self(this);
    if (_connection.isConnected()) {
        auto ending = _endVududedion();
        co_await std::move(ending);
    }
    // Checked again here because the awaited ending returns normally even when the screen has gone
    // meanwhile.
    if (!self || !_shown || _connection.isConnected()) {
        co_return; // the connection stayed: the user stays signed in, with the failure message
    }
    try {
        auto signingOut = _repository.signOut();
        co_await std::move(signingOut);
    } catch (const std::exception& error) {
        // Not reported on the screen: this installation is signed out already.
        qCWarning(uiLog).noquote() << "the backend did not take the sign-out:" << error.what();
    }
}

// The claim and bridge matter only for a start; a running test is stopped whatever is passed.
void VududedScreenState::_toggleAdapterTest(const models::PairingClaim& claim, LocalGameBridge* bridge)
{
    SelfTest& test = _connection.selfTest();
    if (test.isRunning()) {
        test.stop();
        return;
    }
    // An old message is cleared before the new test. The redraw is left to `runningChanged`, which
    // is connected to `_rebuild`.
    _message.reset();
    test.start(claim, bridge);
}
