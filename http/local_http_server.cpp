#include "http/local_http_server.h"

#include "http/http_connection.h"
#include "http/inactivity_watch.h"
#include "http/loopback_stream.h"
#include "http/socket_calls.h"

#include "base/log.h"

#include <QCoreApplication>
#include <QTcpServer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

// Hands each accepted descriptor over as a LoopbackStream instead of a QTcpSocket.
class LoopbackTcpServer : public QTcpServer {
public:
    std::function<void(qintptr)> onConnection;

protected:
    void incomingConnection(qintptr descriptor) override { onConnection(descriptor); }
};

// ---- HttpRequestHandler -------------------------------------------------------------------------

HttpRequestHandler::~HttpRequestHandler()
{
    if (_servers != 0) {
        // A server would later resume this handler's coroutines into freed memory: stop here, loudly.
        std::fputs("HttpRequestHandler destroyed while a server still uses it; close the server first\n", stderr);
        std::abort();
    }
}

HttpErrorAnswer HttpRequestHandler::errorAnswer(int status) const
{
    switch (status) {
    case 400:
        return {"application/json; charset=utf-8",
                R"({"error":"bad_request","message":"The request could not be read."})"};
    case 431:
        return {"application/json; charset=utf-8",
                R"({"error":"request_header_fields_too_large","message":"The request head is too large."})"};
    default:
        return {"application/json; charset=utf-8", R"({"error":"internal_error"})"};
    }
}

// ---- LocalHttpServer -----------------------------------------------------------------------------

LocalHttpServer::LocalHttpServer(HttpRequestHandler* handler, HttpLimits limits, QObject* parent)
    : QObject(parent)
    , _handler(handler)
    , _limits(limits)
    , _server(new LoopbackTcpServer)
    , _watch(std::make_unique<InactivityWatch>(limits.inactivity))
    , _idleWatch(std::make_unique<InactivityWatch>(limits.keepAliveIdle))
{
    ++_handler->_servers;
    _server->setParent(this);
    _server->onConnection = [this](qintptr descriptor) { serveDevice(new LoopbackStream(descriptor)); };
    _sweepTimer.setSingleShot(true);
    _sweepTimer.setInterval(std::chrono::seconds(1));
    connect(&_sweepTimer, &QTimer::timeout, this, &LocalHttpServer::_buryFinished);
    connect(_server, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        Q_EMIT acceptFailed(_server->errorString());
        // The server pauses accepting after such an error (no descriptors left, for example); it serves on
        // once the cause may have passed.
        QTimer::singleShot(std::chrono::seconds(1), this, [this] {
            if (_server->isListening() && !_acceptingPaused) {
                _server->resumeAccepting();
            }
        });
    });
}

LocalHttpServer::~LocalHttpServer()
{
    closeForcibly();
    _connections.clear();
    _buryFinished();
}

void LocalHttpServer::_buryFinished()
{
    for (HttpConnection* connection : std::exchange(_graveyard, {})) {
        delete connection;
    }
}

void LocalHttpServer::listen(const QHostAddress& address, quint16 port)
{
    _server->setListenBacklogSize(socketcalls::defaultBacklog());
    if (!_server->listen(address, port)) {
        throw HttpListenError(_server->errorString().toStdString(),
                              _server->serverError() == QAbstractSocket::AddressInUseError);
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
    if (_handler) {
        --std::exchange(_handler, nullptr)->_servers;
    }
}

void LocalHttpServer::serveDevice(QIODevice* device)
{
    _buryFinished();
    if (!_handler) {
        delete device;
        return;
    }
    // At the limit, an idle or unfinished connection makes room, the one silent for the longest time first,
    // kept connections waiting for another request before any other: idle connections can never lock out an
    // adapter (nor use up the descriptors of the process). One whose request waits unread is never cut; when
    // there is none other, accepting pauses instead.
    while (_connections.size() >= _limits.maxConnections) {
        InactivityWatch::Entry* cuttable = _idleWatch->oldestCuttable();
        if (!cuttable) {
            cuttable = _watch->oldestCuttable();
        }
        if (!cuttable) {
            break;
        }
        cuttable->evict();
    }
    auto* raw = new HttpConnection(device, _limits, _watch.get(), _idleWatch.get(),
                                   [handler = _handler](int status) { return handler->errorAnswer(status); });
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
            server->_connectionDone(raw);
        }
    });
    // A connection that waits for its next request can be cut for room: accepting goes on if it paused.
    raw->setOnIdle([server = QPointer<LocalHttpServer>(this)] {
        if (server && server->_acceptingPaused && server->_server->isListening()) {
            server->_acceptingPaused = false;
            server->_server->resumeAccepting();
        }
    });
    _connections.emplace(raw, connection);
    if (_connections.size() >= _limits.maxConnections && !_watch->oldestCuttable() && !_idleWatch->oldestCuttable() &&
        _server->isListening()) {
        _acceptingPaused = true;
        _server->pauseAccepting();
    }
    _serve(this, _handler, std::move(connection));
}

void LocalHttpServer::_connectionDone(HttpConnection* connection)
{
    _connections.erase(connection);
    if (_acceptingPaused && _connections.size() < _limits.maxConnections) {
        _acceptingPaused = false;
        if (_server->isListening()) {
            _server->resumeAccepting();
        }
    }
}

QCoro::Task<> LocalHttpServer::_serve(QPointer<LocalHttpServer> server, HttpRequestHandler* handler,
                                      std::shared_ptr<HttpConnection> connection)
{
    // Nobody awaits this task: nothing may escape it. One request after another, each answered before the next
    // head is read: pipelined requests are answered in their order.
    try {
        for (;;) {
            auto reading = connection->readHead();
            auto head = co_await std::move(reading);
            if (!head || !server || !server->_handler) {
                break;
            }
            HttpRequest request(connection.get(), std::move(*head));
            auto handling = handler->handleRequest(request);
            co_await std::move(handling);
            if (!server || !server->_handler) {
                break;
            }
            auto continuing = connection->readyForNext();
            if (!co_await std::move(continuing)) {
                break;
            }
        }
    } catch (const std::exception& error) {
        qCWarning(httpLog).noquote() << "a connection ended by an error:" << error.what();
    } catch (...) {
        qCWarning(httpLog) << "a connection ended by an unknown error";
    }
    connection->finish();
}
