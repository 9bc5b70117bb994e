#include "backend/client/http_client.h"

#include "base/http_text.h"

#include <QObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <coroutine>
#include <functional>
#include <string>

namespace beasthttp = boost::beast::http;

namespace {

// Answer heads of real services stay far below this; a body this large is no answer of the backend's.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;
// Idle connections kept per client, across hosts; the program talks to one.
constexpr std::size_t kMaxIdle = 4;

// The request as it goes on the wire, or nothing when a method, name or value could end a line early.
std::optional<QByteArray> requestBytes(const QByteArray& method, const QUrl& url, bool tls,
                                       const HttpClient::Headers& headers, const QByteArray& body)
{
    const auto view = [](const QByteArray& bytes) {
        return std::string_view(bytes.constData(), std::size_t(bytes.size()));
    };
    if (!isHttpToken(view(method))) {
        return std::nullopt;
    }
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty()) {
        target = "/";
    }
    if (url.hasQuery()) {
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    }
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':')) {
        host = '[' + host + ']';
    }
    if (url.port() != -1 && url.port() != (tls ? 443 : 80)) {
        host += ':' + QByteArray::number(url.port());
    }
    QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) {
        if (!isHttpToken(view(name)) || !isHttpFieldValue(view(value))) {
            return std::nullopt;
        }
        bytes += name + ": " + value + "\r\n";
    }
    if (!body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH") {
        bytes += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

// One connection to a server and the one coroutine that may wait on it. Signals of the socket wake the waiter,
// or are remembered until it waits; the silence limit and the idle limit share one timer. Dropped connections
// are deleted later, since the last owner may let go inside one of the socket's own signals.
class ServerConnection : public QObject {
public:
    enum class Wake { None, Input, Ready, Closed, Failed, TimedOut, Cancelled };

    ServerConnection(QString key, bool tls, const std::optional<QSslConfiguration>& ssl)
        : key(std::move(key))
        , _tls(tls)
    {
        if (tls) {
            auto* socket = new QSslSocket(this);
            if (ssl) {
                socket->setSslConfiguration(*ssl);
            }
            connect(socket, &QSslSocket::encrypted, this, [this] { _wake(Wake::Ready); });
            _socket = socket;
        } else {
            _socket = new QTcpSocket(this);
            connect(_socket, &QAbstractSocket::connected, this, [this] { _wake(Wake::Ready); });
        }
        connect(_socket, &QIODevice::readyRead, this, [this] { _wake(Wake::Input); });
        connect(_socket, &QAbstractSocket::disconnected, this, [this] { _wake(Wake::Closed); });
        connect(_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            _failure = _socket->errorString();
            _wake(error == QAbstractSocket::RemoteHostClosedError ? Wake::Closed : Wake::Failed);
        });
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] {
            if (_onIdleEnd) {
                std::exchange(_onIdleEnd, nullptr)();
            } else {
                _wake(Wake::TimedOut);
            }
        });
    }

    // Drops the connection at once; deletion waits for the event loop.
    static void retire(ServerConnection* connection)
    {
        connection->_onIdleEnd = nullptr;
        connection->_timer.stop();
        connection->_socket->disconnect(connection);
        connection->_socket->abort();
        connection->deleteLater();
    }

    QTcpSocket* socket() const { return _socket; }
    bool isReady() const
    {
        return _socket->state() == QAbstractSocket::ConnectedState &&
               (!_tls || static_cast<QSslSocket*>(_socket)->isEncrypted());
    }
    bool isUsable() const { return isReady() && _socket->bytesAvailable() == 0 && pending.empty(); }
    QString failure() const { return _failure; }

    void connectTo(const QString& host, quint16 port)
    {
        if (_tls) {
            static_cast<QSslSocket*>(_socket)->connectToHostEncrypted(host, port);
        } else {
            _socket->connectToHost(host, port);
        }
    }

    // Waits for the next thing that happens, at most `limit`.
    struct Awaiter {
        ServerConnection* connection;
        std::chrono::milliseconds limit;
        bool await_ready()
        {
            auto* c = connection;
            if (c->_cancelled) {
                c->_result = Wake::Cancelled;
                return true;
            }
            if (c->_latched != Wake::None) {
                c->_result = std::exchange(c->_latched, Wake::None);
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> waiter)
        {
            connection->_waiter = waiter;
            connection->_timer.start(limit);
        }
        Wake await_resume() const { return connection->_result; }
    };
    Awaiter next(std::chrono::milliseconds limit) { return Awaiter{this, limit}; }

    // The client is going away: the waiting coroutine ends on a later turn of the event loop (never inside the
    // client's destructor), and every later wait ends at once.
    void cancel()
    {
        _cancelled = true;
        _onIdleEnd = nullptr;
        _timer.stop();
        _socket->disconnect(this);
        _socket->abort();
        if (_waiter) {
            QTimer::singleShot(0, this, [this] { _wake(Wake::Cancelled); });
        }
    }

    // Idle between requests: `onEnd` runs when the idle limit runs out or the server closes the connection.
    void park(std::chrono::milliseconds idleLimit, std::function<void()> onEnd)
    {
        _latched = Wake::None;
        _onIdleEnd = std::move(onEnd);
        _timer.start(idleLimit);
    }
    void unpark()
    {
        _onIdleEnd = nullptr;
        _timer.stop();
        _latched = Wake::None;
    }

    const QString key;
    // Answer bytes read and not yet taken by the parser.
    std::string pending;

private:
    void _wake(Wake reason)
    {
        if (_onIdleEnd) {
            // Parked: the server closed it or sent something unasked. Either way it is of no further use.
            if (reason == Wake::Closed || reason == Wake::Failed || reason == Wake::Input) {
                std::exchange(_onIdleEnd, nullptr)();
            }
            return;
        }
        if (!_waiter) {
            // Remembered until the next wait; an end or a failure outweighs news of input.
            if (_latched == Wake::None || _latched == Wake::Input || _latched == Wake::Ready) {
                _latched = reason;
            }
            return;
        }
        _timer.stop();
        _result = reason;
        std::exchange(_waiter, nullptr).resume();
    }

    QTcpSocket* _socket = nullptr;
    QTimer _timer;
    std::function<void()> _onIdleEnd;
    std::coroutine_handle<> _waiter;
    Wake _latched = Wake::None;
    Wake _result = Wake::None;
    QString _failure;
    bool _tls;
    bool _cancelled = false;
};

struct Exchange {
    HttpClient::Response response;
    // Some of the answer arrived (a request that got nothing on a reused connection may go again).
    bool answerStarted = false;
    bool keepAlive = false;
    bool cancelled = false;
};

// What a failed exchange gives back: what is known of it so far, and why it failed.
Exchange failedExchange(const Exchange& sofar, QString error)
{
    Exchange out = sofar;
    out.response.failed = true;
    out.response.error = std::move(error);
    return out;
}

// One request on `connection`, opening it first when it is new. The connection is kept alive by this frame.
QCoro::Task<Exchange> exchange(std::shared_ptr<ServerConnection> connection, QString host, quint16 port,
                               QByteArray request, std::chrono::milliseconds timeout)
{
    using Wake = ServerConnection::Wake;
    Exchange out;
    QTcpSocket* socket = connection->socket();
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        connection->connectTo(host, port);
    }
    while (!connection->isReady()) {
        const Wake wake = co_await connection->next(timeout);
        if (wake == Wake::Cancelled) {
            out.cancelled = true;
            co_return failedExchange(out, QStringLiteral("The request was cancelled."));
        }
        if (wake == Wake::TimedOut) {
            co_return failedExchange(out, QStringLiteral("Connecting to the server took too long."));
        }
        if (wake == Wake::Failed || (wake == Wake::Closed && !connection->isReady())) {
            const QString failure = connection->failure();
            co_return failedExchange(out, failure.isEmpty() ? QStringLiteral("The connection failed.") : failure);
        }
    }
    socket->write(request);

    std::optional<beasthttp::response_parser<beasthttp::string_body>> parser;
    const auto freshParser = [&parser] {
        parser.emplace();
        parser->header_limit(kHeadLimit);
        parser->body_limit(kBodyLimit);
        parser->eager(true);
    };
    freshParser();
    std::string& pending = connection->pending;
    for (;;) {
        if (socket->bytesAvailable() > 0) {
            const QByteArray bytes = socket->readAll();
            pending.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            out.answerStarted = true;
        }
        boost::system::error_code error;
        while (!pending.empty() && !parser->is_done()) {
            const std::size_t used = parser->put(boost::asio::buffer(pending.data(), pending.size()), error);
            pending.erase(0, used);
            if (error == beasthttp::error::need_more) {
                error = {};
                break;
            }
            if (error || used == 0) {
                break;
            }
        }
        if (error) {
            co_return failedExchange(out, QStringLiteral("The server's answer could not be read (%1).")
                                              .arg(QString::fromStdString(error.message())));
        }
        if (parser->is_done()) {
            const auto status = static_cast<int>(parser->get().result_int());
            if (status / 100 == 1 && status != 101) {
                freshParser(); // an interim answer (103 Early Hints): the real one follows
                continue;
            }
            break;
        }
        if (socket->bytesAvailable() > 0) {
            continue;
        }
        if (socket->state() != QAbstractSocket::ConnectedState) {
            // The end of the stream also ends an answer that runs until the server closes.
            if (parser->is_header_done() && parser->need_eof()) {
                parser->put_eof(error);
                if (!error && parser->is_done()) {
                    break;
                }
            }
            const QString failure = connection->failure();
            QString message = out.answerStarted || failure.isEmpty()
                                  ? QStringLiteral("The connection closed before the answer was complete.")
                                  : failure;
            co_return failedExchange(out, message);
        }
        const Wake wake = co_await connection->next(timeout);
        if (wake == Wake::Cancelled) {
            out.cancelled = true;
            co_return failedExchange(out, QStringLiteral("The request was cancelled."));
        }
        if (wake == Wake::TimedOut) {
            co_return failedExchange(out, QStringLiteral("The server did not answer in time."));
        }
        if (wake == Wake::Failed && socket->bytesAvailable() == 0 && pending.empty()) {
            co_return failedExchange(out, connection->failure());
        }
        // Input, or the end of the stream: look again.
    }

    auto& message = parser->get();
    out.response.status = static_cast<int>(message.result_int());
    const auto reason = message.reason();
    out.response.reason = QByteArray(reason.data(), static_cast<qsizetype>(reason.size()));
    for (const auto& field : message) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.response.headers.emplace_back(QByteArray(name.data(), static_cast<qsizetype>(name.size())),
                                          QByteArray(value.data(), static_cast<qsizetype>(value.size())));
    }
    out.response.body = QByteArray::fromStdString(message.body());
    // Bytes beyond the answer were never asked for: such a connection is not used again.
    out.keepAlive = message.keep_alive() && pending.empty() && connection->isUsable();
    co_return out;
}

} // namespace

std::optional<QByteArray> HttpClient::Response::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(std::string_view(key.constData(), static_cast<std::size_t>(key.size())), name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct HttpClient::Pool {
    std::chrono::milliseconds idleLimit;
    std::optional<QSslConfiguration> ssl;
    std::vector<std::shared_ptr<ServerConnection>> idle;
    std::vector<ServerConnection*> busy;
    int inFlight = 0;

    std::shared_ptr<ServerConnection> take(const QString& key)
    {
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if ((*it)->key != key) {
                continue;
            }
            std::shared_ptr<ServerConnection> connection = std::move(*it);
            idle.erase(std::next(it).base());
            if (connection->isUsable()) {
                connection->unpark();
                return connection;
            }
            return nullptr; // closed meanwhile, or holds bytes nobody asked for; dropped
        }
        return nullptr;
    }

    void park(const std::shared_ptr<Pool>& self, std::shared_ptr<ServerConnection> connection)
    {
        if (idle.size() >= kMaxIdle) {
            idle.erase(idle.begin());
        }
        ServerConnection* raw = connection.get();
        raw->park(idleLimit, [weak = std::weak_ptr<Pool>(self), raw] {
            if (const auto pool = weak.lock()) {
                std::erase_if(pool->idle, [raw](const auto& kept) { return kept.get() == raw; });
            }
        });
        idle.push_back(std::move(connection));
    }
};

HttpClient::HttpClient(std::chrono::milliseconds idleLimit)
    : _pool(std::make_shared<Pool>())
{
    _pool->idleLimit = idleLimit;
}

HttpClient::~HttpClient()
{
    // Idle connections close now; requests still waiting end on a later turn, when this is gone.
    const auto pool = std::exchange(_pool, nullptr);
    pool->idle.clear();
    for (ServerConnection* connection : std::exchange(pool->busy, {})) {
        connection->cancel();
    }
}

int HttpClient::requestsInFlight() const
{
    return _pool->inFlight;
}

int HttpClient::idleConnections() const
{
    return static_cast<int>(_pool->idle.size());
}

void HttpClient::setSslConfiguration(const QSslConfiguration& configuration)
{
    _pool->ssl = configuration;
}

QCoro::Task<HttpClient::Response> HttpClient::send(QByteArray method, QUrl url, Headers headers, QByteArray body,
                                                   std::chrono::milliseconds timeout)
{
    Response refused;
    refused.failed = true;
    const QString scheme = url.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    if (!url.isValid() || (!tls && scheme != QLatin1String("http")) || url.host().isEmpty()) {
        refused.error = QStringLiteral("Not an http or https address.");
        co_return refused;
    }
    const std::optional<QByteArray> request = requestBytes(method, url, tls, headers, body);
    if (!request) {
        refused.error = QStringLiteral("The request has a method or header that cannot be sent.");
        co_return refused;
    }
    const auto port = static_cast<quint16>(url.port(tls ? 443 : 80));
    const QString host = url.host();
    const QString key = scheme + QLatin1String("://") + host + QLatin1Char(':') + QString::number(port);

    // Only a weak hold on the pool across waits: the client may go while a request waits.
    const std::weak_ptr<Pool> weakPool = _pool;
    ++_pool->inFlight;
    struct Counted {
        std::weak_ptr<Pool> pool;
        ~Counted()
        {
            if (const auto live = pool.lock()) {
                --live->inFlight;
            }
        }
    } counted{weakPool};

    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<ServerConnection> connection;
        {
            const auto pool = weakPool.lock();
            if (!pool) {
                refused.error = QStringLiteral("The request was cancelled.");
                co_return refused;
            }
            connection = attempt == 0 ? pool->take(key) : nullptr;
            if (!connection) {
                connection.reset(new ServerConnection(key, tls, pool->ssl), &ServerConnection::retire);
            }
            pool->busy.push_back(connection.get());
        }
        const bool reused = connection->socket()->state() == QAbstractSocket::ConnectedState;
        auto exchanging = exchange(connection, host, port, *request, timeout);
        Exchange out = co_await std::move(exchanging);
        const auto pool = weakPool.lock();
        if (pool) {
            std::erase(pool->busy, connection.get());
        }
        if (out.response.failed && reused && !out.answerStarted && !out.cancelled && pool) {
            continue; // the server had closed the kept connection: once more on a new one
        }
        if (!out.response.failed && out.keepAlive && pool) {
            pool->park(pool, std::move(connection));
        }
        co_return std::move(out.response);
    }
}
