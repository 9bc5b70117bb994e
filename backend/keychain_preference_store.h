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
    bool isAvailable() const { return _available; }

private:
    struct JobResult;
    enum class Kind { Read, Write, Remove };
    QCoro::Task<JobResult> run(Kind kind, QString key, QString value);
    QCoro::Task<std::optional<QString>> perform(Kind kind, QString key, QString value);

    QString _service;
    std::chrono::milliseconds _jobLimit;
    bool _available = true;
    std::map<QString, QString> _memory;
    std::shared_ptr<async::Completion<bool>> _last;
};
