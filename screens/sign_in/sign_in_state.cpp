#include "screens/sign_in/sign_in_state.h"

#include "base/log.h"

#include <QPointer>
#include <QRegularExpression>

namespace {

const QString kInvalidEmailText = QStringLiteral("メールアドレスを確認してください。");
const QString kShortPasswordText = QStringLiteral("スマートフォン版PELTOと同じパスワードを入力してください。");
const QString kInvalidCodeText = QStringLiteral("6桁の確認コードを入力してください。");
const QString kCodeSentText =
    QStringLiteral("6桁コードを送りました。件名「PELTOの確認コード」の最新メールを確認してください。");
const QString kSendFailedText = QStringLiteral("確認コードを送れませんでした。通信状態を確認してください。");
const QString kVerifyFailedText = QStringLiteral("コードを確認できませんでした。もう一度お試しください。");
const QString kSignInFailedText = QStringLiteral("ログインできませんでした。通信状態を確認してください。");
const QString kBrowserNotOpenedText = QStringLiteral("ブラウザを開けませんでした。");
const QString kPasswordResetText =
    QStringLiteral("パスワードの再設定は、スマートフォン版PELTOのログイン画面から行えます。");

// What counts as white space is what the phone app's regular expressions count: ASCII white space and the
// Unicode spaces (written out: these expressions do not use Unicode classes, so \d stays 0 to 9).
const QString kSpace = QStringLiteral(
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");

} // namespace

SignInState::SignInState(VududedRepository repository, QObject* parent)
    : QObject(parent)
    , _repository(repository)
{
}

void SignInState::dispose()
{
    _shown = false;
    _emailInput.clear();
    _passwordInput.clear();
    _codeInput.clear();
}

bool SignInState::_isValidEmail(const QString& email)
{
    static const QRegularExpression kEmail(QStringLiteral("\\A[^@%1]+@[^@%1]+\\.[^@%1]+\\z").arg(kSpace));
    return kEmail.match(email).hasMatch();
}

QString SignInState::_authMessage(const AuthError& error)
{
    const QString message = QString::fromStdString(error.message).toLower();
    static const std::pair<const char*, const char*> kTable[] = {
        {"provider is not enabled", "このログイン方法は現在準備中です。別の方法をお試しください。"},
        {"unsupported provider", "このログイン方法は現在準備中です。別の方法をお試しください。"},
        {"invalid login credentials",
         "メールアドレスまたはパスワードが違います。スマートフォン版PELTOと同じ内容を入力してください。"},
        {"invalid credentials",
         "メールアドレスまたはパスワードが違います。スマートフォン版PELTOと同じ内容を入力してください。"},
        {"email not confirmed", "メール認証が完了していません。確認コードでのログインもお試しください。"},
        {"user not found", "このメールアドレスのPELTOアカウントが見つかりません。"},
        {"signups not allowed", "このメールアドレスのPELTOアカウントが見つかりません。"},
        {"expired", "確認コードが違うか、有効期限が切れています。"},
        {"invalid", "確認コードが違うか、有効期限が切れています。"},
    };
    for (const auto& [fragment, text] : kTable) {
        if (message.contains(QLatin1String(fragment))) {
            return QString::fromUtf8(text);
        }
    }
    return QStringLiteral("PELTOアカウントを確認できませんでした。");
}

void SignInState::_showView(SignInView view)
{
    _view = view;
    _codeSent = false;
    _codeInput.clear();
    _error.reset();
    _info.reset();
    _rebuild();
}

void SignInState::_showMethods()
{
    _showView(SignInView::methods);
}

void SignInState::_showEmailLogin()
{
    _showView(SignInView::email);
}

void SignInState::_showEmailCodeLogin()
{
    _showView(SignInView::emailCode);
}

void SignInState::_showPasswordResetGuidance()
{
    _error.reset();
    _info = kPasswordResetText;
    _rebuild();
}

void SignInState::_togglePasswordVisibility()
{
    _obscurePassword = !_obscurePassword;
    _rebuild();
}

QCoro::Task<> SignInState::_backendAction(Messages messages, QString failedText, Call call)
{
    const QPointer<SignInState> self(this);
    const auto stillShown = [&] { return self && _shown; };
    _busy = true;
    _error.reset();
    if (messages == Messages::clearBoth) {
        _info.reset();
    }
    _rebuild();
    try {
        auto calling = call();
        const Outcome outcome = co_await std::move(calling);
        if (stillShown() && outcome) {
            outcome();
        }
    } catch (const AuthError& error) {
        // The service's status and code say what went wrong; its message may name the account.
        qCWarning(uiLog).noquote() << "a sign-in step was refused, status"
                                   << QString::fromStdString(error.status.value_or("none")) << "code"
                                   << QString::fromStdString(error.code.value_or("none"));
        if (stillShown()) {
            _error = _authMessage(error);
        }
    } catch (const std::exception& error) {
        qCWarning(uiLog).noquote() << "a sign-in step failed:" << error.what();
        if (stillShown()) {
            _error = failedText;
        }
    } catch (...) {
        qCWarning(uiLog) << "a sign-in step failed for an unknown reason";
        if (stillShown()) {
            _error = failedText;
        }
    }
    if (stillShown()) {
        _busy = false;
        _rebuild();
    }
}

QCoro::Task<> SignInState::_sendCode()
{
    const QString email = _emailInput.trimmed();
    if (!_isValidEmail(email)) {
        _error = kInvalidEmailText;
        _rebuild();
        co_return;
    }
    auto action = _backendAction(Messages::clearBoth, kSendFailedText, [this, email]() -> QCoro::Task<Outcome> {
        auto sending = _repository.sendEmailCode(email);
        co_await std::move(sending);
        co_return [this] {
            _codeSent = true;
            _codeInput.clear();
            _info = kCodeSentText;
        };
    });
    co_await std::move(action);
}

QCoro::Task<> SignInState::_verifyCode()
{
    const QString code = _codeInput.trimmed();
    static const QRegularExpression kCode(QStringLiteral("\\A[0-9]{6}\\z"));
    if (!kCode.match(code).hasMatch()) {
        _error = kInvalidCodeText;
        _rebuild();
        co_return;
    }
    // The code-sent notice stays in view during and after the attempt.
    const QString email = _emailInput.trimmed();
    auto action = _backendAction(Messages::keepInfo, kVerifyFailedText, [this, email, code]() -> QCoro::Task<Outcome> {
        auto verifying = _repository.verifyEmailCode(email, code);
        co_await std::move(verifying);
        co_return Outcome();
    });
    co_await std::move(action);
}

QCoro::Task<> SignInState::_signInWithPassword()
{
    const QString email = _emailInput.trimmed();
    if (!_isValidEmail(email)) {
        _error = kInvalidEmailText;
        _rebuild();
        co_return;
    }
    // Counted in UTF-16 units, spaces included; sent exactly as typed.
    if (_passwordInput.size() < 8) {
        _error = kShortPasswordText;
        _rebuild();
        co_return;
    }
    const QString password = _passwordInput;
    auto action =
        _backendAction(Messages::clearBoth, kSignInFailedText, [this, email, password]() -> QCoro::Task<Outcome> {
            auto signingIn = _repository.signInWithPassword(email, password);
            co_await std::move(signingIn);
            co_return Outcome();
        });
    co_await std::move(action);
}

QCoro::Task<> SignInState::_signInWithProvider(OAuthProvider provider, QString label)
{
    const QString failedText = label + QStringLiteral("ログインを開始できませんでした。通信状態を確認してください。");
    auto action = _backendAction(Messages::clearBoth, failedText, [this, provider, label]() -> QCoro::Task<Outcome> {
        auto opening = _repository.signInWithOAuth(provider);
        const bool opened = co_await std::move(opening);
        co_return [this, opened, label] {
            if (opened) {
                _info = QStringLiteral("ブラウザで") + label +
                        QStringLiteral("ログインを完了してください。完了するとPELTO VUDUDEDへ戻ります。");
            } else {
                _error = kBrowserNotOpenedText;
            }
        };
    });
    co_await std::move(action);
}
