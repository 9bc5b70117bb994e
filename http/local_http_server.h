#pragma once

#include "http/http_request.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <memory>
#include <unordered_map>
#include <vector>

class QIODevice;
class HttpConnection;
class InactivityWatch;
class LoopbackTcpServer;

// An HTTP/1.1 server with one coroutine per connection, which serves the connection's requests one after another
// (pipelined ones in order) while its answers say keep-alive. See HttpRequestHandler for how long its handler must
// live.
class LocalHttpServer : public QObject {
    Q_OBJECT

public:
    LocalHttpServer(HttpRequestHandler* handler, HttpLimits limits, QObject* parent = nullptr);
    ~LocalHttpServer() override;

    // Binds address:port (port 0: any free port). Throws HttpListenError with the platform's text.
    void listen(const QHostAddress& address, quint16 port);
    quint16 port() const;
    bool isListening() const;

    // Stops accepting and cuts every open connection at once; requests in progress get no answer. The
    // handlers' waiting coroutines resume before this returns, and the handler is never called again: the
    // server is finished for good.
    void closeForcibly();

    std::size_t openConnections() const { return _connections.size(); }

    // Serves one connection whose bytes come from an in-process stream instead of a socket (the fuzzer's
    // way in). The server takes the device over.
    void serveDevice(QIODevice* device);

Q_SIGNALS:
    // The stream of incoming connections failed (for example, no descriptors were left).
    void acceptFailed(const QString& message);

private:
    void _buryFinished();
    void _connectionDone(HttpConnection* connection);
    static QCoro::Task<> _serve(QPointer<LocalHttpServer> server, HttpRequestHandler* handler,
                                std::shared_ptr<HttpConnection> connection);

    HttpRequestHandler* _handler;
    HttpLimits _limits;
    LoopbackTcpServer* _server;
    std::unique_ptr<InactivityWatch> _watch;
    // Kept connections waiting for their next request.
    std::unique_ptr<InactivityWatch> _idleWatch;
    std::unordered_map<HttpConnection*, std::shared_ptr<HttpConnection>> _connections;
    std::vector<HttpConnection*> _graveyard;
    QTimer _sweepTimer;
    // Accepting waits while every connection holds a request that may not be cut.
    bool _acceptingPaused = false;
};
