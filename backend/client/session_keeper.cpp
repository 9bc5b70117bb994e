/*
 * Holds one sign-in session in memory and, when there is a preference store, on record there, and
 * renews it by timer. A renewed session goes through adopt(), which replaces the old one, writes
 * it out, sets the timer and then announces it; a refused renewal goes through drop(). Both raise
 * the generation counter, so a refresh answer that belongs to an earlier session is thrown away.
 * Coroutines that touch members after a wait hold a QPointer and check it first, since the keeper
 * may be destroyed while they are suspended.
 */
#include "backend/client/session_keeper.h"

#include "base/async.h"
#include "base/log.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>

using models::Json;

SessionKeeper::SessionKeeper(BackendTransport& transport, PreferenceStore* preferences, AuthStateStream& stream,
                             std::chrono::milliseconds refreshRetry, QObject* parent)
    : QObject(parent)
    , _transport(transport)
    , _preferences(preferences)
    , _stream(stream)
    , _refreshRetry(refreshRetry)
{
    // Single shot, because each outcome of a refresh sets its own next delay.
    _refreshTimer.setSingleShot(true);
    connect(&_refreshTimer, &QTimer::timeout, this, [this] { _refreshInBackground(); });
}

SessionKeeper::~SessionKeeper() = default;

std::int64_t SessionKeeper::now()
{
    return QDateTime::currentSecsSinceEpoch();
}

std::optional<AuthSession> SessionKeeper::sessionIn(const BackendTransport::Answer& answer)
{
    // Only status 200 is read for a session; any other success, such as 204, counts as none.
    const auto json = answer.transportFailed || answer.status != 200 ? std::nullopt : answer.json();
    return json ? AuthSession::fromJson(*json, now()) : std::nullopt;
}

QCoro::Task<> SessionKeeper::restore()
{
    if (!_preferences) {
        co_return;
    }
    const QPointer<SessionKeeper> self(this);
    auto reading = _preferences->read(kStorageKey);
    const std::optional<QString> stored = co_await std::move(reading);
    if (!self || !stored) {
        co_return;
    }
    // Text that is not JSON leaves the session as it was; JSON without a usable session clears it.
    if (const auto json = jsonOf(stored->toUtf8())) {
        _session = AuthSession::fromJson(*json, now());
        ++_generation;
    }
    _scheduleRefresh();
}

QCoro::Task<> SessionKeeper::adopt(AuthSession session, AuthChangeEvent event)
{
    const QPointer<SessionKeeper> self(this);
    _session = session;
    ++_generation;
    // The next outage starts again from the shortest pause.
    _nextRetry = std::chrono::milliseconds(0);
    if (_preferences) {
        auto writing = _preferences->write(kStorageKey, QString::fromStdString(models::compactJson(session.raw)));
        co_await std::move(writing);
        if (!self) {
            co_return;
        }
    }
    _scheduleRefresh();
    qCInfo(authLog) << (event == AuthChangeEvent::tokenRefreshed ? "session refreshed" : "signed in");
    _stream.announce(AuthState{event, session, std::nullopt});
}

QCoro::Task<> SessionKeeper::drop()
{
    if (_session) {
        qCInfo(authLog) << "signed out on this computer";
    }
    // All of this happens before the first wait, so a refresh still under way finds another
    // generation even while the store is busy removing.
    _session.reset();
    ++_generation;
    _refreshTimer.stop();
    if (_preferences) {
        auto removing = _preferences->remove(kStorageKey);
        co_await std::move(removing);
    }
}

// A little before expiry: a quarter of the token's lifetime, at most 90 seconds, ahead.
void SessionKeeper::_scheduleRefresh()
{
    if (!_session) {
        _refreshTimer.stop();
        return;
    }
    // A token of 3600 seconds is renewed 90 seconds ahead (a quarter would be 900), one of 200
    // seconds 50 ahead. For a token already past that point the delay is 0, and the refresh starts
    // on the next turn of the event loop.
    const std::int64_t lifetime = std::max<std::int64_t>(_session->expiresIn, 1);
    const std::int64_t margin = std::min<std::int64_t>(90, std::max<std::int64_t>(lifetime / 4, 1));
    const std::int64_t due = std::max<std::int64_t>(_session->expiresAt - margin - now(), 0);
    _refreshTimer.start(std::chrono::seconds(due));
}

// The timer's handler discards this task, so an exception would reach nobody; it is logged here
// instead.
QCoro::Task<> SessionKeeper::_refreshInBackground()
{
    try {
        auto refreshing = refresh();
        co_await std::move(refreshing);
    } catch (const std::exception& error) {
        qCWarning(authLog).noquote() << "the session could not be refreshed:" << error.what();
    } catch (...) {
        qCWarning(authLog) << "the session could not be refreshed for an unknown reason";
    }
}

QCoro::Task<> SessionKeeper::refresh()
{
    if (!_session) {
        co_return;
    }
    if (_refreshing) {
        // The copy keeps the completion alive after the first caller has reset the member.
        auto running = _refreshing;
        co_await *running;
        co_return;
    }
    auto running = std::make_shared<async::Completion<bool>>();
    _refreshing = running;
    const QPointer<SessionKeeper> self(this);
    // Failures are logged and go no further: every caller returns normally and has to look at
    // session() for the outcome.
    try {
        auto refreshing = _refreshOnce(_generation);
        co_await std::move(refreshing);
    } catch (const std::exception& error) {
        qCWarning(authLog).noquote() << "the session refresh failed:" << error.what();
    } catch (...) {
        qCWarning(authLog) << "the session refresh failed for an unknown reason";
    }
    // Cleared before the waiters wake, so that one of them asking again starts a new refresh
    // instead of joining the finished one.
    if (self && _refreshing == running) {
        _refreshing.reset();
    }
    // Set through the local pointer, so waiters are released even when the keeper has gone.
    running->setValue(true);
}

QCoro::Task<BackendTransport::Answer> SessionKeeper::requestRefresh(QString refreshToken)
{
    Json body = Json::object();
    body["refresh_token"] = refreshToken.toStdString();
    // Refresh tokens are used once: a second copy of this request could end the session.
    return _transport.send("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), std::move(body),
                           Resend::never);
}

// Needs a session: refresh() checks for one and calls this without a wait in between.
QCoro::Task<> SessionKeeper::_refreshOnce(std::uint64_t generation)
{
    const QPointer<SessionKeeper> self(this);
    auto sending = requestRefresh(_session->refreshToken);
    const BackendTransport::Answer answer = co_await std::move(sending);
    if (!self || generation != _generation) {
        co_return; // signed out or replaced meanwhile
    }
    if (auto session = sessionIn(answer)) {
        auto adopting = adopt(std::move(*session), AuthChangeEvent::tokenRefreshed);
        co_await std::move(adopting);
        co_return;
    }
    // The pause doubles up to a minute: with a _refreshRetry of 5 seconds it runs 5, 10, 20, 40,
    // 60, 60, until adopt() sets it back to zero.
    if (BackendTransport::isRetryable(answer)) {
        // The service could not be reached: keep the session and try again later.
        _nextRetry = std::min(std::max(_nextRetry * 2, _refreshRetry), std::chrono::milliseconds(60000));
        _refreshTimer.start(_nextRetry);
        _stream.announce(AuthState{std::nullopt, std::nullopt, BackendTransport::authErrorOf(answer)});
        co_return;
    }
    // Neither a session nor worth retrying: the session ends. drop() is silent, so the sign-out is
    // announced here.
    auto dropping = drop();
    co_await std::move(dropping);
    if (self) {
        _stream.announce(AuthState{AuthChangeEvent::signedOut, std::nullopt, std::nullopt});
    }
}
