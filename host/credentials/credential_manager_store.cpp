#include "host/credentials/credential_manager_store.h"

#include "base/log.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

namespace {

// The part of a credential that exists, or nothing; `error` is set when the Credential Manager failed (not found is
// no failure).
std::optional<QByteArray> readPart(const QString& target, unsigned long& error)
{
    error = ERROR_SUCCESS;
    const std::wstring name = target.toStdWString();
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        const DWORD status = ::GetLastError();
        if (status != ERROR_NOT_FOUND) {
            error = status;
        }
        return std::nullopt;
    }
    QByteArray bytes(reinterpret_cast<const char*>(credential->CredentialBlob),
                     static_cast<qsizetype>(credential->CredentialBlobSize));
    // The copy in the system's buffer is cleared before it goes back.
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
    ::CredFree(credential);
    return bytes;
}

} // namespace

CredentialManagerStore::CredentialManagerStore(QString service)
    : _service(std::move(service))
{
}

QString CredentialManagerStore::targetName(const QString& key, int part) const
{
    const QString first = _service + QLatin1Char('/') + key;
    return part == 1 ? first : first + QLatin1Char('#') + QString::number(part);
}

QCoro::Task<std::optional<QString>> CredentialManagerStore::read(QString key)
{
    co_return _read(key);
}

QCoro::Task<> CredentialManagerStore::write(QString key, QString value)
{
    _write(key, value);
    co_return;
}

QCoro::Task<> CredentialManagerStore::remove(QString key)
{
    _remove(key);
    co_return;
}

void CredentialManagerStore::_fail(const char* call, unsigned long error)
{
    qCWarning(hostLog) << "the Credential Manager cannot be used (" << call << "error" << error
                       << "), the session stays in memory";
    _available = false;
}

std::optional<QString> CredentialManagerStore::_read(const QString& key)
{
    if (_available) {
        QByteArray bytes;
        for (int part = 1;; ++part) {
            unsigned long error = ERROR_SUCCESS;
            const auto piece = readPart(targetName(key, part), error);
            if (error != ERROR_SUCCESS) {
                _fail("CredReadW", error);
                break;
            }
            if (!piece) {
                if (part == 1) {
                    return std::nullopt;
                }
                return QString::fromUtf8(bytes);
            }
            bytes += *piece;
        }
    }
    const auto it = _memory.find(key);
    return it == _memory.end() ? std::nullopt : std::optional<QString>(it->second);
}

void CredentialManagerStore::_write(const QString& key, const QString& value)
{
    if (_available) {
        const QByteArray bytes = value.toUtf8();
        const std::wstring user = key.toStdWString();
        int part = 1;
        for (qsizetype at = 0; part == 1 || at < bytes.size(); at += kPartBytes, ++part) {
            QByteArray piece = bytes.mid(at, kPartBytes);
            const std::wstring name = targetName(key, part).toStdWString();
            CREDENTIALW credential{};
            credential.Type = CRED_TYPE_GENERIC;
            credential.TargetName = const_cast<wchar_t*>(name.c_str());
            credential.UserName = const_cast<wchar_t*>(user.c_str());
            credential.CredentialBlobSize = static_cast<DWORD>(piece.size());
            credential.CredentialBlob = reinterpret_cast<BYTE*>(piece.data());
            // This user on this computer: a roaming profile does not carry the session to other computers.
            credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
            const bool written = ::CredWriteW(&credential, 0);
            const DWORD error = written ? ERROR_SUCCESS : ::GetLastError();
            piece.fill('\0');
            if (!written) {
                _fail("CredWriteW", error);
                // No part of the value stays behind.
                _removeFrom(key, 1);
                break;
            }
        }
        // Parts of a longer value written before are dropped.
        if (_available) {
            _removeFrom(key, part);
        }
    }
    if (!_available) {
        _memory[key] = value;
    }
}

void CredentialManagerStore::_remove(const QString& key)
{
    if (_available) {
        _removeFrom(key, 1);
    }
    _memory.erase(key);
}

bool CredentialManagerStore::_removeFrom(const QString& key, int part)
{
    for (;; ++part) {
        const std::wstring name = targetName(key, part).toStdWString();
        if (!::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NOT_FOUND) {
                return true;
            }
            if (_available) {
                _fail("CredDeleteW", error);
            }
            return false;
        }
    }
}
