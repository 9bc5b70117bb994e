#pragma once

#include "backend/auth_session.h"
#include "backend/vududed_repository.h"
#include "screens/vududed/vududed_screen_state.h"

#include <QWidget>

class Button;
class ConnectedStep;
class PairingStep;
class TextLabel;

// The screen of a signed-in user: the header with the account, the guide and sign-out; below it, scrolling,
// at most 1100 wide and centred, the pairing step or the connected step and the privacy notice.
class VududedScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaxBodyWidth = 1100;

    VududedScreen(VududedRepository repository, AuthUser user, QWidget* parent = nullptr,
                  VududedScreenState::BridgeFactory bridges = {}, models::Clock clock = models::systemClock());

    // A new configuration from AuthGate; the connection, the fields and the self-test go on.
    void setRepository(VududedRepository repository);
    void setUser(AuthUser user);
    // The dispose step: the screen is left.
    void dispose();

    VududedScreenState& state() { return *_state; }
    PairingStep* pairingStep() const { return _pairing; }
    ConnectedStep* connectedStep() const { return _connected; }
    // The account as the header names it.
    QString userLabel() const;

private:
    QWidget* _buildHeader();
    void _render();

    VududedScreenState* _state;
    TextLabel* _user = nullptr;
    Button* _signOut = nullptr;
    PairingStep* _pairing = nullptr;
    ConnectedStep* _connected = nullptr;
    bool _showingConnection = true;
};
