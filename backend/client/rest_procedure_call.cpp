#include "backend/client/rest_procedure_call.h"

#include "backend/client/session_keeper.h"

#include <QPointer>

#include <stdexcept>

using models::Json;

RestProcedureCall::RestProcedureCall(BackendTransport& transport, SessionKeeper& sessions)
    : _transport(transport)
    , _sessions(sessions)
{
}

QCoro::Task<Json> RestProcedureCall::callProcedure(std::string name, Json arguments, Resend resend)
{
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
        throw std::invalid_argument("not a procedure name: " + name);
    }
    // The keeper lives exactly as long as the client this call belongs to.
    const QPointer<SessionKeeper> keeper(&_sessions);
    BackendTransport& transport = _transport;
    // Every call carries the account's credentials; a token about to expire is renewed first.
    if (keeper->session() && keeper->session()->expiresAt - SessionKeeper::now() < 10) {
        auto refreshing = keeper->refresh();
        co_await std::move(refreshing);
        if (!keeper) {
            throw TransportError("The backend client has gone.");
        }
    }
    const QString token = keeper->session() ? keeper->session()->accessToken : QString();
    auto sending = transport.send("POST", QStringLiteral("/rest/v1/rpc/") + QString::fromStdString(name),
                                  std::move(arguments), resend, token);
    const BackendTransport::Answer answer = co_await std::move(sending);
    if (answer.transportFailed) {
        throw TransportError(answer.transportError.toStdString());
    }
    if (!answer.isSuccess()) {
        throw refusalOf(answer);
    }
    if (answer.status == 204 || answer.body.isEmpty()) {
        co_return Json(nullptr);
    }
    co_return models::decodeJson(
        std::string_view(answer.body.constData(), static_cast<std::size_t>(answer.body.size())));
}

// The code and message of the answer; without them (a proxy's page) the status and the raw body. The
// reason phrase stands in for missing details.
ProcedureError RestProcedureCall::refusalOf(const BackendTransport::Answer& answer)
{
    const auto json = answer.json();
    const bool object = json && json->is_object();
    const auto member = [&](const char* key) { return object ? jsonString(*json, key) : std::nullopt; };
    const auto hint = member("hint");
    return ProcedureError(member("code").value_or(QString::number(answer.status)).toStdString(),
                          member("message").value_or(QString::fromUtf8(answer.body)).toStdString(),
                          member("details").value_or(answer.reason).toStdString(),
                          hint ? std::optional<std::string>(hint->toStdString()) : std::nullopt);
}
