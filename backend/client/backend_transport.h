#pragma once

#include "backend/auth_error.h"
#include "backend/client/curl_http_client.h"
#include "backend/json_fields.h"
#include "backend/procedure_call.h"
#include "model/text/json_text.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>

// One request to the backend project and its answer: the headers every request carries (the publishable key,
// the bearer, the client and API version), a silence limit and an overall deadline, no automatic redirects and
// no second copy of a request unless the caller allows it. Whoever awaits a request re-checks its own liveness
// afterwards; the transport touches nothing of itself then.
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

    BackendTransport(QUrl projectUrl, QString publishableKey, CurlHttpClient::Limits limits);

    // `accessToken` empty: the publishable key is the bearer.
    QCoro::Task<Answer> send(QByteArray method, QString path, std::optional<models::Json> body, Resend resend,
                             QString accessToken = {});
    // A GET of an address of the project itself (`url` must lie under the project's address).
    QCoro::Task<Answer> get(QUrl url);

    const QUrl& projectUrl() const { return _projectUrl; }
    // Requests sent and not yet answered (or timed out).
    int requestsInFlight() const;
    // A PEM file of the authorities to trust instead of the system's (a test's own server).
    void setCertificateAuthorities(QString pemFile) { _http.setCertificateAuthorities(std::move(pemFile)); }

    // The error of an Auth answer, read as the official clients read it.
    static AuthError authErrorOf(const Answer& answer);
    // Worth trying again later: no answer, a failure of the service itself, or too many refreshes of the same
    // session at once (409). Anything else is a refusal.
    static bool isRetryable(const Answer& answer);

private:
    QUrl _projectUrl;
    QString _publishableKey;
    CurlHttpClient::Limits _limits;
    CurlHttpClient _http;
};
