#include "bridge/local_http_server.h"

#include "backend/procedure_call.h"
#include "bridge/loopback_stream.h"

#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <utility>

#include <sys/socket.h>

namespace {

constexpr qint64 kReadSlice = 16 * 1024;
// What an answered connection still swallows from a peer that keeps sending.
constexpr qint64 kLingerDiscardLimit = 1024 * 1024;

const char* reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 300:
        return "Multiple Choices";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Payload Too Large";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

} // namespace

// Inactivity deadlines of every connection on one timer. All entries share one limit, so the order in
// which they were armed is also the order of their deadlines: arming appends, and only the head needs
// the timer. Per-connection timers would cost a search through the event loop's timer list each time.
class InactivityWatch : public QObject {
public:
    using SteadyClock = std::chrono::steady_clock;

    struct Entry {
        virtual ~Entry() = default;
        virtual void expired() = 0;
        // Cut without waiting for the deadline, to make room.
        virtual void evict() = 0;
        Entry* previous = nullptr;
        Entry* next = nullptr;
        bool armed = false;
        SteadyClock::time_point deadline;
    };

    explicit InactivityWatch(std::chrono::milliseconds limit)
        : _limit(limit)
    {
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] { expireDue(); });
    }

    void arm(Entry* entry)
    {
        disarm(entry);
        entry->deadline = SteadyClock::now() + _limit;
        entry->armed = true;
        entry->previous = _tail;
        (_tail ? _tail->next : _head) = entry;
        _tail = entry;
        if (!_timer.isActive()) {
            _timer.start(_limit);
        }
    }

    void disarm(Entry* entry)
    {
        if (!entry->armed) {
            return;
        }
        (entry->previous ? entry->previous->next : _head) = entry->next;
        (entry->next ? entry->next->previous : _tail) = entry->previous;
        entry->previous = entry->next = nullptr;
        entry->armed = false;
    }

    // The entry silent for the longest time.
    Entry* oldest() const { return _head; }

private:
    void expireDue()
    {
        const auto now = SteadyClock::now();
        while (_head && _head->deadline <= now) {
            Entry* due = _head;
            disarm(due);
            due->expired();
        }
        if (_head) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(_head->deadline - SteadyClock::now());
            _timer.start(std::max(left, std::chrono::milliseconds(1)));
        }
    }

    std::chrono::milliseconds _limit;
    QTimer _timer;
    Entry* _head = nullptr;
    Entry* _tail = nullptr;
};

// Hands each accepted descriptor over as a LoopbackStream instead of a QTcpSocket.
class LoopbackTcpServer : public QTcpServer {
public:
    std::function<void(qintptr)> onConnection;

protected:
    void incomingConnection(qintptr descriptor) override { onConnection(descriptor); }
};

// One accepted connection: its device (a TCP stream, or an in-process stream), its parser and the single
// coroutine waiting on it. It lives until its answer is out and the peer is gone, and is only ever deleted
// later on the event loop, never inside one of its own signals.
class HttpConnection : public QObject, public InactivityWatch::Entry {
public:
    enum class Wake { Input, Closed, TimedOut, Cancelled };

    HttpConnection(QIODevice* device, const HttpLimits& limits, InactivityWatch* watch)
        : _device(device)
        , _stream(qobject_cast<LoopbackStream*>(device))
        , _limits(limits)
        , _watch(watch)
        , _parser(limits.maxHeadBytes)
    {
        _device->setParent(this);
        // Connected once for the whole life of the connection; what a signal means depends on the phase.
        connect(_device, &QIODevice::readyRead, this, [this] {
            if (_finishing) {
                swallowInput();
            } else {
                wake(Wake::Input);
            }
        });
        connect(_device, &QIODevice::readChannelFinished, this, [this] {
            _peerClosed = true;
            if (_finishing) {
                // The peer is gone: close once the answer is out.
                _stream->closeWhenWritten();
            } else {
                wake(Wake::Closed);
            }
        });
        connect(_device, &QIODevice::aboutToClose, this, [this] {
            _peerClosed = true;
            wake(Wake::Closed);
        });
        if (_stream) {
            connect(_stream, &LoopbackStream::closed, this, [this] {
                if (_finishing) {
                    done();
                }
            });
        }
    }

    ~HttpConnection() override
    {
        _onDone = nullptr;
        disarm();
        closeAtOnce(_device);
    }

    struct InputAwaiter {
        HttpConnection* connection;
        bool await_ready() const
        {
            auto* c = connection;
            if (c->_cancelled) {
                c->_wake = Wake::Cancelled;
            } else if (c->_device->bytesAvailable() > 0) {
                c->_wake = Wake::Input;
            } else if (c->_peerClosed || !c->_device->isOpen()) {
                c->_wake = Wake::Closed;
            } else {
                return false;
            }
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter)
        {
            connection->_waiter = waiter;
            connection->arm();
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
                _device->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
        }
        for (;;) {
            if (_offset < _pending.size()) {
                std::string chunk;
                std::size_t consumed = 0;
                const auto result = _parser.feedBody(unread(), consumed, chunk);
                _offset += consumed;
                _bodyWireBytes += consumed;
                // Bytes the parser holds back (an unfinished chunk line) count as well: a chunk size line
                // without end must not grow without bound.
                if (_bodyWireBytes + (_pending.size() - _offset) > _limits.maxBodyWireBytes) {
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
            const qint64 allowance =
                static_cast<qint64>(_limits.maxBodyWireBytes - _bodyWireBytes - (_pending.size() - _offset)) + 1;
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
        _device->write(out.data(), static_cast<qint64>(out.size()));
    }

    bool hasResponded() const { return _responded; }
    void setOnDone(std::function<void()> onDone) { _onDone = std::move(onDone); }

    // The server cuts the connection: a waiting coroutine resumes at once and sees Cancelled.
    void cancel()
    {
        if (_cancelled) {
            return;
        }
        _cancelled = true;
        disarm();
        _watch = nullptr;
        closeAtOnce(_device);
        wake(Wake::Cancelled);
        done();
    }

    // After the handler. An unanswered connection is cut. An answered one closes once its answer is
    // written; it is done when the stream is closed, or after the inactivity limit.
    void finish()
    {
        disarm();
        _waiter = {};
        if (_cancelled || _finishing) {
            return;
        }
        _finishing = true;
        if (!_responded || !_stream) {
            closeAtOnce(_device);
            done();
            return;
        }
        const bool requestFullyRead =
            _parser.bodyDone() && _offset == _pending.size() && _stream->bytesAvailable() == 0;
        if (requestFullyRead) {
            _stream->closeWhenWritten();
        } else {
            // The peer may still be sending (an early answer such as "too large"). Closing now would reset
            // the connection and could destroy the answer on its way: end our side of the stream once the
            // answer is out, and swallow a bounded amount of input until the peer closes.
            _stream->shutdownSending();
            swallowInput();
        }
        if (!_isDone) {
            arm();
        }
    }

    void evict() override { cancel(); }

private:
    void expired() override
    {
        if (_finishing) {
            closeAtOnce(_device);
            done();
        } else {
            wake(Wake::TimedOut);
        }
    }

    void arm()
    {
        if (_watch) {
            _watch->arm(this);
        }
    }
    void disarm()
    {
        // Only an armed entry touches the watch: a connection outliving its server is never armed.
        if (armed && _watch) {
            _watch->disarm(this);
        }
    }

    void done()
    {
        if (_isDone) {
            return;
        }
        _isDone = true;
        disarm();
        if (_onDone) {
            std::exchange(_onDone, nullptr)();
        }
    }

    void swallowInput()
    {
        if (!_stream) {
            return;
        }
        _discarded += _stream->skip(_stream->bytesAvailable());
        if (_discarded > kLingerDiscardLimit) {
            _stream->abort();
        } else if (!_stream->isReadable()) {
            _stream->closeWhenWritten();
        }
    }

    static void closeAtOnce(QIODevice* device) { device->close(); }

    std::string_view unread() const { return std::string_view(_pending).substr(_offset); }

    void readSlice(qint64 limit)
    {
        if (_offset == _pending.size()) {
            _pending.clear();
            _offset = 0;
        }
        const qint64 available = std::min(_device->bytesAvailable(), limit);
        if (available <= 0) {
            return;
        }
        const std::size_t start = _pending.size();
        _pending.resize(start + static_cast<std::size_t>(available));
        const qint64 read = _device->read(_pending.data() + start, available);
        _pending.resize(start + static_cast<std::size_t>(std::max<qint64>(read, 0)));
    }

    void wake(Wake reason)
    {
        if (auto waiter = std::exchange(_waiter, {})) {
            disarm();
            _wake = _cancelled ? Wake::Cancelled : reason;
            waiter.resume();
        }
    }

    QIODevice* _device;
    LoopbackStream* _stream;
    HttpLimits _limits;
    InactivityWatch* _watch;
    std::function<void()> _onDone;
    HttpRequestParser _parser;
    HttpRequestHead _head;
    std::string _pending;
    std::size_t _offset = 0;
    std::size_t _bodyWireBytes = 0;
    qint64 _discarded = 0;
    std::coroutine_handle<> _waiter;
    Wake _wake = Wake::Input;
    bool _cancelled = false;
    bool _peerClosed = false;
    bool _responded = false;
    bool _continueSent = false;
    bool _finishing = false;
    bool _isDone = false;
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

void HttpRequest::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body)
{
    _connection->respond(status, headers, body);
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
    , _server(new LoopbackTcpServer)
    , _watch(std::make_unique<InactivityWatch>(limits.inactivity))
{
    _server->setParent(this);
    _server->onConnection = [this](qintptr descriptor) { serveDevice(new LoopbackStream(descriptor)); };
    _sweepTimer.setSingleShot(true);
    _sweepTimer.setInterval(std::chrono::seconds(1));
    connect(&_sweepTimer, &QTimer::timeout, this, &LocalHttpServer::buryFinished);
    connect(_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        Q_EMIT acceptFailed(_server->errorString());
        // The server pauses accepting after such an error (no descriptors left, for example); it serves on
        // once the cause may have passed.
        QTimer::singleShot(std::chrono::seconds(1), this, [this] {
            if (_server->isListening()) {
                _server->resumeAccepting();
            }
        });
    });
}

LocalHttpServer::~LocalHttpServer()
{
    closeForcibly();
    _connections.clear();
    buryFinished();
}

void LocalHttpServer::buryFinished()
{
    for (HttpConnection* connection : std::exchange(_graveyard, {})) {
        delete connection;
    }
}

void LocalHttpServer::listen(const QHostAddress& address, quint16 port)
{
    _server->setListenBacklogSize(SOMAXCONN); // the platform's default backlog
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
    // Also the connections still handing over an answer are cut.
    const auto connections = std::exchange(_connections, {});
    for (const auto& [connection, owner] : connections) {
        connection->cancel();
    }
}

void LocalHttpServer::serveDevice(QIODevice* device)
{
    buryFinished();
    // At the limit, the connection silent for the longest time makes room: idle connections can never
    // lock out an adapter (nor use up the descriptors of the process).
    while (_connections.size() >= _limits.maxConnections && _watch->oldest()) {
        _watch->oldest()->evict();
    }
    auto* raw = new HttpConnection(device, _limits, _watch.get());
    // A finished connection waits in the graveyard for the next accepted one (or the sweep timer): deleting
    // it on the spot could happen inside one of its own signals, and deleteLater wakes the event loop
    // once more for every connection.
    std::shared_ptr<HttpConnection> connection(raw, [server = QPointer<LocalHttpServer>(this)](HttpConnection* c) {
        if (server) {
            server->_graveyard.push_back(c);
            if (!server->_sweepTimer.isActive()) {
                server->_sweepTimer.start();
            }
        } else {
            c->deleteLater();
        }
    });
    // The server keeps the connection until it is done, which may be after its coroutine has ended.
    raw->setOnDone([server = QPointer<LocalHttpServer>(this), raw] {
        if (server) {
            server->_connections.erase(raw);
        }
    });
    _connections.emplace(raw, connection);
    serve(this, _handler, std::move(connection));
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
    connection->finish();
}
