#include "bridge/local_game_bridge.h"

#include "base/async.h"

#include <QElapsedTimer>
#include <QMetaMethod>
#include <QPointer>
#include <QScopeGuard>

using models::Json;

namespace {

const QString kServerErrorText =
    QStringLiteral("ローカル接続を維持できませんでした。PELTO VUDUDEDを再起動してください。");
const QString kNotAcceptedText = QStringLiteral("PELTOがゲーム情報を受理しませんでした。接続をやり直してください。");
const QString kProcedureMissingText =
    QStringLiteral("部屋情報を送るサーバー機能が利用できません。PELTOの更新を確認してください。");
const QString kSessionInvalidText =
    QStringLiteral("接続の有効性を確認できません。スマートフォンで接続コードを作り直してください。");
const QString kOtherBridgeText =
    QStringLiteral("別のPCがこの通話のゲーム情報を送信中です。担当を交代する場合は、元の接続を終了してください。");
const QString kPublishFailedText =
    QStringLiteral("PELTOへゲーム情報を送信できません。接続コードと通信を確認してください。");

constexpr const char* kJsonContentType = "application/json; charset=utf-8";

Json errorBody(const char* error)
{
    Json body = Json::object();
    body["error"] = error;
    return body;
}

} // namespace

bool isLocalAdapterRequest(const HttpRequestHead& head, quint16 boundPort)
{
    return head.fieldCount("origin") == 0 && head.fieldCount("sec-fetch-site") == 0 && head.hasLoopbackHost(boundPort);
}

namespace {

// Timers of the event loop, owned by the handle.
class TimerStep : public RepeatingStep {
public:
    TimerStep(std::chrono::milliseconds interval, std::function<void()> step)
        : _interval(interval)
    {
        _timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&_timer, &QTimer::timeout, this, [this, step = std::move(step)] {
            // The first run after a resume may have come early; the ones after it keep the interval.
            _timer.setInterval(_interval);
            _lastRun.start();
            step();
        });
        _lastRun.start();
        _timer.start(_interval);
    }

    void pause() override { _timer.stop(); }
    void resume() override
    {
        if (_timer.isActive()) {
            return;
        }
        const auto since = std::chrono::milliseconds(_lastRun.elapsed());
        _timer.start(std::max(std::chrono::milliseconds(0), _interval - since));
    }
    bool isRunning() const override { return _timer.isActive(); }

private:
    std::chrono::milliseconds _interval;
    QTimer _timer;
    QElapsedTimer _lastRun;
};

class EventLoopScheduler : public RepeatingScheduler {
public:
    std::unique_ptr<RepeatingStep> every(std::chrono::milliseconds interval, std::function<void()> step) override
    {
        return std::make_unique<TimerStep>(interval, std::move(step));
    }
};

} // namespace

RepeatingScheduler& RepeatingScheduler::eventLoop()
{
    static EventLoopScheduler scheduler;
    return scheduler;
}

void LocalGameBridge::ServerDeleter::operator()(LocalHttpServer* server) const
{
    server->closeForcibly();
    // Not deleted on the spot: the server may be in the middle of one of its own signals.
    server->deleteLater();
}

LocalGameBridge::LocalGameBridge(models::PairingClaim claim, VududedRepository repository, models::Clock clock,
                                 RepeatingScheduler& scheduler, QObject* parent)
    : QObject(parent)
    , _repository(repository)
    , _claim(std::move(claim))
    , _clock(std::move(clock))
    , _scheduler(scheduler)
{
}

LocalGameBridge::~LocalGameBridge()
{
    dispose();
}

QString LocalGameBridge::_endpointFor(QStringView path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

quint16 LocalGameBridge::port() const
{
    return _server ? _server->port() : _port;
}

QString LocalGameBridge::endpoint() const
{
    return _endpointFor(u"/v1/position");
}

QString LocalGameBridge::roomSnapshotEndpoint() const
{
    return _endpointFor(u"/v1/room-snapshot");
}

bool LocalGameBridge::_isGameLinkedAt(models::Instant now) const
{
    return isRunning() && !_lastError && _claim.expiresAt() > now && _lastPublishedPacket &&
           _lastPublishedPacket->isFresh(now) &&
           _lastPublishedPacket->linkState() == models::VududedorLinkState::connected;
}

bool LocalGameBridge::hasFreshPacket() const
{
    return _latestPacket && _latestPacket->isFresh(_clock());
}

bool LocalGameBridge::isGameLinked() const
{
    return _isGameLinkedAt(_clock());
}

QString LocalGameBridge::statusLabel() const
{
    const models::Instant now = _clock();
    if (!isRunning()) {
        return QStringLiteral("停止中");
    }
    if (_claim.expiresAt() <= now) {
        return QStringLiteral("接続期限切れ");
    }
    if (_lastError) {
        return QStringLiteral("送信を確認できません");
    }
    if (_isGameLinkedAt(now)) {
        return QStringLiteral("ゲーム連携中");
    }
    if (!_latestPacket) {
        return QStringLiteral("ゲーム情報未受信");
    }
    if (!_latestPacket->isFresh(now)) {
        return QStringLiteral("ゲーム情報の更新停止");
    }
    if (_latestPacket->linkState() == models::VududedorLinkState::disconnected) {
        return QStringLiteral("ゲームから切断");
    }
    return QStringLiteral("PELTOへの送信確認中");
}

Json LocalGameBridge::statusDocument() const
{
    const bool roomSnapshots = models::supportsRoomSnapshots(_claim.gameSlug());
    Json document = Json::object();
    document["product"] = models::kProductName;
    document["connector_version"] = models::kConnectorVersion;
    document["protocol_version"] = models::kProtocolVersion;
    document["adapter_id"] = _claim.adapterId();
    document["game_slug"] = _claim.gameSlug();
    document["session_expires_at"] = models::formatUtc(_claim.expiresAt());
    document["accepted_packets"] = _acceptedCount;
    document["published_packets"] = _publishedCount;
    document["room_snapshot_supported"] = roomSnapshots;
    document["lobby_supported"] = roomSnapshots;
    document["game_linked"] = isGameLinked();
    document["status"] = statusLabel().toStdString();
    return document;
}

QCoro::Task<> LocalGameBridge::start()
{
    if (_disposed) {
        throw BridgeStateError("Bridge is disposed.");
    }
    if (_server) {
        co_return;
    }
    std::unique_ptr<LocalHttpServer, ServerDeleter> server(new LocalHttpServer(this, endpointLimits()));
    server->listen(QHostAddress(QHostAddress::LocalHost), _port);
    connect(server.get(), &LocalHttpServer::acceptFailed, this, [this] { _handleServerError(); });
    // The same port on the IPv6 loopback too, where the system has one: an adapter that names "localhost" may
    // land there, and another program must not answer it in the bridge's place. Not getting it is no failure:
    // the endpoint is 127.0.0.1.
    std::unique_ptr<LocalHttpServer, ServerDeleter> ipv6(new LocalHttpServer(this, endpointLimits()));
    try {
        ipv6->listen(QHostAddress(QHostAddress::LocalHostIPv6), server->port());
        connect(ipv6.get(), &LocalHttpServer::acceptFailed, this, [this] { _handleServerError(); });
        _ipv6Server = std::move(ipv6);
    } catch (const HttpListenError&) {
    }
    _server = std::move(server);

    _forwardTimer = _scheduler.every(kForwardInterval, [this] { _flushLatest(); });
    _forwardTimer->pause(); // until a packet waits
    _notifyTimer = _scheduler.every(kNotifyInterval, [this] { _notify(); });
    _notify();
}

QCoro::Task<> LocalGameBridge::stop()
{
    ++_generation;
    _forwardTimer.reset();
    _notifyTimer.reset();
    _pendingPacket.reset();
    _pendingSnapshot.reset();
    // Cleared first, so that requests cut by the close see a stopped bridge.
    auto server = std::move(_server);
    auto ipv6 = std::move(_ipv6Server);
    server.reset();
    ipv6.reset();
    _notify();
    co_return;
}

void LocalGameBridge::dispose()
{
    if (_disposed) {
        return;
    }
    _disposed = true;
    ++_generation;
    _forwardTimer.reset();
    _notifyTimer.reset();
    auto server = std::move(_server);
    auto ipv6 = std::move(_ipv6Server);
    server.reset();
    ipv6.reset();
    disconnect(this, &LocalGameBridge::changed, nullptr, nullptr);
}

void LocalGameBridge::_notify()
{
    if (!_disposed) {
        Q_EMIT changed();
    }
}

void LocalGameBridge::_handleServerError()
{
    _lastError = kServerErrorText;
    _notify();
}

HttpLimits LocalGameBridge::endpointLimits()
{
    HttpLimits limits;
    limits.maxBodyWireBytes = kMaxBodyBytes + 16 * 1024;
    limits.inactivity = kBodyInactivity;
    return limits;
}

HttpErrorAnswer LocalGameBridge::errorAnswer(int status) const
{
    if (status == 500) {
        return {kJsonContentType, models::compactJson(errorBody("bridge_error"))};
    }
    return HttpRequestHandler::errorAnswer(status);
}

void LocalGameBridge::_writeJson(HttpRequest& request, int status, const Json& body)
{
    request.respond(status, kJsonContentType, models::compactJson(body));
    static const QMetaMethod answered = QMetaMethod::fromSignal(&LocalGameBridge::requestAnswered);
    if (isSignalConnected(answered)) {
        const auto message = body.find("message");
        Q_EMIT requestAnswered(request.method(), request.path(), status,
                               status == 400 && message != body.end() && message->is_string()
                                   ? std::string_view(message->get_ref<const std::string&>())
                                   : std::string_view());
    }
}

QCoro::Task<> LocalGameBridge::handleRequest(HttpRequest& request)
{
    return _handleRequest(request);
}

QCoro::Task<> LocalGameBridge::_handleRequest(HttpRequest& request)
{
    const std::uint64_t generation = _generation;
    const QPointer<LocalGameBridge> self(this);
    // Counted while this request is served, whichever way it ends.
    ++_requestsInProgress;
    const auto served = qScopeGuard([self] {
        if (self) {
            --self->_requestsInProgress;
        }
    });
    const auto stillServing = [&] { return self && !_disposed && _server && _generation == generation; };
    std::string body;
    try {
        if (!isLocalAdapterRequest(request.head(), _server->port())) {
            _writeJson(request, 403, errorBody("forbidden"));
            co_return;
        }
        const std::string_view path = request.path();
        if (request.method() == "GET" && path == "/v1/status") {
            _writeJson(request, 200, statusDocument());
            co_return;
        }
        const bool roomRoute = path == "/v1/room-snapshot";
        if (request.method() != "POST" || (!roomRoute && path != "/v1/position")) {
            _writeJson(request, 404, errorBody("not_found"));
            co_return;
        }
        if (_claim.expiresAt() <= _clock()) {
            _writeJson(request, 410, errorBody("session_expired"));
            co_return;
        }

        for (;;) {
            auto reading = request.readBodyChunk();
            std::optional<std::string> chunk = co_await std::move(reading);
            if (!stillServing()) {
                co_return;
            }
            if (!chunk) {
                break;
            }
            body += *chunk;
            if (body.size() > models::kMaxPacketBytes) {
                throw models::FormatError("Packet is too large.");
            }
        }

        models::AdapterPost post = models::readAdapterPost(body, roomRoute, _claim, _clock());
        std::optional<models::LocalRoomSnapshot> snapshot = std::move(post.snapshot);
        std::optional<models::LocalPositionPacket> packet = post.packet;
        if (!stillServing()) {
            co_return;
        }
        if (packet->sequence() <= _lastSequence) {
            _writeJson(request, 409, errorBody("sequence_not_newer"));
            co_return;
        }
        _lastSequence = packet->sequence();
        _pendingPacket = packet;
        _pendingSnapshot = snapshot;
        if (_forwardTimer) {
            _forwardTimer->resume();
        }
        _latestPacket = packet;
        _latestRoomSnapshot = std::move(snapshot);
        ++_acceptedCount;
        Json accepted = Json::object();
        accepted["accepted"] = true;
        accepted["sequence"] = packet->sequence();
        _writeJson(request, 202, accepted);
        // Last: a listener may delete the bridge, and nothing of it is touched after this.
        if (self) {
            _notify();
        }
    } catch (const HttpBodyTooLarge&) {
        if (stillServing()) {
            Json refused = errorBody("invalid_packet");
            refused["message"] = "Packet is too large.";
            _writeJson(request, 400, refused);
        }
    } catch (const models::FormatError& error) {
        if (stillServing()) {
            static const QMetaMethod refusedSignal = QMetaMethod::fromSignal(&LocalGameBridge::packetRefused);
            if (isSignalConnected(refusedSignal)) {
                Q_EMIT packetRefused(body, error);
            }
            Json refused = errorBody("invalid_packet");
            refused["message"] = error.message;
            _writeJson(request, 400, refused);
        }
    } catch (...) {
        if (stillServing()) {
            _writeJson(request, 500, errorBody("bridge_error"));
        }
    }
}

QString LocalGameBridge::_publishErrorText(const std::exception_ptr& error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const ProcedureError& refused) {
        if (refused.code == "PGRST202" || refused.code == "42883") {
            return kProcedureMissingText;
        }
        if (refused.code == "42501") {
            return kSessionInvalidText;
        }
        if (refused.message.find("another room bridge is active") != std::string::npos) {
            return kOtherBridgeText;
        }
        return kPublishFailedText;
    } catch (...) {
        return kPublishFailedText;
    }
}

QCoro::Task<> LocalGameBridge::_flushLatest()
{
    // Started by the timer and never awaited: nothing may escape.
    try {
        if (!_pendingPacket && _forwardTimer) {
            // Nothing waits: no more wake-ups until an adapter posts again.
            _forwardTimer->pause();
        }
        if (_publishing || !isRunning() || _disposed) {
            co_return;
        }
        const std::uint64_t generation = _generation;
        std::optional<models::LocalRoomSnapshot> snapshot = std::exchange(_pendingSnapshot, std::nullopt);
        std::optional<models::LocalPositionPacket> packet = std::exchange(_pendingPacket, std::nullopt);
        if (!packet) {
            co_return;
        }
        const models::Instant now = _clock();
        if (!packet->isFresh(now) || _claim.expiresAt() <= now) {
            co_return;
        }
        const QPointer<LocalGameBridge> self(this);
        _publishing = true;
        _notify();
        if (!self) {
            co_return; // a listener deleted the bridge
        }

        bool accepted = false;
        std::exception_ptr failure;
        try {
            auto publish = snapshot ? _repository.publishRoomSnapshot(_claim, *snapshot)
                                    : _repository.publishPosition(_claim, *packet);
            auto limited = async::withTimeout(std::move(publish), _publishLimit);
            accepted = co_await std::move(limited);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        if (!_disposed && _generation == generation) {
            if (failure) {
                _lastError = _publishErrorText(failure);
            } else if (accepted) {
                _lastPublishedPacket = packet;
                ++_publishedCount;
                _lastError.reset();
            } else {
                _lastError = kNotAcceptedText;
            }
        }
        _publishing = false;
        _notify();
    } catch (...) {
    }
}
