#include "backend/client/backend_transport.h"

#include "model/field_readers.h"

using models::Json;

std::optional<Json> BackendTransport::Answer::json() const
{
    return jsonOf(body);
}

BackendTransport::BackendTransport(QUrl projectUrl, QString publishableKey, CurlHttpClient::Limits limits)
    : _projectUrl(std::move(projectUrl))
    , _publishableKey(std::move(publishableKey))
    , _limits(limits)
{
}

int BackendTransport::requestsInFlight() const
{
    return _http.requestsInFlight();
}

QCoro::Task<BackendTransport::Answer> BackendTransport::get(QUrl url)
{
    const QString base = _projectUrl.toString(QUrl::StripTrailingSlash);
    const QString full = url.toString(QUrl::FullyEncoded);
    if (!full.startsWith(base + QLatin1Char('/'))) {
        Answer refused;
        refused.transportFailed = true;
        refused.transportError = QStringLiteral("Not an address of the backend project.");
        co_return refused;
    }
    auto sending = send("GET", full.mid(base.size()), std::nullopt, Resend::whenUnanswered);
    co_return co_await std::move(sending);
}

QCoro::Task<BackendTransport::Answer> BackendTransport::send(QByteArray method, QString path, std::optional<Json> body,
                                                             Resend resend, QString accessToken)
{
    const QString base = _projectUrl.toString(QUrl::StripTrailingSlash);
    const QUrl url(base + path, QUrl::StrictMode);
    const QByteArray key = _publishableKey.toUtf8();
    CurlHttpClient::Headers headers{
        {"apikey", key},
        {"Authorization", "Bearer " + (accessToken.isEmpty() ? key : accessToken.toUtf8())},
        {"X-Client-Info",
         "pelto-vududed/" + QByteArray(models::kConnectorVersion.data(), qsizetype(models::kConnectorVersion.size()))},
        {"Accept", "application/json"},
    };
    if (path.startsWith(QLatin1String("/auth/"))) {
        headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
    }
    QByteArray payload;
    if (body) {
        headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
        payload = QByteArray::fromStdString(models::compactJson(*body));
    }
    const CurlHttpClient::Delivery delivery =
        resend == Resend::whenUnanswered ? CurlHttpClient::Delivery::repeatable : CurlHttpClient::Delivery::once;
    auto sending = _http.send(std::move(method), url, std::move(headers), std::move(payload), delivery, _limits);
    const CurlHttpClient::Response response = co_await std::move(sending);
    // From here on only the response: the transport may be gone.
    Answer answer;
    if (response.failed) {
        answer.transportFailed = true;
        answer.transportError = response.error;
        co_return answer;
    }
    answer.status = response.status;
    answer.reason = QString::fromUtf8(response.reason);
    answer.body = response.body;
    if (const auto location = response.header("Location")) {
        answer.location = url.resolved(QUrl(QString::fromUtf8(*location)));
    }
    answer.versionHeader = response.header("X-Supabase-Api-Version").has_value();
    co_return answer;
}

// The message from msg, message, error_description or error; the code from `code` in the 2024-01-01 shape,
// else from error_code.
AuthError BackendTransport::authErrorOf(const Answer& answer)
{
    if (answer.transportFailed) {
        return AuthError(answer.transportError.toStdString());
    }
    const auto json = answer.json();
    std::optional<QString> message;
    for (const char* key : {"msg", "message", "error_description", "error"}) {
        if (!message && json) {
            message = jsonString(*json, key);
        }
    }
    std::optional<QString> code;
    if (json && answer.versionHeader) {
        code = jsonString(*json, "code");
    }
    if (!code && json) {
        code = jsonString(*json, "error_code");
    }
    const QString text = message.value_or(answer.body.isEmpty() ? answer.reason : QString::fromUtf8(answer.body));
    return AuthError(text.toStdString(), std::to_string(answer.status),
                     code ? std::optional<std::string>(code->toStdString()) : std::nullopt);
}

bool BackendTransport::isRetryable(const Answer& answer)
{
    return answer.transportFailed || answer.status / 100 == 5 || answer.status == 409;
}
