#include "host/credentials/keychain_preference_store.h"

#include "base/async.h"
#include "base/log.h"

#include <qt6keychain/keychain.h>

struct KeychainPreferenceStore::JobResult {
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
};

struct KeychainPreferenceStore::State {
    QString service;
    std::chrono::milliseconds jobLimit;
    bool available = true;
    std::map<QString, QString> memory;
    std::shared_ptr<async::Completion<bool>> last;
};

KeychainPreferenceStore::KeychainPreferenceStore(QString service, std::chrono::milliseconds jobLimit)
    : _state(std::make_shared<State>())
{
    _state->service = std::move(service);
    _state->jobLimit = jobLimit;
}

bool KeychainPreferenceStore::isAvailable() const
{
    return _state->available;
}

KeychainPreferenceStore::~KeychainPreferenceStore() = default;

QCoro::Task<std::optional<QString>> KeychainPreferenceStore::read(QString key)
{
    return _perform(_state, Kind::Read, std::move(key), {});
}

QCoro::Task<> KeychainPreferenceStore::write(QString key, QString value)
{
    auto performing = _perform(_state, Kind::Write, std::move(key), std::move(value));
    co_await std::move(performing);
}

QCoro::Task<> KeychainPreferenceStore::remove(QString key)
{
    auto performing = _perform(_state, Kind::Remove, std::move(key), {});
    co_await std::move(performing);
}

// One job of the credential store, bounded in time. A job that hangs blocks the credential store's own
// queue; its late end is dropped.
QCoro::Task<KeychainPreferenceStore::JobResult>
KeychainPreferenceStore::_run(QString service, std::chrono::milliseconds limit, Kind kind, QString key, QString value)
{
    QKeychain::Job* job = nullptr;
    switch (kind) {
    case Kind::Read:
        job = new QKeychain::ReadPasswordJob(service);
        break;
    case Kind::Write: {
        auto* writing = new QKeychain::WritePasswordJob(service);
        writing->setTextData(value);
        job = writing;
        break;
    }
    case Kind::Remove:
        job = new QKeychain::DeletePasswordJob(service);
        break;
    }
    job->setKey(key);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    auto finished = std::make_shared<async::Completion<JobResult>>();
    QObject::connect(job, &QKeychain::Job::finished, [finished, kind](QKeychain::Job* done) {
        JobResult result{done->error(), {}};
        if (kind == Kind::Read && result.error == QKeychain::NoError) {
            result.text = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
        }
        finished->setValue(result);
    });
    job->start();
    if (!finished->isDone()) {
        finished->expireAfter(limit);
        co_await *finished;
    }
    co_return finished->isDone() ? finished->take() : JobResult{};
}

QCoro::Task<std::optional<QString>> KeychainPreferenceStore::_perform(std::shared_ptr<State> state, Kind kind,
                                                                      QString key, QString value)
{
    // Wait for the operation asked for before this one.
    auto mine = std::make_shared<async::Completion<bool>>();
    auto previous = std::exchange(state->last, mine);
    if (previous && !previous->isDone()) {
        co_await *previous;
    }
    std::optional<QString> result;
    try {
        if (state->available) {
            auto running = _run(state->service, state->jobLimit, kind, key, value);
            const JobResult job = co_await std::move(running);
            if (job.error == QKeychain::NoError) {
                if (kind == Kind::Read) {
                    result = job.text;
                }
            } else if (job.error != QKeychain::EntryNotFound) {
                // Unavailable (no session bus, a locked keyring, a refusal): memory only from now on.
                qCWarning(hostLog) << "the credential store cannot be used (error" << static_cast<int>(job.error)
                                   << "), the session stays in memory";
                state->available = false;
            }
        }
        if (!state->available) {
            switch (kind) {
            case Kind::Read: {
                const auto it = state->memory.find(key);
                result = it == state->memory.end() ? std::nullopt : std::optional<QString>(it->second);
                break;
            }
            case Kind::Write:
                state->memory[key] = value;
                break;
            case Kind::Remove:
                state->memory.erase(key);
                break;
            }
        }
    } catch (...) {
        // Passed on to the caller, who decides; the next job must not wait for this one.
        qCWarning(hostLog) << "a credential-store job failed";
        mine->setValue(true);
        throw;
    }
    mine->setValue(true);
    co_return result;
}
