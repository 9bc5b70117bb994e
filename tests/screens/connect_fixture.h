/*
 * Puts a connect screen on scripted accounts, scripted procedure answers and a hand-moved clock.
 * The constructor scripts the claim and end calls first and then builds the screen, which gets a
 * factory for its bridges. A test calls claim() and looks at state(); new scripts or a port must
 * be set before that. The destructor quiets the self-test while the screen still exists.
 */
#pragma once

// A connect screen against a scripted backend, with bridges on free ports and a clock the test moves.

#include "screens/vududed/vududed_screen.h"
#include "tests/support/scripted_accounts.h"
#include "tests/support/test_support.h"
#include "tools/bridge_harness/scripted_procedure_call.h"

#include <memory>

using namespace std::chrono_literals;

struct ConnectFixture {
    // These three are declared before the screen, so they are destroyed after it; the repository
    // holds pointers to the first two.
    testing::ScriptedAccounts accounts;
    ScriptedProcedureCall procedures;
    testing::ManualClock clock;
    std::unique_ptr<VududedScreen> screen;
    quint16 port = 0; // 0: a free one

    explicit ConnectFixture(std::optional<QString> email = QStringLiteral("ann@pelto.test"))
    {
        // The expiry is worked out here, four hours after the clock's time at construction, so
        // moving the clock before claim() uses up part of it.
        procedures.setScriptFor("claim_pelto_vududed_pairing_p0", answer(claimAnswer("among_us_pc_v1")));
        procedures.setScriptFor("end_pelto_vududed_session_p0", answer(nullptr));
        screen = std::make_unique<VududedScreen>(repository(), AuthUser{QStringLiteral("user-1"), email}, nullptr,
                                                 bridges(), clock.clock());
    }

    // A test ends with the self-test's packets answered: one still on its way would be left suspended.
    ~ConnectFixture()
    {
        // A test may have reset the screen itself; then there is nothing to stop.
        if (screen) {
            state().connection().selfTest().stop();
            testing::spinUntil([this] { return state().connection().selfTest().packetsInFlight() == 0; });
        }
    }
    ConnectFixture(const ConnectFixture&) = delete;
    ConnectFixture& operator=(const ConnectFixture&) = delete;

    VududedRepository repository() { return VududedRepository(&accounts, &procedures); }

    VududedScreenState::BridgeFactory bridges()
    {
        // The lambda keeps this fixture's address and reads the port as each bridge is made.
        return [this](const models::PairingClaim& claim, const VududedRepository& repository) {
            auto bridge = std::make_unique<LocalGameBridge>(claim, repository, clock.clock());
            bridge->setPort(port);
            return bridge;
        };
    }

    VududedScreenState& state() { return screen->state(); }

    models::Json claimAnswer(const std::string& adapter, std::chrono::seconds lifetime = 4h) const
    {
        models::Json answer = models::Json::object();
        answer["session_id"] = "session-1";
        answer["connector_secret"] = "secret-1";
        answer["adapter_id"] = adapter;
        answer["room_id"] = "room-1";
        answer["game_id"] = "game-1";
        answer["expires_at"] = models::formatUtc(clock.now + lifetime);
        return answer;
    }

    static ScriptedProcedureCall::Script answer(models::Json value)
    {
        return {ScriptedProcedureCall::Script::Kind::Answer, std::move(value), {}, {}};
    }
    static ScriptedProcedureCall::Script refuse(std::string code, std::string message = "refused")
    {
        return {ScriptedProcedureCall::Script::Kind::Refuse, nullptr, std::move(code), std::move(message)};
    }
    static ScriptedProcedureCall::Script fail() { return {ScriptedProcedureCall::Script::Kind::Fail, nullptr, {}, {}}; }
    static ScriptedProcedureCall::Script hang() { return {ScriptedProcedureCall::Script::Kind::Hang, nullptr, {}, {}}; }

    // Types a code and claims it; waits until the claim has ended.
    void claim(const QString& code = QStringLiteral("AB12-CD34"))
    {
        state().setCodeInput(code);
        state()._claimPairing();
        // Ends on refusal as well as on success, so the caller checks the outcome.
        testing::spinUntil([this] { return !state().isBusy(); });
    }

    // Needs a bridge, so call it after a successful claim: the pointer is used unchecked.
    quint16 bridgePort() const { return QUrl(screen->state().bridge()->endpoint()).port(); }
};
