#include "host/single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>

#include <QCoroSignal>
#include <QTimer>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int kConnectLimitMs = 1000;
// A message is one line: "open <address>" or "raise".
constexpr qsizetype kMaxMessage = SingleInstance::kMaxUrlLength + 16;

} // namespace

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent)
    , _name(std::move(name))
{
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server.nextPendingConnection()) {
            _serve(socket);
        }
    });
}

SingleInstance::~SingleInstance() = default;

std::optional<QUrl> SingleInstance::acceptedUrl(const QString& text)
{
    if (text.isEmpty() || text.size() > kMaxUrlLength) {
        return std::nullopt;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != kScheme || url.host() != kHost || !url.userInfo().isEmpty() ||
        url.port() != -1) {
        return std::nullopt;
    }
    return url;
}

std::optional<QUrl> SingleInstance::launchUrl(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (auto url = acceptedUrl(arguments[i])) {
            return url;
        }
    }
    return std::nullopt;
}

#ifndef Q_OS_WIN
namespace {

// A real folder (not a link to one) of this user, which nobody else may enter.
bool isPrivateFolder(const QString& path)
{
    struct stat info {};
    return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

} // namespace
#endif

std::optional<QString> SingleInstance::socketFolder()
{
#ifdef Q_OS_WIN
    return std::nullopt;
#else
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
#endif
}

QString SingleInstance::defaultSocketName()
{
#ifdef Q_OS_WIN
    // Named pipes have no folder; the access option keeps other users out.
    return QStringLiteral("jp.pelto.vududed-%1").arg(qEnvironmentVariable("USERNAME"));
#else
    const auto folder = socketFolder();
    return folder ? *folder + QStringLiteral("/jp.pelto.vududed") : QString();
#endif
}

QCoro::Task<bool> SingleInstance::forwardToRunning(std::optional<QUrl> url)
{
    if (_name.isEmpty()) {
        co_return false;
    }
    QLocalSocket socket;
    socket.connectToServer(_name);
    // With no copy running the connection fails at once, inside connectToServer; only a connection still
    // being made is waited for. (A plain wait for `connected` would hold every start for the whole limit.)
    while (socket.state() == QLocalSocket::ConnectingState) {
        auto changing = qCoro(&socket, &QLocalSocket::stateChanged, std::chrono::milliseconds(kConnectLimitMs));
        if (!co_await std::move(changing)) {
            co_return false;
        }
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        co_return false;
    }
    const QByteArray message =
        url ? "open " + url->toString(QUrl::FullyEncoded).toUtf8() + "\n" : QByteArray("raise\n");
    socket.write(message);
    while (socket.bytesToWrite() > 0 && socket.state() == QLocalSocket::ConnectedState) {
        auto writing = qCoro(&socket, &QLocalSocket::bytesWritten, std::chrono::milliseconds(kConnectLimitMs));
        if (!co_await std::move(writing)) {
            break;
        }
    }
    const bool written = socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    co_return written;
}

bool SingleInstance::listen()
{
    if (_name.isEmpty()) {
        return false;
    }
    if (_server.listen(_name)) {
        return true;
    }
    // Nobody answered on the socket (forwardToRunning failed first): it is left over from a crash.
    QLocalServer::removeServer(_name);
    return _server.listen(_name);
}

void SingleInstance::_serve(QLocalSocket* socket)
{
    socket->setParent(this);
    // A client that says nothing is dropped after a moment.
    QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        while (socket->canReadLine()) {
            const QByteArray line = socket->readLine(kMaxMessage + 1).trimmed();
            if (line == "raise") {
                Q_EMIT raiseRequested();
            } else if (line.startsWith("open ")) {
                if (const auto url = acceptedUrl(QString::fromUtf8(line.mid(5)))) {
                    Q_EMIT urlReceived(*url);
                    Q_EMIT raiseRequested();
                }
            }
        }
        if (socket->bytesAvailable() > kMaxMessage) {
            socket->abort();
        }
    });
}
