#pragma once

#include "backend/auth_session.h"
#include "backend/vududed_repository.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

enum class SignInView { methods, email, emailCode };

// Everything the sign-in screen keeps, and its actions, testable without widgets. Only the screen and its tests
// use it. Every change of a field is followed by `changed`, on which the screen renders; the user's edits come in
// through the setters and change nothing else.
//
// An action never fails to its caller: every outcome ends in the fields. After each wait it changes state
// only while the screen is still shown (a sign-in that succeeds replaces the screen before the action
// resumes; the action then changes nothing).
class SignInState : public QObject {
    Q_OBJECT

public:
    explicit SignInState(VududedRepository repository, QObject* parent = nullptr);

    // The repository AuthGate handed over last; the actions read it when they run.
    void setRepository(VududedRepository repository) { _repository = repository; }

    // The screen goes away: nothing changes any more, and the typed texts are released.
    void dispose();
    bool isShown() const { return _shown; }

    // ---- What the views read, and the user's edits
    const QString& emailInput() const { return _emailInput; }
    void setEmailInput(const QString& text) { _emailInput = text; }
    const QString& passwordInput() const { return _passwordInput; }
    void setPasswordInput(const QString& text) { _passwordInput = text; }
    const QString& codeInput() const { return _codeInput; }
    void setCodeInput(const QString& text) { _codeInput = text; }
    SignInView view() const { return _view; }
    bool isCodeSent() const { return _codeSent; }
    bool isBusy() const { return _busy; }
    bool isPasswordObscured() const { return _obscurePassword; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& info() const { return _info; }

    // ---- Actions
    QCoro::Task<> _sendCode();
    QCoro::Task<> _verifyCode();
    QCoro::Task<> _signInWithPassword();
    QCoro::Task<> _signInWithProvider(OAuthProvider provider, QString label);
    void _showPasswordResetGuidance();
    void _togglePasswordVisibility();

    // ---- Transitions
    void _showMethods();
    void _showEmailLogin();
    void _showEmailCodeLogin();

    // ---- Pure functions
    static bool _isValidEmail(const QString& email);
    static QString _authMessage(const AuthError& error);

Q_SIGNALS:
    void changed();

private:
    // What a backend call leaves to do once it has succeeded (nothing when empty).
    using Outcome = std::function<void()>;
    using Call = std::function<QCoro::Task<Outcome>()>;
    enum class Messages { clearBoth, keepInfo };

    // The frame every backend action shares: busy, the error line cleared (and the notice, unless kept), the
    // call, its failure turned into the error line, not busy. Every step after the wait, the call's outcome
    // included, runs only while the screen is still shown.
    QCoro::Task<> _backendAction(Messages messages, QString failedText, Call call);
    void _rebuild() { Q_EMIT changed(); }
    void _showView(SignInView view);

    QString _emailInput;
    QString _passwordInput;
    QString _codeInput;
    SignInView _view = SignInView::methods;
    bool _codeSent = false;
    bool _busy = false;
    bool _obscurePassword = true;
    std::optional<QString> _error;
    std::optional<QString> _info;
    VududedRepository _repository;
    bool _shown = true;
};
