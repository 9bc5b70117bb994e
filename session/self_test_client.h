#pragma once

#include "model/models.h"

#include <QTcpSocket>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

// The adapter self-test's side of one packet, sent the way a game adapter sends it: a connection of its own to
// the bridge's position address, one POST of JSON, the answer read to its end, the connection closed. Nothing
// is handed to the bridge directly. One client per packet; it owns its socket and drops it when it goes.
class SelfTestClient {
public:
    // Each step (the connection, each wait for the answer) may take this long at most; the endpoint answers at
    // once, and a refused connection is seen at once.
    static constexpr auto kStepLimit = std::chrono::seconds(5);

    // The self-test's packet for a point at `angle` on a circle of radius 8 around the origin in the x–z plane,
    // facing a quarter turn ahead: the adapters' keys in their order, the states alive and connected, the
    // capture time in UTC with milliseconds.
    static models::Json packet(const models::PairingClaim& claim, std::int64_t sequence, double angle,
                               models::Instant capturedAt);

    // Posts to `endpoint`. `makePacket` is asked for the packet only once the connection is open (so packets
    // carry their sequence numbers in the order their connections opened); when it gives nothing, nothing is
    // sent. True when an answer came back, whatever its status.
    QCoro::Task<bool> post(QUrl endpoint, std::function<std::optional<models::Json>()> makePacket);

private:
    QCoro::Task<bool> _connected();

    QTcpSocket _socket;
};
