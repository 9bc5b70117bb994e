#include "session/self_test.h"

#include "session/self_test_client.h"

#include <QLoggingCategory>
#include <QUrl>

namespace {

std::int64_t millisecondsSinceEpoch(models::Instant instant)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
}

} // namespace

SelfTest::SelfTest(models::Clock clock, QObject* parent)
    : QObject(parent)
    , _clock(std::move(clock))
    , _sequence(millisecondsSinceEpoch(_clock()))
{
}

SelfTest::~SelfTest() = default;

void SelfTest::start(const models::PairingClaim& claim, QPointer<LocalGameBridge> bridge)
{
    if (_timer) {
        return;
    }
    _timer = std::make_unique<QTimer>();
    connect(_timer.get(), &QTimer::timeout, this, [this, claim, bridge] { sendPacket(claim, bridge); });
    _timer->start(kInterval);
    Q_EMIT runningChanged();
    sendPacket(claim, bridge);
}

void SelfTest::stop()
{
    // A run after a pause starts on a connection of its own: the endpoint may have closed the kept one.
    _kept.reset();
    if (!_timer) {
        return;
    }
    _timer.reset();
    Q_EMIT runningChanged();
}

QCoro::Task<> SelfTest::sendPacket(models::PairingClaim claim, QPointer<LocalGameBridge> bridge)
{
    const QPointer<SelfTest> self(this);
    ++_packetsInFlight;
    // The point turns by a step per packet. The angle stays within one turn, so the facing sent (a quarter
    // turn ahead) stays within the endpoint's bound however long the test runs.
    _angle += kStep;
    if (_angle >= kTurn) {
        _angle -= kTurn;
    }
    bool sent = false;
    std::unique_ptr<SelfTestConnection> connection;
    if (bridge) {
        const QUrl endpoint(bridge->endpoint());
        // The kept connection when it is free and leads where this packet goes; a new one otherwise.
        if (_kept && _kept->isReusable() && _kept->endpoint() == endpoint) {
            connection = std::move(_kept);
        } else {
            connection = std::make_unique<SelfTestConnection>(endpoint);
            ++_connectionsOpened;
        }
        auto posting = connection->post([&]() -> std::optional<models::Json> {
            if (!self) {
                return std::nullopt;
            }
            return SelfTestConnection::packet(claim, ++_sequence, _angle, _clock());
        });
        sent = co_await std::move(posting);
    }
    if (!self) {
        co_return;
    }
    --_packetsInFlight;
    if (sent && connection->isReusable() && !_kept && _timer) {
        _kept = std::move(connection);
    }
    if (!sent) {
        Q_EMIT packetFailed(bridge.data());
    }
}
