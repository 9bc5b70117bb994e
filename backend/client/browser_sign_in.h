#pragma once

#include "backend/platform_services.h"

#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// The program's part of a browser sign-in with PKCE: the verifier and its S256 challenge, the provider
// sign-in address, and the reading of the redirect that comes back through the program's own scheme. The
// verifier waits in the preference store, so a sign-in survives until the browser returns.
class BrowserSignIn {
public:
    static inline const QString kVerifierKey = QStringLiteral("pelto.auth.code-verifier");
    // A browser sign-in that has not come back within this time is given up.
    static constexpr auto kPendingLifetime = std::chrono::minutes(10);
    // Longer redirect addresses are not ours.
    static constexpr qsizetype kMaxRedirectLength = 8192;

    // What a redirect carries: the authorisation code, or the error the service sent back instead.
    struct Redirect {
        std::optional<QString> code;
        std::optional<QString> error;
        std::optional<QString> errorCode;
        std::optional<QString> errorDescription;
    };

    BrowserSignIn(QUrl projectUrl, QString redirectUrl, PreferenceStore* preferences);

    // A new verifier, kept in the preference store (replacing any earlier one), and the challenge to send.
    // Nothing when there is no preference store. May take a while; the caller re-checks its liveness.
    QCoro::Task<std::optional<QString>> begin() const;
    // The Auth service's sign-in address for the provider.
    QUrl authorizeUrl(const QString& provider, const QString& scopes,
                      const std::vector<std::pair<QString, QString>>& queryParameters, const QString& challenge) const;
    // The redirect's code or error, or nothing when the address is not the end of a browser sign-in.
    std::optional<Redirect> readRedirect(const QUrl& url) const;
    // Takes the stored verifier out of the store (it is used once), or nothing when none is pending or it
    // is older than kPendingLifetime.
    QCoro::Task<std::optional<QString>> takeVerifier() const;

    static QString challengeOf(const QString& verifier);

private:
    QUrl _projectUrl;
    QString _redirectUrl;
    PreferenceStore* _preferences;
};
