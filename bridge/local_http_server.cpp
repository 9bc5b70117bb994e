#include "bridge/local_http_server.h"

#include "backend/procedure_call.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

#include <sys/socket.h>

namespace {

constexpr qint64 kReadSlice = 16 * 1024;
// What an answered connection still swallows from a peer that keeps sending.
constexpr qint64 kLingerDiscardLimit = 1024 * 1024;

const char* reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 302: return "Found";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

} // namespace

// One accepted connection: its socket, its parser and the single coroutine waiting on it. It is only ever
// deleted later on the event loop, never inside one of its own signals.
class HttpConnection : public QObject {
public:
    enum class Wake { Input, Closed, TimedOut, Cancelled };

    HttpConnection(QTcpSocket* socket, const HttpLimits& limits)
        : _socket(socket)
        , _limits(limits)
        , _idle(new QTimer(this))
        , _parser(limits.maxHeadBytes)
    {
        _socket->setParent(this);
        _idle->setSingleShot(true);
        connect(_socket, &QTcpSocket::readyRead, this, [this] { wake(Wake::Input); });
        connect(_socket, &QTcpSocket::disconnected, this, [this] { wake(Wake::Closed); });
        connect(_socket, &QTcpSocket::errorOccurred, this, [this] { wake(Wake::Closed); });
        connect(_idle, &QTimer::timeout, this, [this] { wake(Wake::TimedOut); });
    }

    struct InputAwaiter {
        HttpConnection* connection;
        bool await_ready() const
        {
            auto* c = connection;
            if (c->_cancelled) {
                c->_wake = Wake::Cancelled;
            } else if (c->_socket->bytesAvailable() > 0) {
                c->_wake = Wake::Input;
            } else if (c->_socket->state() != QAbstractSocket::ConnectedState) {
                c->_wake = Wake::Closed;
            } else {
                return false;
            }
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter)
        {
            connection->_waiter = waiter;
            connection->_idle->start(connection->_limits.inactivity);
        }
        Wake await_resume() const { return connection->_wake; }
    };

    // Waits until bytes can be read, the peer closes, the inactivity limit runs out or the server cuts us.
    InputAwaiter input() { return InputAwaiter{this}; }

    QCoro::Task<std::optional<HttpRequestHead>> readHead()
    {
        for (;;) {
            if (_offset < _pending.size()) {
                std::size_t consumed = 0;
                const auto result = _parser.feedHead(unread(), consumed);
                _offset += consumed;
                if (result == HttpRequestParser::Result::Done) {
                    _head = _parser.head();
                    // An explicit copy: g++ 12 moves from a member named in co_return.
                    std::optional<HttpRequestHead> head(_head);
                    co_return head;
                }
                if (result == HttpRequestParser::Result::Failed) {
                    co_return std::nullopt;
                }
            }
            if (co_await input() != Wake::Input) {
                co_return std::nullopt;
            }
            readSlice(kReadSlice);
        }
    }

    QCoro::Task<std::optional<std::string>> readBodyChunk()
    {
        if (_cancelled) {
            throw HttpConnectionClosed();
        }
        if (_parser.bodyDone()) {
            co_return std::nullopt;
        }
        if (!_continueSent && _bodyWireBytes == 0 && _offset == _pending.size()) {
            const auto expect = _head.field("expect");
            if (expect && equalsIgnoringCase(*expect, "100-continue")) {
                _continueSent = true;
                _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                _socket->flush();
            }
        }
        for (;;) {
            if (_offset < _pending.size()) {
                std::string chunk;
                std::size_t consumed = 0;
                const auto result = _parser.feedBody(unread(), consumed, chunk);
                _offset += consumed;
                _bodyWireBytes += consumed;
                if (_bodyWireBytes > _limits.maxBodyWireBytes) {
                    throw HttpBodyTooLarge();
                }
                if (result == HttpRequestParser::Result::Failed) {
                    throw HttpBodyError(_parser.errorText());
                }
                if (!chunk.empty()) {
                    co_return chunk;
                }
                if (result == HttpRequestParser::Result::Done) {
                    co_return std::nullopt;
                }
            } else if (_parser.bodyDone()) {
                co_return std::nullopt;
            }
            switch (co_await input()) {
            case Wake::Input:
                break;
            case Wake::TimedOut:
                throw HttpInactivity();
            case Wake::Closed:
            case Wake::Cancelled:
                throw HttpConnectionClosed();
            }
            // Never read far beyond what this connection may read at all.
            const qint64 allowance = static_cast<qint64>(_limits.maxBodyWireBytes - _bodyWireBytes) + 1;
            readSlice(std::min(kReadSlice, allowance));
        }
    }

    void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body)
    {
        if (_responded || _cancelled) {
            return;
        }
        _responded = true;
        std::string out;
        out.reserve(160 + body.size());
        out += "HTTP/1.1 ";
        out += std::to_string(status);
        out += ' ';
        out += reasonPhrase(status);
        out += "\r\n";
        for (const auto& [name, value] : headers) {
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        if (status != 204 && status != 304) {
            out += "Content-Length: ";
            out += std::to_string(body.size());
            out += "\r\n";
        }
        out += "Connection: close\r\n\r\n";
        out += body;
        _socket->write(out.data(), static_cast<qint64>(out.size()));
        _socket->flush();
    }

    bool hasResponded() const { return _responded; }

    // The server cuts the connection: the waiting coroutine resumes at once and sees Cancelled.
    void cancel()
    {
        if (_cancelled) {
            return;
        }
        _cancelled = true;
        _socket->disconnect(this);
        _socket->abort();
        wake(Wake::Cancelled);
    }

    // After the handler: an answered connection closes once its answer is written; an unanswered one is
    // cut. The socket then belongs to `keeper`.
    void finish(QObject* keeper)
    {
        _idle->stop();
        _socket->disconnect(this);
        QTcpSocket* socket = std::exchange(_socket, nullptr);
        socket->setParent(keeper);
        if (!_responded || _cancelled) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(_limits.inactivity, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        const bool requestFullyRead = _parser.bodyDone() && _offset == _pending.size() && socket->bytesAvailable() == 0;
        if (requestFullyRead) {
            socket->disconnectFromHost();
            return;
        }
        // The peer may still be sending (an early answer such as "too large"). Closing now would reset the
        // connection and could destroy the answer on its way: send our end of the stream once the answer
        // is out, and swallow a bounded amount of input until the peer closes.
        auto discarded = std::make_shared<qint64>(0);
        const auto swallow = [socket, discarded] {
            *discarded += socket->skip(socket->bytesAvailable());
            if (*discarded > kLingerDiscardLimit) {
                socket->abort();
                socket->deleteLater();
            }
        };
        connect(socket, &QIODevice::readyRead, socket, swallow);
        const auto shutDownSending = [socket] {
            if (socket->bytesToWrite() == 0) {
                ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
            }
        };
        connect(socket, &QAbstractSocket::bytesWritten, socket, shutDownSending);
        socket->flush();
        shutDownSending();
        swallow();
    }

    ~HttpConnection() override
    {
        if (_socket) {
            _socket->disconnect(this);
            _socket->abort();
        }
    }

private:
    std::string_view unread() const { return std::string_view(_pending).substr(_offset); }

    void readSlice(qint64 limit)
    {
        if (_offset == _pending.size()) {
            _pending.clear();
            _offset = 0;
        }
        const qint64 available = std::min(_socket->bytesAvailable(), limit);
        if (available <= 0) {
            return;
        }
        const std::size_t start = _pending.size();
        _pending.resize(start + static_cast<std::size_t>(available));
        const qint64 read = _socket->read(_pending.data() + start, available);
        _pending.resize(start + static_cast<std::size_t>(std::max<qint64>(read, 0)));
    }

    void wake(Wake reason)
    {
        if (auto waiter = std::exchange(_waiter, {})) {
            _idle->stop();
            _wake = reason;
            waiter.resume();
        }
    }

    QTcpSocket* _socket;
    HttpLimits _limits;
    QTimer* _idle;
    HttpRequestParser _parser;
    HttpRequestHead _head;
    std::string _pending;
    std::size_t _offset = 0;
    std::size_t _bodyWireBytes = 0;
    std::coroutine_handle<> _waiter;
    Wake _wake = Wake::Input;
    bool _cancelled = false;
    bool _responded = false;
    bool _continueSent = false;
};

// ---- HttpRequest ---------------------------------------------------------------------------------

HttpRequest::HttpRequest(HttpConnection* connection, HttpRequestHead head)
    : _connection(connection)
    , _head(std::move(head))
{
}

QCoro::Task<std::optional<std::string>> HttpRequest::readBodyChunk()
{
    return _connection->readBodyChunk();
}

void HttpRequest::respond(int status, std::string_view contentType, std::string_view body)
{
    _connection->respond(status, {{"Content-Type", std::string(contentType)}}, body);
}

bool HttpRequest::hasResponded() const
{
    return _connection->hasResponded();
}

// ---- LocalHttpServer -----------------------------------------------------------------------------

LocalHttpServer::LocalHttpServer(HttpRequestHandler* handler, HttpLimits limits, QObject* parent)
    : QObject(parent)
    , _handler(handler)
    , _limits(limits)
    , _server(new QTcpServer(this))
{
    connect(_server, &QTcpServer::newConnection, this, &LocalHttpServer::acceptPending);
    connect(_server, &QTcpServer::acceptError, this,
            [this](QAbstractSocket::SocketError) { Q_EMIT acceptFailed(_server->errorString()); });
}

LocalHttpServer::~LocalHttpServer()
{
    closeForcibly();
}

void LocalHttpServer::listen(const QHostAddress& address, quint16 port)
{
    if (!_server->listen(address, port)) {
        throw SocketError(_server->errorString().toStdString());
    }
}

quint16 LocalHttpServer::port() const
{
    return _server->serverPort();
}

bool LocalHttpServer::isListening() const
{
    return _server->isListening();
}

void LocalHttpServer::closeForcibly()
{
    _server->close();
    auto connections = std::exchange(_connections, {});
    for (const auto& connection : connections) {
        connection->cancel();
    }
    // Answered connections still flushing their answer are cut as well.
    for (auto* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        socket->abort();
        socket->deleteLater();
    }
}

void LocalHttpServer::acceptPending()
{
    while (QTcpSocket* socket = _server->nextPendingConnection()) {
        std::shared_ptr<HttpConnection> connection(new HttpConnection(socket, _limits),
                                                   [](HttpConnection* c) { c->deleteLater(); });
        _connections.insert(connection);
        serve(this, _handler, std::move(connection));
    }
}

QCoro::Task<> LocalHttpServer::serve(QPointer<LocalHttpServer> server, HttpRequestHandler* handler,
                                     std::shared_ptr<HttpConnection> connection)
{
    // Nobody awaits this task: nothing may escape it.
    try {
        auto reading = connection->readHead();
        auto head = co_await std::move(reading);
        if (head && server) {
            HttpRequest request(connection.get(), std::move(*head));
            auto handling = handler->handleRequest(request);
            co_await std::move(handling);
        }
    } catch (...) {
    }
    connection->finish(server.data());
    if (server) {
        server->_connections.erase(connection);
    }
}
