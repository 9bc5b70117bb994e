#include "app/auth_gate.h"

#include "backend/backend_client.h"
#include "screens/sign_in/sign_in_screen.h"
#include "screens/vududed/vududed_screen.h"

#include <QVBoxLayout>

AuthGate::AuthGate(BackendClient& client, QWidget* parent)
    : QWidget(parent)
    , _client(client)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The stream replays its latest item at once: the first screen follows from it (or from the current
    // session when nothing was announced yet).
    _route();
    _client.authState().listen(this, [this](const AuthState&) { _route(); });
}

AuthGate::~AuthGate()
{
    if (_connect) {
        _connect->dispose();
    }
    if (_signIn) {
        _signIn->dispose();
    }
}

QWidget* AuthGate::currentScreen() const
{
    return _connect ? static_cast<QWidget*>(_connect.data()) : static_cast<QWidget*>(_signIn.data());
}

void AuthGate::_route()
{
    // The latest event's session; without an event, after an error notice (a refresh that will be tried
    // again) or for an event without session: the client's current session.
    const auto& latest = _client.authState().latest();
    std::optional<AuthSession> session;
    if (latest && !latest->isErrorNotice() && latest->session) {
        session = latest->session;
    } else {
        session = _client.currentSession();
    }
    const VududedRepository repository(&_client);
    if (!session) {
        if (_signIn) {
            _signIn->setRepository(repository);
            return;
        }
        _show(new SignInScreen(repository, this));
        return;
    }
    if (_connect) {
        _connect->setRepository(repository);
        _connect->setUser(session->user);
        return;
    }
    _show(new VududedScreen(repository, session->user, this));
}

void AuthGate::_show(QWidget* screen)
{
    QWidget* left = currentScreen();
    if (auto* signIn = qobject_cast<SignInScreen*>(left)) {
        signIn->dispose();
    } else if (auto* connect = qobject_cast<VududedScreen*>(left)) {
        connect->dispose();
    }
    if (left) {
        layout()->removeWidget(left);
        left->hide();
        left->deleteLater();
    }
    _signIn = qobject_cast<SignInScreen*>(screen);
    _connect = qobject_cast<VududedScreen*>(screen);
    layout()->addWidget(screen);
    screen->show();
}
