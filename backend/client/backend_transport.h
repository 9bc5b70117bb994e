#pragma once

#include "backend/auth_session.h"
#include "backend/client/http_client.h"
#include "model/json_text.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

// One request to the backend project and its answer: the headers every request carries (the publishable key,
// the bearer, the client and API version), a time limit, no automatic redirects and no retries of refusals. Whoever
// awaits a request re-checks its own liveness afterwards; the transport touches nothing of itself then.
class BackendTransport {
public:
    struct Answer {
        bool transportFailed = false;
        QString transportError;
        int status = 0;
        QString reason;
        QByteArray body;
        // Where a redirect answer sends the client (requests never follow redirects themselves).
        QUrl location;
        bool versionHeader = false;

        bool isSuccess() const { return !transportFailed && status / 100 == 2; }
        // The body as JSON, or nothing when it is none.
        std::optional<models::Json> json() const;
    };

    BackendTransport(QUrl projectUrl, QString publishableKey, std::chrono::milliseconds requestTimeout);

    // `accessToken` empty: the publishable key is the bearer.
    QCoro::Task<Answer> send(QByteArray method, QString path, std::optional<models::Json> body,
                             QString accessToken = {});
    // A GET of an address of the project itself (`url` must lie under the project's address).
    QCoro::Task<Answer> get(QUrl url);

    const QUrl& projectUrl() const { return _projectUrl; }
    // Requests sent and not yet answered (or timed out).
    int requestsInFlight() const;

    // The error of an Auth answer, read as the official clients read it.
    static AuthError authErrorOf(const Answer& answer);
    // Worth trying again later: no answer, a failure of the service itself, or too many refreshes of the same
    // session at once (409). Anything else is a refusal.
    static bool isRetryable(const Answer& answer);

private:
    QUrl _projectUrl;
    QString _publishableKey;
    std::chrono::milliseconds _requestTimeout;
    HttpClient _http;
};

// The bytes as JSON, or nothing when they are none.
std::optional<models::Json> jsonOf(const QByteArray& bytes);
// The text under `key` of a JSON object, or nothing.
std::optional<QString> jsonString(const models::Json& json, const char* key);
