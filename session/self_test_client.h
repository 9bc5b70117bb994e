#pragma once

#include "model/models.h"

#include <QByteArray>
#include <QTcpSocket>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The self-test's side of the road, as a game adapter drives it: a connection to the bridge's position address
// that carries one POST of JSON after another while the endpoint's answers say keep-alive. A connection carries
// one exchange at a time; while one is busy, the next packet opens one of its own. Nothing is handed to the
// bridge directly.
class SelfTestConnection {
public:
    // Each step (the connection, each wait for the answer) may take this long at most; the endpoint answers at
    // once, and a refused connection is seen at once.
    static constexpr auto kStepLimit = std::chrono::seconds(5);

    // The self-test's packet for a point at `angle` on a circle of radius 8 around the origin in the x–z plane,
    // facing a quarter turn ahead: the adapters' keys in their order, the states alive and connected, the
    // capture time in UTC with milliseconds.
    static models::Json packet(const models::PairingClaim& claim, std::int64_t sequence, double angle,
                               models::Instant capturedAt);

    explicit SelfTestConnection(QUrl endpoint);
    ~SelfTestConnection();
    SelfTestConnection(const SelfTestConnection&) = delete;
    SelfTestConnection& operator=(const SelfTestConnection&) = delete;

    const QUrl& endpoint() const { return _endpoint; }
    // Open, and its last answer said keep-alive: it may carry the next packet.
    bool isReusable() const;

    // Connects if it is not connected yet; true once it is.
    QCoro::Task<bool> open();
    // Posts one packet: `makePacket` is asked for it only once the connection is open (so packets carry their
    // sequence numbers in the order their connections opened); when it gives nothing, nothing is sent. True when
    // a whole answer came back, whatever its status.
    QCoro::Task<bool> post(std::function<std::optional<models::Json>()> makePacket);

private:
    // Waits until `ready` holds, looked at again whenever the socket reports anything, at most `limit`.
    QCoro::Task<bool> _until(std::function<bool()> ready, std::chrono::milliseconds limit);

    QUrl _endpoint;
    // Deleted later: the last word of a socket can come from inside one of its own signals.
    std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> _socket;
    bool _keepAlive = false;
};
