#include "screens/sign_in/sign_in_screen.h"

#include "dialogs/usage_guide_dialog.h"
#include "screens/sign_in/brand_panel.h"
#include "screens/sign_in/message_area.h"
#include "screens/sign_in/provider_button.h"
#include "theme/icons.h"
#include "theme/theme.h"
#include "widgets/controls/button.h"
#include "widgets/controls/cross_fade.h"
#include "widgets/controls/scroll_page.h"
#include "widgets/controls/text_field.h"
#include "widgets/display/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {

const QString kEmailLabel = QStringLiteral("メールアドレス");
const QString kShowPassword = QStringLiteral("パスワードを表示");
const QString kHidePassword = QStringLiteral("パスワードを隠す");
const QString kSendCodeText = QStringLiteral("確認コードを送る");
const QString kVerifyText = QStringLiteral("アカウントを確認");
const QString kCodeSubtitleBefore = QStringLiteral("パスワードを使わず、登録済みメールアドレスへ6桁コードを送ります。");
const QString kCodeSubtitleAfter =
    QStringLiteral("メール本文に表示された6桁の確認コードを入力してください。リンクを開く必要はありません。");

TextLabel* heading(const QString& text, QWidget* parent)
{
    return new TextLabel(text, theme::font(theme::text::headlineSmall, theme::Weight::heaviest),
                         theme::colors().onSurface, 0, parent);
}

TextLabel* subtitle(const QString& text, QWidget* parent)
{
    return new TextLabel(text, theme::font(theme::text::bodyMedium), theme::colors().muted, theme::lineHeight::body,
                         parent);
}

void setTextIfChanged(TextField* field, const QString& text)
{
    field->setTextQuietly(text);
}

// Digits 0 to 9 only: anything else typed or pasted is dropped.
TextField::Edit digitsOnly(const TextField::Edit&, const TextField::Edit& proposed)
{
    TextField::Edit edit;
    for (int i = 0; i < proposed.text.size(); ++i) {
        const QChar c = proposed.text.at(i);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            edit.text += c;
            if (i < proposed.cursor) {
                ++edit.cursor;
            }
        }
    }
    return edit;
}

// The text buttons under a view's main button, one under the other, each as wide as the pane.
QVBoxLayout* linkColumn(std::initializer_list<Button*> links)
{
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    for (Button* link : links) {
        link->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        column->addWidget(link);
    }
    return column;
}

} // namespace

SignInScreen::SignInScreen(VududedRepository repository, QWidget* parent)
    : QWidget(parent)
    , _state(new SignInState(repository, this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_buildBrandPanel(), 1);

    // The right pane: the view, centred, scrolling when the window is short.
    auto* pane = new QWidget;
    auto* paneLayout = new QVBoxLayout(pane);
    const auto& m = theme::metrics();
    paneLayout->setContentsMargins(m.space.x5l, m.space.x4l, m.space.x5l, m.space.x4l);
    paneLayout->addStretch();
    _views = new CrossFade(pane);
    _methodsPage = _buildMethodPicker();
    _emailPage = _buildEmailLogin();
    _codePage = _buildEmailCodeLogin();
    _views->addPage(_methodsPage);
    _views->addPage(_emailPage);
    _views->addPage(_codePage);
    paneLayout->addWidget(_views);
    paneLayout->addStretch();
    auto* scroll = new ScrollPage(pane, this);
    scroll->setFixedWidth(kPaneWidth);
    layout->addWidget(scroll);

    connect(_state, &SignInState::changed, this, &SignInScreen::_render);
    _render();
}

void SignInScreen::setRepository(VududedRepository repository)
{
    _state->setRepository(repository);
}

void SignInScreen::dispose()
{
    _state->dispose();
}

QWidget* SignInScreen::currentView() const
{
    return _views->currentPage();
}

bool SignInScreen::isFading() const
{
    return _views->isFading();
}

QWidget* SignInScreen::_buildBrandPanel()
{
    return new BrandPanel(this);
}

QWidget* SignInScreen::_viewPage(const QString& identity)
{
    auto* page = new QWidget;
    page->setObjectName(identity);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(theme::metrics().space.lg);
    return page;
}

MessageArea* SignInScreen::_buildMessages(QWidget* parent)
{
    return new MessageArea(parent);
}

TextField* SignInScreen::_buildEmailField(QWidget* parent)
{
    auto* field = new TextField(kEmailLabel, parent);
    field->setLeadingIcon(QStringLiteral("alternate_email"));
    field->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    field->setProperty("autofillHint", QStringLiteral("email"));
    connect(field, &TextField::userEdited, this, [this](const QString& text) { _state->setEmailInput(text); });
    return field;
}

Button* SignInScreen::_buildBackButton(QWidget* parent)
{
    auto* back =
        new Button(Button::Kind::Text, QStringLiteral("ログイン方法を選び直す"), QStringLiteral("arrow_back"), parent);
    back->setContentAlignment(Qt::AlignLeft);
    connect(back, &Button::clicked, this, [this] { _state->_showMethods(); });
    return back;
}

QWidget* SignInScreen::_buildMethodPicker()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    QWidget* page = _viewPage(QStringLiteral("signInMethods"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    layout->addWidget(heading(QStringLiteral("PELTOへログイン"), page));
    layout->addWidget(subtitle(QStringLiteral("スマートフォン版PELTOで登録した方法を選んでください。"), page));
    layout->addSpacing(m.space.sm);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(m.space.md);
    _methods.apple = new ProviderButton(QStringLiteral("Appleでログイン"), Qt::black, Qt::white, std::nullopt,
                                        IconMark{QStringLiteral("apple"), Qt::black}, page);
    _methods.google = new ProviderButton(QStringLiteral("Googleでログイン"), QColor(0xFF202124), Qt::white,
                                         std::nullopt, LetterLogo{QLatin1Char('G'), QColor(0xFF4285F4)}, page);
    _methods.discord = new ProviderButton(QStringLiteral("Discordでログイン"), Qt::white, QColor(0xFF5865F2),
                                          std::nullopt, IconMark{QStringLiteral("forum"), Qt::white}, page);
    _methods.mail = new ProviderButton(QStringLiteral("メールアドレスでログイン"), QColor(0xFFBEEFF4), c.fieldFill,
                                       QColor(0xFF6CCED9), IconMark{QStringLiteral("mail"), QColor(0xFFBEEFF4)}, page);
    for (ProviderButton* button : {_methods.apple, _methods.google, _methods.discord, _methods.mail}) {
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);
    connect(_methods.apple, &ProviderButton::clicked, this,
            [this] { _state->_signInWithProvider(OAuthProvider::apple, QStringLiteral("Apple")); });
    connect(_methods.google, &ProviderButton::clicked, this,
            [this] { _state->_signInWithProvider(OAuthProvider::google, QStringLiteral("Google")); });
    connect(_methods.discord, &ProviderButton::clicked, this,
            [this] { _state->_signInWithProvider(OAuthProvider::discord, QStringLiteral("Discord")); });
    connect(_methods.mail, &ProviderButton::clicked, this, [this] { _state->_showEmailLogin(); });

    _methods.messages = _buildMessages(page);
    layout->addWidget(_methods.messages);
    _methods.guide =
        new Button(Button::Kind::Outlined, QStringLiteral("はじめての使い方"), QStringLiteral("help"), page);
    _methods.guide->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_methods.guide, &Button::clicked, this, [this] { showPeltoVududedUsageGuide(this); });
    layout->addSpacing(m.space.xxs);
    layout->addWidget(_methods.guide);
    return page;
}

QWidget* SignInScreen::_buildEmailLogin()
{
    QWidget* page = _viewPage(QStringLiteral("emailSignIn"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    _email.back = _buildBackButton(page);
    layout->addWidget(_email.back, 0, Qt::AlignLeft);
    layout->addWidget(heading(QStringLiteral("メールアドレスでログイン"), page));
    layout->addWidget(
        subtitle(QStringLiteral("スマートフォン版PELTOと同じメールアドレスとパスワードを入力します。"), page));
    _email.email = _buildEmailField(page);
    layout->addWidget(_email.email);

    _email.password = new TextField(QStringLiteral("パスワード"), page);
    _email.password->setLeadingIcon(QStringLiteral("lock"));
    _email.password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    _email.password->setProperty("autofillHint", QStringLiteral("password"));
    _email.visibility = new Button(Button::Kind::Icon, QString(), QStringLiteral("visibility"));
    _email.password->setTrailingWidget(_email.visibility);
    connect(_email.visibility, &Button::clicked, this, [this] { _state->_togglePasswordVisibility(); });
    connect(_email.password, &TextField::userEdited, this,
            [this](const QString& text) { _state->setPasswordInput(text); });
    connect(_email.password, &QLineEdit::returnPressed, this, [this] { _state->_signInWithPassword(); });
    layout->addWidget(_email.password);

    _email.messages = _buildMessages(page);
    layout->addWidget(_email.messages);
    _email.signIn = new Button(Button::Kind::Filled, QStringLiteral("ログイン"), QStringLiteral("login"), page);
    _email.signIn->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_email.signIn, &Button::clicked, this, [this] { _state->_signInWithPassword(); });
    layout->addWidget(_email.signIn);
    _email.forgot = new Button(Button::Kind::Text, QStringLiteral("パスワードを忘れた方"), QString(), page);
    connect(_email.forgot, &Button::clicked, this, [this] { _state->_showPasswordResetGuidance(); });
    _email.codeLogin =
        new Button(Button::Kind::Text, QStringLiteral("確認コードでログイン"), QStringLiteral("mark_email_read"), page);
    connect(_email.codeLogin, &Button::clicked, this, [this] { _state->_showEmailCodeLogin(); });
    layout->addLayout(linkColumn({_email.forgot, _email.codeLogin}));
    return page;
}

QWidget* SignInScreen::_buildEmailCodeLogin()
{
    QWidget* page = _viewPage(QStringLiteral("emailCodeSignIn"));
    auto* layout = static_cast<QVBoxLayout*>(page->layout());
    _code.back = _buildBackButton(page);
    layout->addWidget(_code.back, 0, Qt::AlignLeft);
    layout->addWidget(heading(QStringLiteral("確認コードでログイン"), page));
    _code.subtitle = subtitle(kCodeSubtitleBefore, page);
    layout->addWidget(_code.subtitle);
    _code.email = _buildEmailField(page);
    layout->addWidget(_code.email);

    _code.code = new TextField(QStringLiteral("6桁の確認コード"), page);
    _code.code->setLeadingIcon(QStringLiteral("password"));
    _code.code->setInputProcessor(digitsOnly);
    _code.code->setLengthLimit(6);
    _code.code->setCounterMaximum(6);
    _code.code->setInputMethodHints(Qt::ImhDigitsOnly);
    _code.code->setProperty("autofillHint", QStringLiteral("oneTimeCode"));
    connect(_code.code, &TextField::userEdited, this, [this](const QString& text) { _state->setCodeInput(text); });
    connect(_code.code, &QLineEdit::returnPressed, this, [this] { _state->_verifyCode(); });
    layout->addWidget(_code.code);

    _code.messages = _buildMessages(page);
    layout->addWidget(_code.messages);
    _code.primary = new Button(Button::Kind::Filled, kSendCodeText, QStringLiteral("mail"), page);
    _code.primary->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_code.primary, &Button::clicked, this, [this] {
        if (_state->isCodeSent()) {
            _state->_verifyCode();
        } else {
            _state->_sendCode();
        }
    });
    layout->addWidget(_code.primary);
    _code.resend =
        new Button(Button::Kind::Text, QStringLiteral("新しい6桁コードを再送"), QStringLiteral("refresh"), page);
    connect(_code.resend, &Button::clicked, this, [this] { _state->_sendCode(); });
    _code.passwordLogin =
        new Button(Button::Kind::Text, QStringLiteral("メール＋パスワードでログイン"), QString(), page);
    connect(_code.passwordLogin, &Button::clicked, this, [this] { _state->_showEmailLogin(); });
    layout->addLayout(linkColumn({_code.resend, _code.passwordLogin}));
    return page;
}

void SignInScreen::_render()
{
    const SignInState& s = *_state;
    const bool busy = s.isBusy();

    for (ProviderButton* button : {_methods.apple, _methods.google, _methods.discord, _methods.mail}) {
        button->setEnabled(!busy);
    }
    _methods.messages->setMessages(s.error(), s.info());

    _email.back->setEnabled(!busy);
    setTextIfChanged(_email.email, s.emailInput());
    _email.email->setEnabled(!busy);
    setTextIfChanged(_email.password, s.passwordInput());
    _email.password->setEnabled(!busy);
    _email.password->setEchoMode(s.isPasswordObscured() ? QLineEdit::Password : QLineEdit::Normal);
    _email.visibility->setEnabled(!busy);
    _email.visibility->setIconName(s.isPasswordObscured() ? QStringLiteral("visibility")
                                                          : QStringLiteral("visibility_off"));
    _email.visibility->setToolTip(s.isPasswordObscured() ? kShowPassword : kHidePassword);
    _email.messages->setMessages(s.error(), s.info());
    _email.signIn->setEnabled(!busy);
    _email.signIn->setBusy(busy);
    _email.forgot->setEnabled(!busy);
    _email.codeLogin->setEnabled(!busy);

    _code.back->setEnabled(!busy);
    _code.subtitle->setText(s.isCodeSent() ? kCodeSubtitleAfter : kCodeSubtitleBefore);
    setTextIfChanged(_code.email, s.emailInput());
    _code.email->setEnabled(!s.isCodeSent() && !busy);
    setTextIfChanged(_code.code, s.codeInput());
    _code.code->setVisible(s.isCodeSent());
    _code.code->setEnabled(!busy);
    _code.messages->setMessages(s.error(), s.info());
    _code.primary->setText(s.isCodeSent() ? kVerifyText : kSendCodeText);
    _code.primary->setIconName(s.isCodeSent() ? QStringLiteral("login") : QStringLiteral("mail"));
    _code.primary->setEnabled(!busy);
    _code.primary->setBusy(busy);
    _code.resend->setVisible(s.isCodeSent());
    _code.resend->setEnabled(!busy);
    _code.passwordLogin->setEnabled(!busy);

    // Only a change of view fades; a message or the code field appearing does not.
    if (s.view() != _shownView) {
        _shownView = s.view();
        QWidget* page = s.view() == SignInView::methods ? _methodsPage
                        : s.view() == SignInView::email ? _emailPage
                                                        : _codePage;
        _views->setCurrentPage(page, true);
    }
    // The code field takes the focus when it first shows.
    if (s.isCodeSent() && !_codeFieldShown && s.view() == SignInView::emailCode) {
        _code.code->setFocus(Qt::OtherFocusReason);
    }
    _codeFieldShown = s.isCodeSent();
}
