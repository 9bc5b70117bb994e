/*
 * Stands in for a remote backend: each call is recorded, announced by signal, and then ends as a
 * script says. An answer or an error comes without suspending, while a hanging call parks a
 * completion in a queue. Parked calls are settled later, oldest first, by the late answer or
 * failure methods, or all at once with a transport error on destruction.
 */
#include "tools/bridge_harness/scripted_procedure_call.h"

ScriptedProcedureCall::ScriptedProcedureCall(QObject* parent)
    : QObject(parent)
{
}

ScriptedProcedureCall::~ScriptedProcedureCall()
{
    // Calls still waiting end with a transport failure, so that no coroutine waits for ever.
    for (const auto& waiting : _waiting) {
        waiting->setError(std::make_exception_ptr(TransportError("The scripted backend went away.")));
    }
}

std::optional<ScriptedProcedureCall::Script> ScriptedProcedureCall::parseMode(std::string_view mode)
{
    using Kind = Script::Kind;
    if (mode == "accept") {
        return Script{Kind::Answer, true, {}, {}};
    }
    if (mode == "false") {
        return Script{Kind::Answer, false, {}, {}};
    }
    if (mode == "fail") {
        return Script{Kind::Fail, {}, {}, {}};
    }
    if (mode == "hang") {
        return Script{Kind::Hang, {}, {}, {}};
    }
    if (mode.starts_with("error:")) {
        const std::string_view rest = mode.substr(6);
        // The first colon after the prefix ends the code, so "error:X:a:b" gives code "X" and
        // message "a:b". "error:X:" keeps an empty message, and "error::a" has no code and is
        // rejected.
        const std::size_t colon = rest.find(':');
        const std::string_view code = rest.substr(0, colon);
        if (code.empty()) {
            return std::nullopt;
        }
        const std::string message =
            colon == std::string_view::npos ? "Refused by the scripted backend." : std::string(rest.substr(colon + 1));
        return Script{Kind::Refuse, {}, std::string(code), message};
    }
    return std::nullopt;
}

void ScriptedProcedureCall::answerOldestWaiting(models::Json answer)
{
    if (_waiting.empty()) {
        return;
    }
    auto oldest = _waiting.front();
    // Leaves the queue before it is completed, so code that runs on completion finds
    // waitingCount() already lowered and cannot settle this call twice.
    _waiting.pop_front();
    oldest->setValue(std::move(answer));
}

void ScriptedProcedureCall::failOldestWaiting()
{
    if (_waiting.empty()) {
        return;
    }
    auto oldest = _waiting.front();
    _waiting.pop_front();
    oldest->setError(std::make_exception_ptr(TransportError("Connection refused")));
}

QCoro::Task<models::Json> ScriptedProcedureCall::callProcedure(std::string name, models::Json arguments, Resend resend)
{
    _calls.push_back(Call{name, arguments, resend});
    Q_EMIT called(name, models::compactJson(arguments));
    // Looked up after called() is emitted, so a directly connected slot can still change the
    // script for this very call.
    const auto own = _scripts.find(name);
    const Script script = own != _scripts.end() ? own->second : _script;
    switch (script.kind) {
    case Script::Kind::Answer:
        // A publish answered with anything but true is reported, yet the caller still receives
        // that answer as an ordinary result.
        if (name.starts_with("publish_") && script.answer != models::Json(true)) {
            Q_EMIT notAccepted(name, "answered " + models::compactJson(script.answer) + ": not accepted");
        }
        co_return script.answer;
    case Script::Kind::Refuse:
        Q_EMIT notAccepted(name, "refused: " + script.code + " " + script.message);
        throw ProcedureError(script.code, script.message, std::string("Bad Request"));
    case Script::Kind::Fail:
        Q_EMIT notAccepted(name, "not reached: the backend cannot be reached");
        throw TransportError("Connection refused");
    case Script::Kind::Hang:
        Q_EMIT notAccepted(name, "no answer: the backend does not answer");
        break;
    }
    // Shared between the queue and this coroutine, so the result outlives the queue's reference.
    auto waiting = std::make_shared<async::Completion<models::Json>>();
    _waiting.push_back(waiting);
    co_await *waiting;
    // Only the completion is touched from here on: this object may be gone.
    co_return waiting->take();
}
