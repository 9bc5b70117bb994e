#pragma once

#include "bridge/local_game_bridge.h"
#include "tests/support/test_support.h"
#include "tools/bridge_harness/scripted_procedure_call.h"

#include <algorithm>
#include <map>
#include <memory>

using namespace std::chrono_literals;

// Runs a bridge's periodic steps only when the test says so.
class ManualScheduler : public RepeatingScheduler {
public:
    class Step : public RepeatingStep {
    public:
        void pause() override { running = false; }
        void resume() override { running = true; }
        bool isRunning() const override { return running; }
        bool running = true;
    };

    std::unique_ptr<RepeatingStep> every(std::chrono::milliseconds interval, std::function<void()> step) override
    {
        auto handle = std::make_unique<Step>();
        Step* raw = handle.get();
        _steps[raw] = {interval, std::move(step)};
        QObject::connect(raw, &QObject::destroyed, [this, raw] { _steps.erase(raw); });
        return handle;
    }

    // Runs every live, running step of that interval once.
    void run(std::chrono::milliseconds interval)
    {
        std::vector<std::function<void()>> due;
        for (const auto& [handle, entry] : _steps) {
            if (entry.first == interval && static_cast<Step*>(handle)->running) {
                due.push_back(entry.second);
            }
        }
        for (const auto& step : due) {
            step();
        }
    }

    // The steps that run now, by interval.
    std::vector<std::chrono::milliseconds> running() const
    {
        std::vector<std::chrono::milliseconds> result;
        for (const auto& [handle, entry] : _steps) {
            if (static_cast<Step*>(handle)->running) {
                result.push_back(entry.first);
            }
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    std::vector<std::chrono::milliseconds> intervals() const
    {
        std::vector<std::chrono::milliseconds> result;
        for (const auto& [handle, entry] : _steps) {
            result.push_back(entry.first);
        }
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    std::map<Step*, std::pair<std::chrono::milliseconds, std::function<void()>>> _steps;
};

// A running bridge on a free loopback port with a scripted backend and a hand-moved clock.
struct BridgeFixture {
    testing::ManualClock clock;
    ScriptedProcedureCall procedures;
    ManualScheduler scheduler;
    std::unique_ptr<LocalGameBridge> bridge;

    // `manualSteps`: the forwarding step and the announcement run only when the test calls tick().
    // `inactivity`: the silence a head or body may keep, when not the product's.
    explicit BridgeFixture(const std::string& adapterId = "among_us_pc_v1", std::chrono::seconds lifetime = 1h,
                           bool manualSteps = false, std::optional<std::chrono::milliseconds> inactivity = {})
    {
        const models::PairingClaim claim("session-1", "secret-1", adapterId, clock.now + lifetime);
        bridge = std::make_unique<LocalGameBridge>(claim, VududedRepository(&procedures), clock.clock(),
                                                   manualSteps ? scheduler : RepeatingScheduler::eventLoop());
        bridge->setPort(0);
        if (inactivity) {
            bridge->setBodyInactivityLimit(*inactivity);
        }
        testing::await(bridge->start());
    }

    quint16 port() const { return QUrl(bridge->endpoint()).port(); }

    // One forwarding step (with manual steps).
    void tick() { scheduler.run(LocalGameBridge::kForwardInterval); }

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

    // One request that closes its connection after the answer (the way to see where an answer ends here: the
    // server's close); `headers` end in CRLF. The tests of kept connections write their own requests.
    QByteArray request(const QByteArray& method, const QByteArray& target, const QByteArray& body = {},
                       const QByteArray& headers = {}) const
    {
        QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port()) +
                          "\r\nConnection: close\r\n";
        if (!body.isNull()) {
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        }
        return head + headers + "\r\n" + body;
    }

    // Sends the raw bytes and waits until the answer is whole (or the server closed).
    std::unique_ptr<testing::RawHttpClient> exchange(const QByteArray& raw) const
    {
        auto client = std::make_unique<testing::RawHttpClient>(port());
        client->connect();
        client->send(raw);
        client->waitAnswered();
        return client;
    }

    std::unique_ptr<testing::RawHttpClient> post(const QByteArray& path, const QByteArray& body) const
    {
        return exchange(request("POST", path, body));
    }
};
