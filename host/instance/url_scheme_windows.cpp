// Windows: the scheme is a key of the user's classes (HKEY_CURRENT_USER\Software\Classes\jp.pelto.vududed), with an
// empty "URL Protocol" value that marks it as a scheme, the program's icon, and the command that starts the program
// with the address: "C:\...\pelto_vududed.exe" "%1". Written for this user only, so that no administrator rights
// are needed and no other user's redirects come here. The installer writes the same keys in the same form.

#include "host/instance/url_scheme.h"

#include "base/log.h"

#include <QDir>

#include <windows.h>

namespace urlscheme {
namespace {

// The command of the scheme's open verb for `program`, as the installer writes it too.
QString commandFor(const QString& program)
{
    return QStringLiteral("\"%1\" \"%2\"").arg(QDir::toNativeSeparators(program), QStringLiteral("%1"));
}

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

// A text value of a key under HKEY_CURRENT_USER (`name` empty: the key's default value); nothing when the key or
// the value is missing or not text.
std::optional<QString> readText(const QString& key, const QString& name)
{
    DWORD size = 0;
    const std::wstring path = wide(key);
    const std::wstring value = wide(name);
    if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.isEmpty() ? nullptr : value.c_str(), RRF_RT_REG_SZ,
                       nullptr, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name.isEmpty() ? nullptr : value.c_str(), RRF_RT_REG_SZ,
                       nullptr, text.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return QString::fromWCharArray(text.c_str());
}

// Creates `key` under HKEY_CURRENT_USER as needed and sets one text value in it.
bool writeText(const QString& key, const QString& name, const QString& text)
{
    HKEY handle = nullptr;
    const std::wstring path = wide(key);
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_SET_VALUE, nullptr, &handle, nullptr);
    if (status == ERROR_SUCCESS) {
        const std::wstring value = wide(name);
        const std::wstring data = wide(text);
        status = ::RegSetValueExW(handle, name.isEmpty() ? nullptr : value.c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(data.c_str()),
                                  static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(handle);
    }
    if (status != ERROR_SUCCESS) {
        qCWarning(hostLog) << "the sign-in scheme's key" << key << "cannot be written, error" << status;
        return false;
    }
    return true;
}

// The program a command starts: its first word, or the text between its first pair of quotes.
QString programOf(const QString& command)
{
    const QString trimmed = command.trimmed();
    if (trimmed.startsWith(QLatin1Char('"'))) {
        const qsizetype end = trimmed.indexOf(QLatin1Char('"'), 1);
        return end < 0 ? trimmed.mid(1) : trimmed.mid(1, end - 1);
    }
    return trimmed.section(QLatin1Char(' '), 0, 0);
}

} // namespace

std::optional<QString> registeredProgram(const QString& classesKey)
{
    const auto command =
        readText(classesKey + QLatin1Char('\\') + kScheme + QStringLiteral("\\shell\\open\\command"), {});
    if (!command || command->trimmed().isEmpty()) {
        return std::nullopt;
    }
    return programOf(*command);
}

Outcome ensureRegistered(const QString& program, const QString& classesKey)
{
    const QString root = classesKey + QLatin1Char('\\') + kScheme;
    const QString command = commandFor(program);
    const auto current = readText(root + QStringLiteral("\\shell\\open\\command"), {});
    // Paths on Windows are the same whatever their letters' case.
    if (current && current->compare(command, Qt::CaseInsensitive) == 0 &&
        readText(root, QStringLiteral("URL Protocol"))) {
        return Outcome::unchanged;
    }
    const bool written = writeText(root, {}, QStringLiteral("URL:PELTO VARAREV sign-in")) &&
                         writeText(root, QStringLiteral("URL Protocol"), QString()) &&
                         writeText(root + QStringLiteral("\\DefaultIcon"), {},
                                   QStringLiteral("\"%1\",0").arg(QDir::toNativeSeparators(program))) &&
                         writeText(root + QStringLiteral("\\shell\\open\\command"), {}, command);
    if (!written) {
        return Outcome::failed;
    }
    qCInfo(hostLog) << (current ? "the sign-in scheme started another copy of the program; it now starts this one"
                                : "the sign-in scheme was not registered; it now starts this program");
    return Outcome::registered;
}

} // namespace urlscheme
