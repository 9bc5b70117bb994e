#pragma once

#include "backend/procedure_call.h"
#include "base/async.h"

#include <QObject>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A remote-procedure call that answers from a script instead of a backend: for the bridge harness and
// the tests of everything above the backend client.
class ScriptedProcedureCall : public QObject, public RemoteProcedureCall {
    Q_OBJECT

public:
    struct Script {
        enum class Kind { Answer, Refuse, Fail, Hang };
        Kind kind = Kind::Answer;
        models::Json answer = true;
        std::string code;
        std::string message;
    };

    // accept | false | error:CODE[:MESSAGE] | fail | hang; nothing for anything else.
    static std::optional<Script> parseMode(std::string_view mode);

    struct Call {
        std::string procedure;
        models::Json arguments;
        Resend resend = Resend::never;
    };

    explicit ScriptedProcedureCall(QObject* parent = nullptr);
    ~ScriptedProcedureCall() override;

    void setScript(Script script) { _script = std::move(script); }
    // A script for one procedure only; the others keep the general one.
    void setScriptFor(const std::string& procedure, Script script) { _scripts[procedure] = std::move(script); }
    void answerWith(models::Json answer) { _script = Script{Script::Kind::Answer, std::move(answer), {}, {}}; }
    void refuseWith(std::string code, std::string message)
    {
        _script = Script{Script::Kind::Refuse, {}, code, message};
    }
    void failWithTransportError() { _script = Script{Script::Kind::Fail, {}, {}, {}}; }
    void hang() { _script = Script{Script::Kind::Hang, {}, {}, {}}; }

    const std::vector<Call>& calls() const { return _calls; }
    // Calls made while hanging that have not been answered yet, oldest first.
    std::size_t waitingCount() const { return _waiting.size(); }
    // Answers the oldest waiting call late.
    void answerOldestWaiting(models::Json answer);
    // Fails the oldest waiting call late, as an unreachable backend does.
    void failOldestWaiting();

    QCoro::Task<models::Json> callProcedure(std::string name, models::Json arguments, Resend resend) override;

Q_SIGNALS:
    // A call began; the arguments are exactly what was passed, as compact JSON text. (Text, not the JSON value: on
    // Windows Qt's meta-type of a JSON value fails to compile, as Qt's QDebug output of the system's MSG makes the
    // value's templated conversion look at an incomplete type.)
    void called(const std::string& procedure, const std::string& arguments);
    // A call was refused, failed, or answered anything but true (what a publish that is not accepted gets).
    void notAccepted(const std::string& procedure, const std::string& outcome);

private:
    Script _script;
    std::map<std::string, Script> _scripts;
    std::vector<Call> _calls;
    std::deque<std::shared_ptr<async::Completion<models::Json>>> _waiting;
};
