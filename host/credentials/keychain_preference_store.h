#pragma once

#include "backend/platform_services.h"

#include <chrono>
#include <map>
#include <memory>

namespace async {
template<typename T>
class Completion;
}

// The preference store kept in the operating system's credential store (Keychain, Credential Manager,
// Secret Service), so that the session and the sign-in verifier are never on disk in the clear. When the
// credential store cannot be used, the values live in memory for the rest of the run; nothing is written
// anywhere else. Operations run one after another, in the order they were asked for.
class KeychainPreferenceStore : public PreferenceStore {
public:
    explicit KeychainPreferenceStore(QString service, std::chrono::milliseconds jobLimit = std::chrono::seconds(10));
    ~KeychainPreferenceStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // False once the credential store has failed; from then on values are kept in memory only.
    bool isAvailable() const;

private:
    struct JobResult;
    // What the operations share. Held by every running operation too: a job may take seconds, and the
    // store may be gone when it ends.
    struct State;
    enum class Kind { Read, Write, Remove };
    static QCoro::Task<JobResult> _run(QString service, std::chrono::milliseconds limit, Kind kind, QString key,
                                       QString value);
    static QCoro::Task<std::optional<QString>> _perform(std::shared_ptr<State> state, Kind kind, QString key,
                                                        QString value);

    std::shared_ptr<State> _state;
};
