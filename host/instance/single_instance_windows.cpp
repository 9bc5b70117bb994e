// The single-instance socket on Windows: a named pipe. Pipes have no folder to keep others out, and their names are
// one namespace for every user of the computer: the name carries the user's security identifier (and the logon
// session, so that a second session of the same user runs its own window), QLocalServer's UserAccessOption lets
// only this user open the pipe, and a start checks who runs the server before it hands over anything, since
// another user may have made a pipe of that name first.

#include "host/instance/single_instance.h"

#include "base/log.h"

#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>

namespace {

// The user a process runs as, as text ("S-1-5-21-..."); nothing when it cannot be read.
std::optional<QString> userOfProcess(HANDLE process)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return std::nullopt;
    }
    std::optional<QString> user;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size > 0) {
        QByteArray buffer(static_cast<qsizetype>(size), Qt::Uninitialized);
        if (::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const auto* tokenUser = reinterpret_cast<const TOKEN_USER*>(buffer.constData());
            wchar_t* text = nullptr;
            if (::ConvertSidToStringSidW(tokenUser->User.Sid, &text)) {
                user = QString::fromWCharArray(text);
                ::LocalFree(text);
            }
        }
    }
    ::CloseHandle(token);
    return user;
}

} // namespace

std::optional<QString> SingleInstance::socketFolder()
{
    return std::nullopt;
}

QString SingleInstance::defaultSocketName()
{
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    return QStringLiteral("jp.pelto.vududed-%1-%2").arg(currentUser()).arg(session);
}

QString SingleInstance::listenProblem()
{
    return QStringLiteral("the pipe for the hand-over of sign-in redirects is held by another program");
}

QString SingleInstance::currentUser()
{
    const auto user = userOfProcess(::GetCurrentProcess());
    if (!user) {
        qCWarning(hostLog) << "the user of this process cannot be read, error" << ::GetLastError();
    }
    return user.value_or(QString());
}

std::optional<QString> SingleInstance::serverUser(const QLocalSocket& socket)
{
    // QLocalSocket's descriptor on Windows is the pipe's handle.
    const auto pipe = reinterpret_cast<HANDLE>(socket.socketDescriptor());
    ULONG serverId = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &serverId)) {
        qCWarning(hostLog) << "the process behind the hand-over pipe cannot be found, error" << ::GetLastError();
        return std::nullopt;
    }
    HANDLE server = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverId);
    if (!server) {
        // Refused: a process of another user, or of higher rights.
        qCWarning(hostLog) << "the process behind the hand-over pipe cannot be looked at, error" << ::GetLastError();
        return std::nullopt;
    }
    const auto user = userOfProcess(server);
    ::CloseHandle(server);
    return user;
}
