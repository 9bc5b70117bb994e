#pragma once

#include "http/http_request.h"
#include "http/inactivity_watch.h"

#include <QObject>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QIODevice;
class LoopbackStream;

// One accepted connection: its device (a TCP stream, or an in-process stream), the parser of its current request
// and the single coroutine waiting on it. It carries one request after another while its answers say keep-alive;
// between two requests it waits in the idle watch, within a request in the inactivity watch. It lives until its
// last answer is out and the peer is gone, and is only ever deleted later on the event loop, never inside one of
// its own signals.
class HttpConnection : public QObject, public InactivityWatch::Entry {
public:
    enum class Wake { Input, Closed, TimedOut, Cancelled };

    // `errorAnswer` makes the answers the connection writes on its own (a head it cannot read, a faulty
    // answer of the handler).
    HttpConnection(QIODevice* device, const HttpLimits& limits, InactivityWatch* watch, InactivityWatch* idleWatch,
                   std::function<HttpErrorAnswer(int)> errorAnswer);
    ~HttpConnection() override;

    // The request head, or nothing when the peer went away, fell silent or sent a head that cannot be read;
    // in the last case the connection has already answered 400 (or 431 for a head over the limit).
    QCoro::Task<std::optional<HttpRequestHead>> readHead();
    QCoro::Task<std::optional<std::string>> readBodyChunk();
    // After the handler: true when the connection may carry the next request (its answer said keep-alive, what
    // was left of the request's body has been read, the peer may still send); it is then ready for the next
    // readHead. False when it is to be finished.
    QCoro::Task<bool> readyForNext();

    void respond(int status, const HttpHeaders& headers, std::string_view body,
                 HttpRequest::After after = HttpRequest::After::keepIfAllowed);
    bool hasResponded() const { return _responded; }
    // Requests this connection has answered.
    std::size_t requestsAnswered() const { return _requestsAnswered; }
    void setOnDone(std::function<void()> onDone) { _onDone = std::move(onDone); }
    // Called each time the connection starts to wait for its next request (it may then be cut for room).
    void setOnIdle(std::function<void()> onIdle) { _onIdle = std::move(onIdle); }

    // The server cuts the connection: a waiting coroutine resumes at once and sees Cancelled.
    void cancel();
    // After the handler. An unanswered connection is cut. An answered one closes once its answer is
    // written; it is done when the stream is closed, or after the inactivity limit.
    void finish();

    bool canBeCut() const override;
    void evict() override { cancel(); }

    // A header name that is an HTTP token, and a value without control characters: nothing that could end
    // a field or the head early.
    static bool isValidFieldName(std::string_view name);
    static bool isValidFieldValue(std::string_view value);

private:
    struct InputAwaiter {
        HttpConnection* connection;
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> waiter);
        Wake await_resume() const { return connection->_wake; }
    };
    // Waits until bytes can be read, the peer closes, the inactivity limit runs out or the server cuts us.
    InputAwaiter _input() { return InputAwaiter{this}; }

    void expired() override;
    void _respondOnOwn(int status);
    bool _mayKeepAfter(HttpRequest::After after) const;
    void _arm();
    void _disarm();
    void _done();
    void _swallowInput();
    void _closeAtOnce();
    std::string_view _unread() const { return std::string_view(_pending).substr(_offset); }
    void _readSlice(qint64 limit);
    void _wakeWaiter(Wake reason);

    QIODevice* _device;
    LoopbackStream* _stream;
    HttpLimits _limits;
    InactivityWatch* _watch;
    InactivityWatch* _idleWatch;
    // The watch the connection waits in now: the idle one between requests.
    InactivityWatch* _armedIn = nullptr;
    std::function<HttpErrorAnswer(int)> _errorAnswer;
    std::function<void()> _onDone;
    std::function<void()> _onIdle;
    std::unique_ptr<HttpRequestParser> _parser;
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
    // No byte of the next request has come yet (a kept connection between two requests).
    bool _betweenRequests = false;
    // The answer written said keep-alive.
    bool _keepAfterAnswer = false;
    std::size_t _requestsAnswered = 0;
};
