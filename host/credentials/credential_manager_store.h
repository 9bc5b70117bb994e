#pragma once

#include "backend/platform_services.h"

#include <map>

// The preference store in the Windows Credential Manager: each value is a generic credential of this user on this
// computer (not carried to other computers with a roaming profile), named "<service>/<key>", its text as UTF-8. The
// Credential Manager holds at most 2,560 bytes in one credential: a longer value (a session with its tokens) is
// kept in parts, "<service>/<key>" and then "<service>/<key>#2", "#3"..., read back until a part is missing.
//
// The contract is KeychainPreferenceStore's: values are never written anywhere in the clear; when the Credential
// Manager cannot be used (a session without one, a refusal) every value lives in memory for the rest of the run,
// and the next start asks to sign in again; every failure leaves a line in the log, never the value. The system's
// calls return at once, so operations end in the order they were asked for, one at a time.
class CredentialManagerStore : public PreferenceStore {
public:
    // The most a credential may hold (CRED_MAX_CREDENTIAL_BLOB_SIZE).
    static constexpr qsizetype kPartBytes = 5 * 512;

    explicit CredentialManagerStore(QString service);

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    // False once the Credential Manager has failed; from then on values are kept in memory only.
    bool isAvailable() const { return _available; }

    // The credential's name of part `part` (1 for the first) of `key`.
    QString targetName(const QString& key, int part) const;

private:
    std::optional<QString> _read(const QString& key);
    void _write(const QString& key, const QString& value);
    void _remove(const QString& key);
    // Deletes the parts of `key` from `part` on; false when the Credential Manager failed.
    bool _removeFrom(const QString& key, int part);
    void _fail(const char* call, unsigned long error);

    QString _service;
    bool _available = true;
    std::map<QString, QString> _memory;
};
