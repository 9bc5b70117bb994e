#pragma once

#include "bridge/http_request_parser.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

class QIODevice;
class LoopbackTcpServer;

// What one connection may cost.
struct HttpLimits {
    std::size_t maxHeadBytes = 16 * 1024;
    // Raw body bytes read from one connection, chunk framing included.
    std::size_t maxBodyWireBytes = 65'536 + 16 * 1024;
    // Longest silence while a head or body is awaited; it restarts with every arrival.
    std::chrono::milliseconds inactivity{3000};
    // Open connections at most; a new one cuts the one silent for the longest time.
    std::size_t maxConnections = 128;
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

class HttpConnection;
class InactivityWatch;

// One request on a connection, as its handler sees it. Valid until the handler's task ends.
class HttpRequest {
public:
    explicit HttpRequest(HttpConnection* connection, HttpRequestHead head);

    const HttpRequestHead& head() const { return _head; }
    const std::string& method() const { return _head.method; }
    std::string_view path() const { return _head.path(); }

    // The next piece of the body, or nothing at its end. Throws an HttpBodyError.
    QCoro::Task<std::optional<std::string>> readBodyChunk();

    // Writes the one answer of this connection; it closes after the answer. Ignored once answered.
    void respond(int status, std::string_view contentType, std::string_view body);
    // The same with header fields of the caller's choice (Content-Length and Connection are added).
    void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
    bool hasResponded() const;

private:
    HttpConnection* _connection;
    HttpRequestHead _head;
};

class HttpRequestHandler {
public:
    virtual ~HttpRequestHandler() = default;
    // Serves one request. A request left without answer is closed without one.
    virtual QCoro::Task<> handleRequest(HttpRequest& request) = 0;
};

// An HTTP/1.1 server with one request per connection, one coroutine per connection.
class LocalHttpServer : public QObject {
    Q_OBJECT

public:
    LocalHttpServer(HttpRequestHandler* handler, HttpLimits limits, QObject* parent = nullptr);
    ~LocalHttpServer() override;

    // Binds address:port (port 0: any free port). Throws SocketError with the platform's text.
    void listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    bool isListening() const;

    // Stops accepting and cuts every open connection at once; requests in progress get no answer.
    void closeForcibly();

    std::size_t openConnections() const { return _connections.size(); }

    // Serves one connection whose bytes come from an in-process stream instead of a socket (the fuzzer's
    // way in). The server takes the device over.
    void serveDevice(QIODevice* device);

Q_SIGNALS:
    // The stream of incoming connections failed (for example, no descriptors were left).
    void acceptFailed(const QString& message);

private:
    void buryFinished();
    static QCoro::Task<> serve(QPointer<LocalHttpServer> server, HttpRequestHandler* handler,
                               std::shared_ptr<HttpConnection> connection);

    HttpRequestHandler* _handler;
    HttpLimits _limits;
    LoopbackTcpServer* _server;
    std::unique_ptr<InactivityWatch> _watch;
    std::unordered_map<HttpConnection*, std::shared_ptr<HttpConnection>> _connections;
    std::vector<HttpConnection*> _graveyard;
    QTimer _sweepTimer;
};
