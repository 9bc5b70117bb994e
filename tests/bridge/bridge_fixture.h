#pragma once

#include "bridge/local_game_bridge.h"
#include "tests/support/test_support.h"
#include "tools/bridge_harness/scripted_procedure_call.h"

#include <memory>

using namespace std::chrono_literals;

// A running bridge on a free loopback port with a scripted backend and a hand-moved clock.
struct BridgeFixture {
    testing::ManualClock clock;
    ScriptedProcedureCall procedures;
    std::unique_ptr<LocalGameBridge> bridge;

    explicit BridgeFixture(const std::string& adapterId = "among_us_pc_v1", std::chrono::seconds lifetime = 1h)
    {
        const models::PairingClaim claim("session-1", "secret-1", adapterId, clock.now + lifetime);
        bridge = std::make_unique<LocalGameBridge>(claim, VududedRepository(&procedures), clock.clock());
        bridge->port = 0;
        testing::await(bridge->start());
    }

    quint16 port() const { return QUrl(bridge->endpoint()).port(); }

    QByteArray stamp(std::chrono::microseconds fromNow = 0us) const
    {
        return QByteArray::fromStdString(models::formatUtc(clock.now + fromNow));
    }

    QByteArray packet(qint64 sequence, const QByteArray& extra = {}, std::chrono::microseconds age = 0us) const
    {
        return R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","captured_at":")" +
               stamp(-age) + R"(","position":{"x":1.5,"y":2.5,"z":3.5},"sequence":)" + QByteArray::number(sequence) +
               extra + "}";
    }

    QByteArray snapshot(qint64 sequence, const QByteArray& extra = {}) const
    {
        return R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","captured_at":")" +
               stamp() + R"(","sequence":)" + QByteArray::number(sequence) +
               R"(,"players":[{"game_player_id":"a","display_name":"A","position":{"x":1,"y":1}},
               {"game_player_id":"b","display_name":"B","position":{"x":9,"y":9},"is_local_player":true}])" +
               extra + "}";
    }

    QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                       const QByteArray& headers = {}) const
    {
        QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) + "\r\n";
        if (!body.isNull()) {
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        }
        return head + headers + "\r\n" + body;
    }

    // Sends the raw bytes and waits until the server closes.
    std::unique_ptr<testing::RawHttpClient> exchange(const QByteArray& raw) const
    {
        auto client = std::make_unique<testing::RawHttpClient>(port());
        client->connect();
        client->send(raw);
        client->waitClosed();
        return client;
    }

    std::unique_ptr<testing::RawHttpClient> post(const QByteArray& path, const QByteArray& body) const
    {
        return exchange(request("POST", path, body));
    }
};
