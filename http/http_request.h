#pragma once

#include "base/socket_error.h"
#include "http/http_request_parser.h"

#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What one connection may cost.
struct HttpLimits {
    std::size_t maxHeadBytes = 16 * 1024;
    // Raw body bytes read from one connection, chunk framing included.
    std::size_t maxBodyWireBytes = 65'536 + 16 * 1024;
    // Longest silence while a head or body is awaited; it restarts with every arrival.
    std::chrono::milliseconds inactivity{3000};
    // Open connections at most. At the limit a new one makes room by cutting an idle or unfinished one (a kept
    // connection waiting for its next request first, the oldest first); a connection whose request has arrived
    // is never cut for room.
    std::size_t maxConnections = 128;
    // Requests one connection carries at most; 1 answers every request with "Connection: close". Kept
    // connections wait at most keepAliveIdle for their next request.
    std::size_t maxRequestsPerConnection = 1;
    std::chrono::milliseconds keepAliveIdle{5000};
};

// The server could not bind its address and port.
class HttpListenError : public SocketError {
public:
    explicit HttpListenError(const std::string& message, bool addressInUse = false)
        : SocketError(message)
        , addressInUse(addressInUse)
    {
    }
    // Another socket holds the address and port (rather than the system lacking the address).
    bool addressInUse;
};

// Reading a body failed. The subclasses tell why.
class HttpBodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class HttpBodyTooLarge : public HttpBodyError {
public:
    HttpBodyTooLarge()
        : HttpBodyError("The body is larger than this server reads.")
    {
    }
};
class HttpInactivity : public HttpBodyError {
public:
    HttpInactivity()
        : HttpBodyError("No data arrived within the time limit.")
    {
    }
};
class HttpConnectionClosed : public HttpBodyError {
public:
    HttpConnectionClosed()
        : HttpBodyError("The connection closed.")
    {
    }
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpConnection;

// One request on a connection, as its handler sees it. Valid until the handler's task ends.
class HttpRequest {
public:
    HttpRequest(HttpConnection* connection, HttpRequestHead head);

    const HttpRequestHead& head() const { return _head; }
    const std::string& method() const { return _head.method; }
    std::string_view path() const { return _head.path(); }

    // The next piece of the body, or nothing at its end. Throws an HttpBodyError.
    QCoro::Task<std::optional<std::string>> readBodyChunk();

    // What becomes of the connection after an answer: kept for another request where the client and the
    // server's limits allow it, or closed (an answer that ends the conversation).
    enum class After { keepIfAllowed, close };

    // Writes the answer to this request. Ignored once answered. A header name or value that could end the field
    // early (a control character, or a name that is no token) is a fault of the caller: the answer is replaced by
    // a plain 500 and the header never leaves. The answer says whether the connection stays ("Connection:
    // keep-alive") or closes after it.
    void respond(int status, std::string_view contentType, std::string_view body, After after = After::keepIfAllowed);
    // The same with header fields of the caller's choice (Content-Length and Connection are added).
    void respond(int status, const HttpHeaders& headers, std::string_view body, After after = After::keepIfAllowed);
    bool hasResponded() const;

private:
    HttpConnection* _connection;
    HttpRequestHead _head;
};

// An answer the server writes on its own, without the handler.
struct HttpErrorAnswer {
    std::string contentType;
    std::string body;
};

// Serves the requests of one or more servers. A handler must outlive every server that calls it: destroying
// a server resumes its handlers' waiting coroutines at once, so that they end before the server is gone. A
// handler destroyed while a server still uses it stops the program with a message instead of failing later.
class HttpRequestHandler {
public:
    virtual ~HttpRequestHandler();

    // Serves one request. A request left without answer is closed without one.
    virtual QCoro::Task<> handleRequest(HttpRequest& request) = 0;

    // The answer of the server itself when a request cannot be served: 400 (a head that cannot be read),
    // 431 (a head over the limit) or 500 (an answer the handler got wrong). The default is a small JSON body
    // {"error": ..., "message": ...}.
    virtual HttpErrorAnswer errorAnswer(int status) const;

private:
    friend class LocalHttpServer;
    int _servers = 0;
};
