#include "http/http_connection.h"

#include "http/loopback_stream.h"

#include "base/http_text.h"

#include <algorithm>
#include <utility>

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
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Unknown";
    }
}

} // namespace

HttpConnection::HttpConnection(QIODevice* device, const HttpLimits& limits, InactivityWatch* watch,
                               InactivityWatch* idleWatch, std::function<HttpErrorAnswer(int)> errorAnswer)
    : _device(device)
    , _stream(qobject_cast<LoopbackStream*>(device))
    , _limits(limits)
    , _watch(watch)
    , _idleWatch(idleWatch)
    , _errorAnswer(std::move(errorAnswer))
    , _parser(std::make_unique<HttpRequestParser>(limits.maxHeadBytes))
{
    _device->setParent(this);
    // Connected once for the whole life of the connection; what a signal means depends on the phase.
    connect(_device, &QIODevice::readyRead, this, [this] {
        if (_finishing) {
            _swallowInput();
        } else {
            _wakeWaiter(Wake::Input);
        }
    });
    connect(_device, &QIODevice::readChannelFinished, this, [this] {
        _peerClosed = true;
        if (_finishing) {
            // The peer is gone: close once the answer is out.
            _stream->closeWhenWritten();
        } else {
            _wakeWaiter(Wake::Closed);
        }
    });
    connect(_device, &QIODevice::aboutToClose, this, [this] {
        _peerClosed = true;
        _wakeWaiter(Wake::Closed);
    });
    if (_stream) {
        connect(_stream, &LoopbackStream::closed, this, [this] {
            if (_finishing) {
                _done();
            }
        });
    }
}

HttpConnection::~HttpConnection()
{
    _onDone = nullptr;
    _onIdle = nullptr;
    _disarm();
    // Closing the device announces it; nothing of this half-destroyed connection may hear that.
    _device->disconnect(this);
    _closeAtOnce();
}

bool HttpConnection::InputAwaiter::await_ready() const
{
    auto* c = connection;
    if (c->_stream && !c->_cancelled && c->_stream->bytesAvailable() == 0) {
        // Most requests are whole by now: taking them here spares the event loop a turn.
        c->_stream->readNow();
    }
    if (c->_cancelled) {
        c->_wake = Wake::Cancelled;
    } else if (c->_device->bytesAvailable() > 0) {
        c->_wake = Wake::Input;
    } else if (c->_peerClosed || !c->_device->isOpen() || (c->_stream && !c->_stream->isReadable())) {
        c->_wake = Wake::Closed;
    } else {
        return false;
    }
    return true;
}

void HttpConnection::InputAwaiter::await_suspend(std::coroutine_handle<> waiter)
{
    connection->_waiter = waiter;
    if (connection->_stream) {
        connection->_stream->watchInput();
    }
    connection->_arm();
}

QCoro::Task<std::optional<HttpRequestHead>> HttpConnection::readHead()
{
    for (;;) {
        if (_offset < _pending.size()) {
            // The next request has begun: its head and body have the inactivity limit, no longer the idle one.
            _betweenRequests = false;
            std::size_t consumed = 0;
            const auto result = _parser->feedHead(_unread(), consumed);
            _offset += consumed;
            if (result == HttpRequestParser::Result::Done) {
                _head = _parser->head();
                // An explicit copy: g++ 12 moves from a member named in co_return.
                std::optional<HttpRequestHead> head(_head);
                co_return head;
            }
            if (result == HttpRequestParser::Result::TooLarge || result == HttpRequestParser::Result::Failed) {
                // Answer first, then close: a client sees a status instead of an empty reply.
                _respondOnOwn(result == HttpRequestParser::Result::TooLarge ? 431 : 400);
                co_return std::nullopt;
            }
        }
        if (co_await _input() != Wake::Input) {
            co_return std::nullopt;
        }
        _readSlice(kReadSlice);
    }
}

QCoro::Task<std::optional<std::string>> HttpConnection::readBodyChunk()
{
    if (_cancelled) {
        throw HttpConnectionClosed();
    }
    if (_parser->bodyDone()) {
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
            const auto result = _parser->feedBody(_unread(), consumed, chunk);
            _offset += consumed;
            _bodyWireBytes += consumed;
            // Bytes the parser holds back (an unfinished chunk line) count as well: a chunk size line
            // without end must not grow without bound.
            if (_bodyWireBytes + (_pending.size() - _offset) > _limits.maxBodyWireBytes) {
                throw HttpBodyTooLarge();
            }
            if (result == HttpRequestParser::Result::Failed) {
                throw HttpBodyError(_parser->errorText());
            }
            if (!chunk.empty()) {
                co_return chunk;
            }
            if (result == HttpRequestParser::Result::Done) {
                co_return std::nullopt;
            }
        } else if (_parser->bodyDone()) {
            co_return std::nullopt;
        }
        switch (co_await _input()) {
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
        _readSlice(std::min(kReadSlice, allowance));
    }
}

QCoro::Task<bool> HttpConnection::readyForNext()
{
    if (!_responded || !_keepAfterAnswer || _cancelled || _finishing) {
        co_return false;
    }
    // What the handler left of the body is read and dropped, so that the next head starts where it does.
    try {
        while (!_parser->bodyDone()) {
            auto reading = readBodyChunk();
            if (!co_await std::move(reading)) {
                break;
            }
        }
    } catch (const HttpBodyError&) {
        co_return false;
    }
    if (_cancelled || _finishing || !_parser->bodyDone()) {
        co_return false;
    }
    // A peer that has closed its side sends no further request (what it sent before is still read).
    if (_peerClosed && _offset == _pending.size() && _device->bytesAvailable() == 0) {
        co_return false;
    }
    _parser = std::make_unique<HttpRequestParser>(_limits.maxHeadBytes);
    _head = {};
    _bodyWireBytes = 0;
    _continueSent = false;
    _responded = false;
    _keepAfterAnswer = false;
    _betweenRequests = true;
    if (_onIdle) {
        _onIdle();
    }
    co_return true;
}

bool HttpConnection::isValidFieldName(std::string_view name)
{
    return isHttpToken(name);
}

bool HttpConnection::isValidFieldValue(std::string_view value)
{
    return isHttpFieldValue(value);
}

// Kept when the client allows it, the server's limits leave room for another request, the answer does not end the
// conversation, and the request's body can still be read to its end within the limits (what is left of it is
// read and dropped before the next head).
bool HttpConnection::_mayKeepAfter(HttpRequest::After after) const
{
    if (after == HttpRequest::After::close || !_head.keepAlive || _peerClosed ||
        _requestsAnswered + 1 >= _limits.maxRequestsPerConnection) {
        return false;
    }
    const std::optional<std::uint64_t> left = _parser->bodyBytesLeft();
    const std::size_t unreadHere = _pending.size() - _offset;
    return left && _bodyWireBytes + unreadHere + *left <= _limits.maxBodyWireBytes;
}

void HttpConnection::respond(int status, const HttpHeaders& headers, std::string_view body, HttpRequest::After after)
{
    if (_responded || _cancelled) {
        return;
    }
    const bool wellFormed = std::all_of(headers.begin(), headers.end(), [](const auto& field) {
        return isValidFieldName(field.first) && isValidFieldValue(field.second);
    });
    if (!wellFormed) {
        // A field that could end the head early must never leave: it could add fields or a second answer.
        _respondOnOwn(500);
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
    _keepAfterAnswer = _mayKeepAfter(after);
    ++_requestsAnswered;
    out += _keepAfterAnswer ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += body;
    _device->write(out.data(), static_cast<qint64>(out.size()));
}

// The server's own answers (a head it cannot read, one over the limit, a handler's faulty answer) end the
// conversation: what follows on the connection cannot be trusted to start a request.
void HttpConnection::_respondOnOwn(int status)
{
    const HttpErrorAnswer answer = _errorAnswer(status);
    respond(status, {{"Content-Type", answer.contentType}}, answer.body, HttpRequest::After::close);
}

void HttpConnection::cancel()
{
    if (_cancelled) {
        return;
    }
    _cancelled = true;
    _disarm();
    _watch = nullptr;
    _idleWatch = nullptr;
    _closeAtOnce();
    _wakeWaiter(Wake::Cancelled);
    _done();
}

void HttpConnection::finish()
{
    _disarm();
    _waiter = {};
    if (_cancelled || _finishing) {
        return;
    }
    _finishing = true;
    if (!_responded || !_stream) {
        _closeAtOnce();
        _done();
        return;
    }
    const bool requestFullyRead = _parser->bodyDone() && _offset == _pending.size() && _stream->bytesAvailable() == 0;
    if (requestFullyRead) {
        _stream->closeWhenWritten();
    } else {
        // The peer may still be sending (an early answer such as "too large"). Closing now would reset
        // the connection and could destroy the answer on its way: end our side of the stream once the
        // answer is out, and swallow a bounded amount of input until the peer closes.
        _stream->shutdownSending();
        _stream->watchInput();
        _swallowInput();
    }
    if (!_isDone) {
        _arm();
    }
}

// Only a connection that waits in the inactivity watch is a candidate. One whose peer has sent bytes that
// nobody has read yet may hold a whole request: serving it costs less than making its client try again.
bool HttpConnection::canBeCut() const
{
    if (_finishing) {
        return true;
    }
    if (_device->bytesAvailable() > 0) {
        return false;
    }
    return !_stream || !_stream->hasUnreadInput();
}

void HttpConnection::expired()
{
    if (_finishing) {
        _closeAtOnce();
        _done();
    } else {
        _wakeWaiter(Wake::TimedOut);
    }
}

void HttpConnection::_arm()
{
    InactivityWatch* watch = _betweenRequests && _idleWatch ? _idleWatch : _watch;
    if (watch != _armedIn) {
        _disarm();
    }
    if (watch) {
        watch->arm(this);
        _armedIn = watch;
    }
}

void HttpConnection::_disarm()
{
    // Only an armed entry touches its watch: a connection outliving its server is never armed.
    if (armed && _armedIn) {
        _armedIn->disarm(this);
    }
    _armedIn = nullptr;
}

void HttpConnection::_done()
{
    if (_isDone) {
        return;
    }
    _isDone = true;
    _disarm();
    if (_onDone) {
        std::exchange(_onDone, nullptr)();
    }
}

void HttpConnection::_swallowInput()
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

void HttpConnection::_closeAtOnce()
{
    _device->close();
}

void HttpConnection::_readSlice(qint64 limit)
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

void HttpConnection::_wakeWaiter(Wake reason)
{
    if (auto waiter = std::exchange(_waiter, {})) {
        _disarm();
        _wake = _cancelled ? Wake::Cancelled : reason;
        waiter.resume();
    }
}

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

void HttpRequest::respond(int status, std::string_view contentType, std::string_view body, After after)
{
    _connection->respond(status, {{"Content-Type", std::string(contentType)}}, body, after);
}

void HttpRequest::respond(int status, const HttpHeaders& headers, std::string_view body, After after)
{
    _connection->respond(status, headers, body, after);
}

bool HttpRequest::hasResponded() const
{
    return _connection->hasResponded();
}
