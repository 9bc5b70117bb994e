#pragma once

#include "backend/auth_session.h"
#include "backend/vududed_repository.h"

#include <QPointer>
#include <QWidget>

class BackendClient;
class SignInScreen;
class VududedScreen;

// Shows the sign-in screen while nobody is signed in and the connect screen while a session exists, following
// the backend client's authentication-state stream. A screen is made anew only when the state changes
// between signed out and signed in; other events hand the live screen a new repository (and, signed in, the
// new account). The screen that is left is disposed at once and deleted later: an action of it may still be
// on the stack when the state changes.
class AuthGate : public QWidget {
    Q_OBJECT

public:
    explicit AuthGate(BackendClient& client, QWidget* parent = nullptr);
    ~AuthGate() override;

    // The screen shown now (a SignInScreen or a VududedScreen).
    QWidget* currentScreen() const;

private:
    void _route();
    void _show(QWidget* screen);

    BackendClient& _client;
    QPointer<SignInScreen> _signIn;
    QPointer<VududedScreen> _connect;
};
