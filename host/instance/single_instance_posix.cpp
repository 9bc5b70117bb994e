// The single-instance socket on Linux and macOS: a Unix socket in a folder that only this user may enter.

#include "host/instance/single_instance.h"

#include <QDir>
#include <QFile>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A real folder (not a link to one) of this user, which nobody else may enter.
bool isPrivateFolder(const QString& path)
{
    struct stat info {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace

std::optional<QString> SingleInstance::socketFolder()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (isPrivateFolder(runtime)) {
        return runtime;
    }
    // Made for this user only; one that exists already is used only when it passes the same test (somebody
    // else may have made it first, to listen in).
    const QString own = QDir::tempPath() + QStringLiteral("/jp.pelto.vududed-%1").arg(::geteuid());
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    if (isPrivateFolder(own)) {
        return own;
    }
    return std::nullopt;
}

QString SingleInstance::defaultSocketName()
{
    const auto folder = socketFolder();
    return folder ? *folder + QStringLiteral("/jp.pelto.vududed") : QString();
}

QString SingleInstance::listenProblem()
{
    return QStringLiteral("no private folder for the hand-over of sign-in redirects (set XDG_RUNTIME_DIR to a folder "
                          "only you may enter)");
}

QString SingleInstance::currentUser()
{
    return QString::number(::geteuid());
}

// The user of the process that listens, as the system recorded it when the server was made.
std::optional<QString> SingleInstance::serverUser(const QLocalSocket& socket)
{
    const int descriptor = static_cast<int>(socket.socketDescriptor());
    if (descriptor < 0) {
        return std::nullopt;
    }
#ifdef SO_PEERCRED
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return std::nullopt;
    }
    return QString::number(peer.uid);
#else
    uid_t user = 0;
    gid_t group = 0;
    if (::getpeereid(descriptor, &user, &group) != 0) {
        return std::nullopt;
    }
    return QString::number(user);
#endif
}
