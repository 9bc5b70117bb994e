#pragma once

#include "backend/vududed_repository.h"
#include "screens/sign_in/sign_in_state.h"

#include <QWidget>

class Button;
class CrossFade;
class MessageArea;
class ProviderButton;
class TextField;
class TextLabel;

// The whole window while nobody is signed in: the brand panel at the left, and at the right, 520 wide, the
// view of the moment (the method picker, e-mail and password, or a code by e-mail), centred and scrolling.
// Views fade into each other when the view changes; everything else renders in place from the state.
class SignInScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPaneWidth = 520;

    explicit SignInScreen(VududedRepository repository, QWidget* parent = nullptr);

    // A new repository from AuthGate; the state and the view stay as they are.
    void setRepository(VududedRepository repository);
    // The screen is left: its actions change nothing any more.
    void dispose();

    SignInState& state() { return *_state; }
    // The page of the view shown now (the one fading in during a fade).
    QWidget* currentView() const;
    bool isFading() const;

private:
    QWidget* _buildBrandPanel();
    QWidget* _buildMethodPicker();
    QWidget* _buildEmailLogin();
    QWidget* _buildEmailCodeLogin();
    MessageArea* _buildMessages(QWidget* parent);
    TextField* _buildEmailField(QWidget* parent);
    Button* _buildBackButton(QWidget* parent);
    QWidget* _viewPage(const QString& identity);
    void _render();

    SignInState* _state;
    CrossFade* _views = nullptr;
    QWidget* _methodsPage = nullptr;
    QWidget* _emailPage = nullptr;
    QWidget* _codePage = nullptr;

    struct MethodPicker {
        ProviderButton* apple;
        ProviderButton* google;
        ProviderButton* discord;
        ProviderButton* mail;
        MessageArea* messages;
        Button* guide;
    } _methods{};
    struct EmailLogin {
        Button* back;
        TextField* email;
        TextField* password;
        Button* visibility;
        MessageArea* messages;
        Button* signIn;
        Button* forgot;
        Button* codeLogin;
    } _email{};
    struct EmailCodeLogin {
        Button* back;
        TextLabel* subtitle;
        TextField* email;
        TextField* code;
        MessageArea* messages;
        Button* primary;
        Button* resend;
        Button* passwordLogin;
    } _code{};

    SignInView _shownView = SignInView::methods;
    bool _codeFieldShown = false;
};
