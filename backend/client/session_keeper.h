#pragma once

#include "backend/auth_session.h"
#include "backend/client/backend_transport.h"
#include "backend/platform_services.h"

#include <QObject>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace async {
template<typename T>
class Completion;
}

// Keeps the one Auth session: restores it from the preference store at start, persists every new one,
// removes it on sign-out, refreshes it a little before expiry (and again with growing pauses while the
// service cannot be reached), and announces every change on the authentication-state stream.
class SessionKeeper : public QObject {
    Q_OBJECT

public:
    static inline const QString kStorageKey = QStringLiteral("pelto.auth.session");

    SessionKeeper(BackendTransport& transport, PreferenceStore* preferences, AuthStateStream& stream,
                  std::chrono::milliseconds refreshRetry, QObject* parent = nullptr);
    ~SessionKeeper() override;

    // Reads the stored session (kept even when its token has expired; a refresh follows in the background).
    QCoro::Task<> restore();
    const std::optional<AuthSession>& session() const { return _session; }

    // Stores the session, then announces it.
    QCoro::Task<> adopt(AuthSession session, AuthChangeEvent event);
    // Forgets and removes the session (nothing is announced).
    QCoro::Task<> drop();
    // Refreshes the session now; one refresh at a time, a second caller waits for the first.
    QCoro::Task<> refresh();
    // The refresh request itself, for a caller that holds a refresh token of its own.
    QCoro::Task<BackendTransport::Answer> requestRefresh(QString refreshToken);

    // The session in a successful answer, if it carries one.
    static std::optional<AuthSession> sessionIn(const BackendTransport::Answer& answer);
    static std::int64_t now();

private:
    QCoro::Task<> _refreshOnce(std::uint64_t generation);
    QCoro::Task<> _refreshInBackground();
    void _scheduleRefresh();

    BackendTransport& _transport;
    PreferenceStore* _preferences;
    AuthStateStream& _stream;
    std::optional<AuthSession> _session;
    // Raised whenever the session is replaced or dropped; a refresh begun under another value is void.
    std::uint64_t _generation = 0;
    std::shared_ptr<async::Completion<bool>> _refreshing;
    QTimer _refreshTimer;
    std::chrono::milliseconds _refreshRetry;
    std::chrono::milliseconds _nextRetry{0};
};
