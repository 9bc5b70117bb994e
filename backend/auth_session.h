#pragma once

#include "backend/auth_error.h"
#include "model/text/json_text.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The signed-in account; the program reads its e-mail address.
struct AuthUser {
    QString id;
    std::optional<QString> email;
};

struct AuthSession {
    QString accessToken;
    QString refreshToken;
    std::int64_t expiresAt = 0; // seconds since 1970
    std::int64_t expiresIn = 0; // the token's lifetime in seconds, as issued
    AuthUser user;
    // The session as the Auth service described it; this is what is kept in the preference store.
    models::Json raw;

    // A session answer of the Auth service, or nothing when the answer is none (a body counts as a
    // session only with an access token, a refresh token and a lifetime).
    static std::optional<AuthSession> fromJson(const models::Json& json, std::int64_t now);
};

enum class AuthChangeEvent { initialSession, signedIn, signedOut, tokenRefreshed, userUpdated };

// One item of the authentication-state stream: an event with its session (if any), or an error notice.
struct AuthState {
    std::optional<AuthChangeEvent> event;
    std::optional<AuthSession> session;
    std::optional<AuthError> error;

    bool isErrorNotice() const { return error.has_value(); }
};

// The authentication-state stream. A new listener hears the latest item first, then every following one.
class AuthStateStream : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const std::optional<AuthState>& latest() const { return _latest; }

    // Calls `listener` with the latest item at once, then with each new one while `context` lives.
    QMetaObject::Connection listen(QObject* context, std::function<void(const AuthState&)> listener)
    {
        if (_latest) {
            listener(*_latest);
        }
        return connect(this, &AuthStateStream::announced, context,
                       [listener](const AuthState& state) { listener(state); });
    }

    void announce(AuthState state)
    {
        _latest = std::move(state);
        const AuthState copy = *_latest;
        Q_EMIT announced(copy);
    }

Q_SIGNALS:
    void announced(const AuthState& state);

private:
    std::optional<AuthState> _latest;
};

// The Auth side of the backend client as the account operations use it; tests put a scripted one in its
// place.
class AccountOperations {
public:
    virtual ~AccountOperations() = default;
    // An e-mail one-time code; an address without an account is refused, never registered.
    virtual QCoro::Task<> requestEmailCode(QString email) = 0;
    // The session (stored and announced), or nothing when the answer carries none.
    virtual QCoro::Task<std::optional<AuthSession>> verifyEmailCode(QString email, QString code) = 0;
    virtual QCoro::Task<std::optional<AuthSession>> signInWithPassword(QString email, QString password) = 0;
    // True when the browser opened on the provider's sign-in page.
    virtual QCoro::Task<bool> signInWithProvider(QString provider, QString scopes,
                                                 std::vector<std::pair<QString, QString>> queryParameters) = 0;
    // This installation only; dropped and announced at once, the service's failure raised afterwards.
    virtual QCoro::Task<> signOut() = 0;
};
