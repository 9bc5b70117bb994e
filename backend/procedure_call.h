#pragma once

#include "base/socket_error.h"
#include "model/text/json_text.h"

#include <QCoroTask>

#include <optional>
#include <stdexcept>
#include <string>

// A remote procedure the backend refused. Callers read `code` and `message`.
class ProcedureError : public std::runtime_error {
public:
    ProcedureError(std::string code, std::string message, std::optional<std::string> details = std::nullopt,
                   std::optional<std::string> hint = std::nullopt)
        : std::runtime_error(message)
        , code(std::move(code))
        , message(std::move(message))
        , details(std::move(details))
        , hint(std::move(hint))
    {
    }

    std::string code;
    std::string message;
    std::optional<std::string> details;
    std::optional<std::string> hint;
};

// What a refusal means for the program: its code is read first, then its message.
enum class RefusalKind {
    // 42501: the code is wrong, expired or another account's (a claim); the session is no longer valid for this
    // connector (a publish).
    notPermitted,
    // PGRST202 or 42883: the procedure does not exist on the backend yet.
    procedureMissing,
    // Another computer already publishes game data for the same call.
    anotherRoomBridge,
    other,
};

inline RefusalKind refusalKind(const ProcedureError& refusal)
{
    if (refusal.code == "PGRST202" || refusal.code == "42883") {
        return RefusalKind::procedureMissing;
    }
    if (refusal.code == "42501") {
        return RefusalKind::notPermitted;
    }
    if (refusal.message.find("another room bridge is active") != std::string::npos) {
        return RefusalKind::anotherRoomBridge;
    }
    return RefusalKind::other;
}

// The backend could not be reached at all; never a refusal by the backend itself.
class TransportError : public SocketError {
public:
    using SocketError::SocketError;
};

// Whether a request may go out a second time, on a new connection, when the kept connection it went out on died
// before any byte of its answer came (a server closing an idle connection just as the request went out looks
// like that). Only requests whose second copy changes nothing may: reading ones, and publishes, which carry their
// sequence number. A claim, an end of session, a sign-in, a refresh (refresh tokens are used once) or a sign-out
// never.
enum class Resend { never, whenUnanswered };

// Calls one remote procedure of the backend's database with named arguments and returns its JSON
// answer (null for a procedure without result). Raises ProcedureError when the backend refuses and
// TransportError when it cannot be reached. One request per call, sent again only as `resend` allows.
class RemoteProcedureCall {
public:
    virtual ~RemoteProcedureCall() = default;
    virtual QCoro::Task<models::Json> callProcedure(std::string name, models::Json arguments, Resend resend) = 0;
};
