#pragma once

#include "bridge/local_game_bridge.h"
#include "model/models.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

class SelfTestConnection;

#include <chrono>
#include <cstdint>
#include <memory>

// The adapter self-test: while it runs, a packet of a point moving on a circle goes to the bridge's position
// address five times a second, over the loopback as an adapter's would, on one kept connection while the endpoint
// keeps it (a packet whose turn comes while the last is still on its way opens a connection of its own). Sequence
// and angle live as long as the self-test object (the screen's), across stops, starts and connections: the
// sequence starts at the creation time in milliseconds and each packet takes the next one.
class SelfTest : public QObject {
    Q_OBJECT

public:
    static constexpr auto kInterval = std::chrono::milliseconds(200);
    static constexpr double kStep = 0.12;
    static constexpr double kTurn = 6.283185307179586;

    explicit SelfTest(models::Clock clock, QObject* parent = nullptr);
    ~SelfTest() override;

    // Sends a packet at once, then one every interval, to `bridge` for `claim`. Does nothing while running.
    void start(const models::PairingClaim& claim, QPointer<LocalGameBridge> bridge);
    void stop();
    bool isRunning() const { return _timer != nullptr; }

    // One packet: the angle moves on by a step when the send starts; sequence and angle are taken once the
    // connection is open, so that packets carry their numbers in the order their connections opened. A failure
    // is announced by packetFailed, never raised.
    QCoro::Task<> sendPacket(models::PairingClaim claim, QPointer<LocalGameBridge> bridge);

    // The last sequence number used, and the angle of the next packet's point before its step.
    std::int64_t sequence() const { return _sequence; }
    double angle() const { return _angle; }
    // Packets still on their way (each ends within a few seconds, answered or not).
    int packetsInFlight() const { return _packetsInFlight; }
    // Connections the self-test has opened so far.
    int connectionsOpened() const { return _connectionsOpened; }

Q_SIGNALS:
    // Started or stopped.
    void runningChanged();
    // A packet for `bridge` could not be delivered (nothing listened, the connection broke, no answer came).
    void packetFailed(const LocalGameBridge* bridge);

private:
    models::Clock _clock;
    std::unique_ptr<QTimer> _timer;
    std::int64_t _sequence;
    double _angle = 0.0;
    int _packetsInFlight = 0;
    int _connectionsOpened = 0;
    // The connection the last packet came back on, free for the next one.
    std::unique_ptr<SelfTestConnection> _kept;
};
