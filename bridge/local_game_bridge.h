#pragma once

#include "backend/vududed_repository.h"
#include "base/log.h"
#include "base/repeating_scheduler.h"
#include "http/local_http_server.h"
#include "model/models.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

// The bridge was used after dispose.
class BridgeStateError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The meeting point with game adapters for one connector session: a loopback HTTP endpoint that takes
// position packets and room snapshots, the link status derived from what arrived and what reached the
// backend, and the loop that forwards the newest accepted packet at most five times a second.
// Observable through `changed`. Runs on the one event loop.
class LocalGameBridge : public QObject, public HttpRequestHandler {
    Q_OBJECT

public:
    static constexpr quint16 kDefaultPort = 38473;
    static constexpr std::size_t kMaxBodyBytes = models::kMaxPacketBytes;
    static constexpr auto kForwardInterval = std::chrono::milliseconds(200);
    static constexpr auto kNotifyInterval = std::chrono::seconds(1);
    static constexpr auto kPublishLimit = std::chrono::seconds(5);
    static constexpr auto kBodyInactivity = std::chrono::seconds(3);
    // Kept connections: at most this many open, idle ones closed after kKeepAliveIdle, each carrying at most
    // kMaxRequestsPerConnection requests.
    static constexpr std::size_t kMaxConnections = 32;
    static constexpr std::size_t kMaxRequestsPerConnection = 10'000;
    static constexpr auto kKeepAliveIdle = std::chrono::seconds(5);

    LocalGameBridge(models::PairingClaim claim, VududedRepository repository,
                    models::Clock clock = models::systemClock(),
                    RepeatingScheduler& scheduler = RepeatingScheduler::eventLoop(), QObject* parent = nullptr);
    ~LocalGameBridge() override;

    // Binds 127.0.0.1:port (and the same port on [::1] where it can) and starts both timers. Throws
    // BridgeStateError after dispose and SocketError when 127.0.0.1:port cannot be bound (the bridge then stays
    // stopped).
    QCoro::Task<> start();
    // Closes the endpoint and the timers; requests in progress get no answer. start may run again.
    QCoro::Task<> stop();
    // Final: cuts every connection, cancels the timers and releases the listeners.
    void dispose();

    // The loopback port to bind; set before start (0 picks a free one). Tests and the harness choose theirs.
    void setPort(quint16 port) { _port = port; }
    // The port the endpoint listens on, or the one it will bind while it does not listen.
    quint16 port() const;

    const models::PairingClaim& claim() const { return _claim; }
    bool isRunning() const { return _server != nullptr; }
    QString endpoint() const;
    QString roomSnapshotEndpoint() const;
    QString statusLabel() const;
    bool isGameLinked() const;
    int acceptedCount() const { return _acceptedCount; }
    int publishedCount() const { return _publishedCount; }
    const std::optional<models::LocalPositionPacket>& latestPacket() const { return _latestPacket; }
    const std::optional<models::LocalRoomSnapshot>& latestRoomSnapshot() const { return _latestRoomSnapshot; }
    const std::optional<models::LocalPositionPacket>& lastPublishedPacket() const { return _lastPublishedPacket; }
    // The latest accepted packet is still fresh by the bridge's clock (none is not).
    bool hasFreshPacket() const;
    const std::optional<QString>& lastError() const { return _lastError; }
    // A publish is on its way to the backend.
    bool isPublishing() const { return _publishing; }
    // Requests whose head has arrived and which have not been answered or cut yet.
    int requestsInProgress() const { return _requestsInProgress; }

    // What one adapter connection may cost.
    static HttpLimits endpointLimits();

    // The status document served at GET /v1/status.
    models::Json statusDocument() const;

    // Tests shorten the publish limit; the product keeps kPublishLimit.
    void setPublishTimeLimit(std::chrono::milliseconds limit) { _publishLimit = limit; }
    // Tests shorten the silence a head or body may keep; the product keeps kBodyInactivity. Set before start.
    void setBodyInactivityLimit(std::chrono::milliseconds limit) { _bodyInactivity = limit; }

Q_SIGNALS:
    // The visible state may have changed: re-read the properties.
    void changed();
    // One request was answered (for diagnostics: the bridge harness prints it). The texts live only during
    // the call; the message is that of a 400 answer, else empty.
    void requestAnswered(std::string_view method, std::string_view path, int status, std::string_view message);
    // A body was refused for breaking a rule, just before its 400 answer (for diagnostics: the bridge harness says
    // where in the packet). The body and the failure live only during the call.
    void packetRefused(std::string_view body, const models::FormatError& refusal);

public:
    QCoro::Task<> handleRequest(HttpRequest& request) override;
    HttpErrorAnswer errorAnswer(int status) const override;

private:
    QCoro::Task<> _handleRequest(HttpRequest& request);
    void _handleServerError();
    QCoro::Task<> _flushLatest();
    void _notify();
    void _writeJson(HttpRequest& request, int status, const models::Json& body,
                    HttpRequest::After after = HttpRequest::After::keepIfAllowed);
    bool _isGameLinkedAt(models::Instant now) const;
    QString _endpointFor(QStringView path) const;
    QString _publishErrorText(const std::exception_ptr& error) const;
    void _logRefusal(int status);
    void _logPublishFailure(const std::exception_ptr& failure);

    struct ServerDeleter {
        void operator()(LocalHttpServer* server) const;
    };

    VududedRepository _repository;
    models::PairingClaim _claim;
    models::Clock _clock;
    RepeatingScheduler& _scheduler;
    quint16 _port = kDefaultPort;
    std::unique_ptr<LocalHttpServer, ServerDeleter> _server;
    // The same port on [::1], held beside the endpoint where the system has IPv6.
    std::unique_ptr<LocalHttpServer, ServerDeleter> _ipv6Server;
    // Runs while an accepted packet waits to be forwarded or a publish is out; paused otherwise.
    std::unique_ptr<RepeatingStep> _forwardTimer;
    std::unique_ptr<RepeatingStep> _notifyTimer;
    std::optional<models::LocalPositionPacket> _pendingPacket;
    std::optional<models::LocalRoomSnapshot> _pendingSnapshot;
    std::optional<models::LocalPositionPacket> _latestPacket;
    std::optional<models::LocalRoomSnapshot> _latestRoomSnapshot;
    std::optional<models::LocalPositionPacket> _lastPublishedPacket;
    bool _publishing = false;
    bool _disposed = false;
    std::uint64_t _generation = 0;
    std::int64_t _lastSequence = -1;
    int _acceptedCount = 0;
    int _publishedCount = 0;
    int _requestsInProgress = 0;
    std::optional<QString> _lastError;
    std::chrono::milliseconds _publishLimit = kPublishLimit;
    std::chrono::milliseconds _bodyInactivity = kBodyInactivity;
    LogThrottle _refusals;
    LogThrottle _publishFailures;
};

// A request may reach the packet handling only from a native program on this computer: no browser
// marks (Origin, Sec-Fetch-Site) and a loopback Host naming the bound port.
bool isLocalAdapterRequest(const HttpRequestHead& head, quint16 boundPort);
