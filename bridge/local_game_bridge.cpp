#include "bridge/local_game_bridge.h"

#include "base/async.h"
#include "base/log.h"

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
    HttpLimits limits = endpointLimits();
    limits.inactivity = _bodyInactivity;
    std::unique_ptr<LocalHttpServer, ServerDeleter> server(new LocalHttpServer(this, limits));
    server->listen(QHostAddress(QHostAddress::LocalHost), _port);
    connect(server.get(), &LocalHttpServer::acceptFailed, this, [this] { _handleServerError(); });
    // The same port on the IPv6 loopback too, where the system has one: an adapter that names "localhost" may
    // land there, and another program must not answer it in the bridge's place. Not getting it is no failure:
    // the endpoint is 127.0.0.1.
    std::unique_ptr<LocalHttpServer, ServerDeleter> ipv6(new LocalHttpServer(this, limits));
    try {
        ipv6->listen(QHostAddress(QHostAddress::LocalHostIPv6), server->port());
        connect(ipv6.get(), &LocalHttpServer::acceptFailed, this, [this] { _handleServerError(); });
        _ipv6Server = std::move(ipv6);
    } catch (const HttpListenError& error) {
        if (error.addressInUse) {
            qCWarning(bridgeLog).noquote()
                << QStringLiteral("[::1]:%1 is held by another program: adapters that send to localhost may reach it "
                                  "instead of this one (127.0.0.1:%1 is this program's)")
                       .arg(server->port());
        } else {
            qCInfo(bridgeLog).noquote() << "no IPv6 loopback here:" << error.what();
        }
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
    // An adapter keeps one connection for its packets: a page or program holding many idle ones cannot lock it
    // out, since the oldest idle one makes room.
    limits.maxConnections = kMaxConnections;
    limits.maxRequestsPerConnection = kMaxRequestsPerConnection;
    limits.keepAliveIdle = kKeepAliveIdle;
    return limits;
}

HttpErrorAnswer LocalGameBridge::errorAnswer(int status) const
{
    if (status == 500) {
        return {kJsonContentType, models::compactJson(errorBody("bridge_error"))};
    }
    return HttpRequestHandler::errorAnswer(status);
}

void LocalGameBridge::_writeJson(HttpRequest& request, int status, const Json& body, HttpRequest::After after)
{
    request.respond(status, kJsonContentType, models::compactJson(body), after);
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
            _logRefusal(403);
            _writeJson(request, 403, errorBody("forbidden"), HttpRequest::After::close);
            co_return;
        }
        const std::string_view path = request.path();
        if (request.method() == "GET" && path == "/v1/status") {
            _writeJson(request, 200, statusDocument());
            co_return;
        }
        const bool roomRoute = path == "/v1/room-snapshot";
        if (request.method() != "POST" || (!roomRoute && path != "/v1/position")) {
            _logRefusal(404);
            _writeJson(request, 404, errorBody("not_found"));
            co_return;
        }
        if (_claim.expiresAt() <= _clock()) {
            _logRefusal(410);
            // The session is over for good: the conversation ends with it.
            _writeJson(request, 410, errorBody("session_expired"), HttpRequest::After::close);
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
                throw HttpBodyTooLarge(); // answered as any body over the limit: 400, and the connection closes
            }
        }

        models::AdapterPost post = models::readAdapterPost(body, roomRoute, _claim, _clock());
        std::optional<models::LocalRoomSnapshot> snapshot = std::move(post.snapshot);
        std::optional<models::LocalPositionPacket> packet = post.packet;
        if (!stillServing()) {
            co_return;
        }
        if (packet->sequence() <= _lastSequence) {
            _logRefusal(409);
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
        _logRefusal(400);
        if (stillServing()) {
            Json refused = errorBody("invalid_packet");
            refused["message"] = "Packet is too large.";
            _writeJson(request, 400, refused, HttpRequest::After::close);
        }
    } catch (const models::FormatError& error) {
        // What the packet held stays out of the log: its validation message may quote it.
        _logRefusal(400);
        if (stillServing()) {
            static const QMetaMethod refusedSignal = QMetaMethod::fromSignal(&LocalGameBridge::packetRefused);
            if (isSignalConnected(refusedSignal)) {
                Q_EMIT packetRefused(body, error);
            }
            Json refused = errorBody("invalid_packet");
            refused["message"] = error.message;
            _writeJson(request, 400, refused);
        }
    } catch (const std::exception& error) {
        qCWarning(bridgeLog).noquote() << "a request ended in an error (500):" << error.what();
        if (stillServing()) {
            _writeJson(request, 500, errorBody("bridge_error"), HttpRequest::After::close);
        }
    } catch (...) {
        qCWarning(bridgeLog) << "a request ended in an unknown error (500)";
        if (stillServing()) {
            _writeJson(request, 500, errorBody("bridge_error"), HttpRequest::After::close);
        }
    }
}

void LocalGameBridge::_logRefusal(int status)
{
    if (const int times = _refusals.take(status)) {
        qCInfo(bridgeLog) << "refused" << times << (times == 1 ? "request" : "requests") << "with" << status
                          << "since the last line of this kind";
    }
}

QString LocalGameBridge::_publishErrorText(const std::exception_ptr& error) const
{
    try {
        std::rethrow_exception(error);
    } catch (const ProcedureError& refused) {
        switch (refusalKind(refused)) {
        case RefusalKind::procedureMissing:
            return kProcedureMissingText;
        case RefusalKind::notPermitted:
            return kSessionInvalidText;
        case RefusalKind::anotherRoomBridge:
            return kOtherBridgeText;
        case RefusalKind::other:
            break;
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
                _logPublishFailure(failure);
                _lastError = _publishErrorText(failure);
            } else if (accepted) {
                _lastPublishedPacket = packet;
                ++_publishedCount;
                _lastError.reset();
            } else {
                if (const int times = _publishFailures.take(0)) {
                    qCWarning(bridgeLog) << "the backend did not accept" << times
                                         << (times == 1 ? "publish" : "publishes")
                                         << "since the last line of this kind";
                }
                _lastError = kNotAcceptedText;
            }
        }
        _publishing = false;
        _notify();
    } catch (const std::exception& error) {
        qCWarning(bridgeLog).noquote() << "a forwarding step failed:" << error.what();
    } catch (...) {
        qCWarning(bridgeLog) << "a forwarding step failed for an unknown reason";
    }
}

// The kind of failure and how often, never what was published.
void LocalGameBridge::_logPublishFailure(const std::exception_ptr& failure)
{
    QString kind;
    try {
        std::rethrow_exception(failure);
    } catch (const ProcedureError& refused) {
        kind = QStringLiteral("refused with code %1").arg(QString::fromStdString(refused.code));
    } catch (const async::TimeoutError&) {
        kind = QStringLiteral("no answer within the publish limit");
    } catch (const std::exception& error) {
        kind = QString::fromUtf8(error.what());
    } catch (...) {
        kind = QStringLiteral("an unknown failure");
    }
    if (const int times = _publishFailures.take(static_cast<int>(qHash(kind)))) {
        qCWarning(bridgeLog).noquote() << "publishing failed" << times << (times == 1 ? "time:" : "times:") << kind;
    }
}
