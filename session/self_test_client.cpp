#include "session/self_test_client.h"

#include "model/adapters.h"
#include "model/instant.h"

#include <QCoroSignal>
#include <QHostAddress>

#include <cmath>

using models::Json;

Json SelfTestClient::packet(const models::PairingClaim& claim, std::int64_t sequence, double angle,
                            models::Instant capturedAt)
{
    Json position = Json::object();
    position["x"] = 8 * std::cos(angle);
    position["y"] = 0;
    position["z"] = 8 * std::sin(angle);
    Json packet = Json::object();
    packet["protocol_version"] = models::kProtocolVersion;
    packet["adapter_id"] = claim.adapterId();
    packet["game_slug"] = claim.gameSlug();
    packet["sequence"] = sequence;
    packet["position"] = std::move(position);
    packet["facing_radians"] = angle + 1.5707963267948966;
    packet["life_state"] = models::wireName(models::VududedorLifeState::alive);
    packet["link_state"] = models::wireName(models::VududedorLinkState::connected);
    packet["captured_at"] = models::formatUtc(capturedAt);
    return packet;
}

// True once the socket has connected; false when the connection failed or took longer than a step may. (A plain
// wait for `connected` would sit out the whole limit when the endpoint refuses the connection.)
QCoro::Task<bool> SelfTestClient::_connected()
{
    while (_socket.state() == QAbstractSocket::HostLookupState || _socket.state() == QAbstractSocket::ConnectingState) {
        auto changing = qCoro(&_socket, &QAbstractSocket::stateChanged, std::chrono::milliseconds(kStepLimit));
        if (!co_await std::move(changing)) {
            co_return false;
        }
    }
    co_return _socket.state() == QAbstractSocket::ConnectedState;
}

QCoro::Task<bool> SelfTestClient::post(QUrl endpoint, std::function<std::optional<Json>()> makePacket)
{
    _socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(endpoint.port()));
    auto connecting = _connected();
    bool answered = false;
    if (co_await std::move(connecting)) {
        if (const std::optional<Json> packet = makePacket()) {
            const QByteArray body = QByteArray::fromStdString(models::compactJson(*packet));
            _socket.write("POST " + endpoint.path().toUtf8() +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(endpoint.port()) +
                          "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            // The answer is read to its end: the endpoint closes the connection after it, as the request asked. The
            // socket keeps what it received after the close. Its status does not matter.
            while (_socket.state() == QAbstractSocket::ConnectedState) {
                auto closing = qCoro(&_socket, &QAbstractSocket::stateChanged, std::chrono::milliseconds(kStepLimit));
                if (!co_await std::move(closing)) {
                    break; // no end within a step's time
                }
            }
            answered = _socket.state() != QAbstractSocket::ConnectedState && _socket.readAll().startsWith("HTTP/1.1 ");
        }
    }
    // Closed at once, dropping whatever is still open.
    _socket.abort();
    co_return answered;
}
