#include "host/instance/single_instance.h"

#include "base/log.h"

#include <QLocalSocket>

#include <QCoroSignal>
#include <QTimer>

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
    // Only a server of this very user is handed anything: on Windows another user may have made a pipe of this
    // name first, to be handed the sign-in codes.
    const auto owner = serverUser(socket);
    if (!owner || *owner != _expectedServerUser) {
        if (owner) {
            qCWarning(hostLog) << "the hand-over socket is held by a process of another user; nothing is handed to it";
        } else {
            qCWarning(hostLog) << "who holds the hand-over socket cannot be told; nothing is handed to it";
        }
        socket.abort();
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
    if (_server.listen(_name)) {
        return true;
    }
    qCWarning(hostLog) << "the hand-over socket cannot listen:" << _server.errorString();
    return false;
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
                qCInfo(hostLog) << "another start of the program asked for the window";
                Q_EMIT raiseRequested();
            } else if (line.startsWith("open ")) {
                // The address is not logged: a redirect carries a sign-in code.
                if (const auto url = acceptedUrl(QString::fromUtf8(line.mid(5)))) {
                    qCInfo(hostLog) << "another start of the program handed over a sign-in redirect";
                    Q_EMIT urlReceived(*url);
                    Q_EMIT raiseRequested();
                } else {
                    qCWarning(hostLog) << "another start handed over an address that is not the program's; dropped";
                }
            }
        }
        if (socket->bytesAvailable() > kMaxMessage) {
            socket->abort();
        }
    });
}
