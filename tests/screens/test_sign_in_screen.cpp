/*
 * Drives the sign-in screen in a real window, by mouse, keyboard and sometimes straight through
 * its state, against scripted accounts. Most tests click a control, let the view settle, wait for
 * the state to change and then read the widgets. Where a running action matters, the accounts hold
 * their answer until the test settles it, so the busy screen can be examined in between. The
 * reduced-motion setting is shared by the tests and is switched on before the first. The last
 * tests save pictures of the views and check that long messages are painted in full.
 */
#include "dialogs/usage_guide_dialog.h"
#include "screens/sign_in/message_area.h"
#include "screens/sign_in/provider_button.h"
#include "screens/sign_in/sign_in_screen.h"
#include "tests/support/painted_text.h"
#include "tests/support/screenshots.h"
#include "tests/support/scripted_accounts.h"
#include "tests/support/test_support.h"
#include "tests/support/widget_queries.h"
#include "theme/theme.h"
#include "widgets/controls/button.h"
#include "widgets/controls/text_field.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

using testing::button;
using testing::field;
using testing::ScriptedAccounts;

namespace {

// A sign-in screen in a window of the program's size.
struct Screen {
    // Declared before the screen, which holds a pointer to it, and so destroyed after it. The
    // repository gets no procedure calls, as signing in here goes through the accounts.
    ScriptedAccounts accounts;
    SignInScreen screen{VududedRepository(&accounts, nullptr)};

    Screen()
    {
        screen.resize(1240, 820);
        screen.show();
        // Clicks, focus and paints need an exposed window. QVERIFY would just return from the
        // constructor and let the test go on, so a failure here ends the program.
        if (!QTest::qWaitForWindowExposed(&screen)) {
            qFatal("the window never showed");
        }
    }
    SignInState& state() { return screen.state(); }
    // Looked up on each call, since a click can change the current view.
    QWidget* view() { return screen.currentView(); }
    void click(const QString& text) { QTest::mouseClick(button(view(), text), Qt::LeftButton); }
    void settleView()
    {
        // Call it after a change of view, before using the new view's controls.
        testing::spinUntil([this] { return !screen.isFading(); });
    }
};

} // namespace

class TestSignInScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void aFreshScreen();
    void viewsAndTheirTransitions();
    void everythingButTheGuideWaitsWhileBusy();
    void theCodeField();
    void thePasswordToggleSurvivesTransitions();
    void onlyAChangeOfViewFades();
    void enterInEachField();
    void theGuideOpensOverARunningAction();
    void messagesShowEveryLine_data();
    void messagesShowEveryLine();
    void screenshots();
};

void TestSignInScreen::initTestCase()
{
    theme::applyTo(*qApp);
    // Keeps fades out of the tests. The one about fading turns them on and restores this setting
    // at its end.
    theme::setReducedMotion(true);
}

// The method picker, no messages, the five buttons enabled, every control named for screen readers.
void TestSignInScreen::aFreshScreen()
{
    Screen s;
    QCOMPARE(s.view()->objectName(), "signInMethods");
    for (const char* text :
         {"Appleでログイン", "Googleでログイン", "Discordでログイン", "メールアドレスでログイン", "はじめての使い方"}) {
        QAbstractButton* found = button(s.view(), QString::fromUtf8(text));
        // The pointer is tested first, so a missing button fails with its text instead of
        // crashing.
        QVERIFY2(found && found->isEnabled(), text);
        QCOMPARE(testing::accessibleName(found), QString::fromUtf8(text));
    }
    QVERIFY(!s.view()->findChild<MessageArea*>()->isVisible()); // an empty message area takes no room
    QVERIFY(testing::labelTexts(s.view()).contains(QStringLiteral("PELTOへログイン")));
}

// The views follow each other as the controls lead; the code view comes back in its first state.
void TestSignInScreen::viewsAndTheirTransitions()
{
    Screen s;
    s.click(QStringLiteral("メールアドレスでログイン"));
    s.settleView();
    QCOMPARE(s.view()->objectName(), "emailSignIn");
    QTest::keyClicks(field(s.view(), QStringLiteral("メールアドレス")), QStringLiteral("ann@pelto.test"));
    s.click(QStringLiteral("確認コードでログイン"));
    s.settleView();
    QCOMPARE(s.view()->objectName(), "emailCodeSignIn");
    TextField* email = field(s.view(), QStringLiteral("メールアドレス"));
    QCOMPARE(email->text(), "ann@pelto.test"); // one address for both views
    QVERIFY(!field(s.view(), QStringLiteral("6桁の確認コード"))->isVisible());

    s.click(QStringLiteral("確認コードを送る"));
    // Sending runs asynchronously, so the result has to be waited for.
    QVERIFY(testing::spinUntil([&] { return s.state().isCodeSent(); }));
    TextField* code = field(s.view(), QStringLiteral("6桁の確認コード"));
    QVERIFY(code->isVisible());
    // The address is locked once a code has gone to it.
    QVERIFY(!email->isEnabled());
    QVERIFY(button(s.view(), QStringLiteral("アカウントを確認")));
    QVERIFY(button(s.view(), QStringLiteral("新しい6桁コードを再送"))->isVisible());
    QVERIFY(testing::labelTexts(s.view()).contains(
        QStringLiteral("メール本文に表示された6桁の確認コードを入力してください。リンクを開く必要はありません。")));
    // Leaves a half-typed code behind, so that the return to this view has something to clear.
    QTest::keyClicks(code, QStringLiteral("123"));

    s.click(QStringLiteral("ログイン方法を選び直す"));
    s.settleView();
    QCOMPARE(s.view()->objectName(), "signInMethods");
    s.click(QStringLiteral("メールアドレスでログイン"));
    s.settleView();
    s.click(QStringLiteral("確認コードでログイン"));
    s.settleView();
    // The pointers fetched before leaving are used again: the views are kept and reset, not
    // rebuilt. The code is gone and its field hidden, while the address stays and can be edited
    // again.
    QVERIFY(!code->isVisible());
    QVERIFY(code->text().isEmpty());
    QVERIFY(email->isEnabled());
    QCOMPARE(email->text(), "ann@pelto.test");
    QVERIFY(testing::labelTexts(s.view()).contains(
        QStringLiteral("パスワードを使わず、登録済みメールアドレスへ6桁コードを送ります。")));
    QVERIFY(!s.state().error() && !s.state().info());
    s.click(QStringLiteral("メール＋パスワードでログイン"));
    s.settleView();
    QCOMPARE(s.view()->objectName(), "emailSignIn");
}

// While an action runs, every control but the guide is disabled, and the filled button shows the indicator
// in place of its icon with its text unchanged.
void TestSignInScreen::everythingButTheGuideWaitsWhileBusy()
{
    Screen s;
    // While holding is set, a call stays open until settle() gives it an outcome.
    s.accounts.holding = true;
    s.click(QStringLiteral("Googleでログイン"));
    QVERIFY(s.state().isBusy());
    for (QAbstractButton* control : s.view()->findChildren<QAbstractButton*>()) {
        // One comparison covers both cases: the guide must be enabled, and each other button
        // disabled.
        QCOMPARE(control->isEnabled(), control->text() == "はじめての使い方");
    }
    // Ends the held call but leaves holding set, so the password sign-in below is held as well.
    s.accounts.settle(ScriptedAccounts::Outcome::succeeds());
    QVERIFY(testing::spinUntil([&] { return !s.state().isBusy(); }));

    s.click(QStringLiteral("メールアドレスでログイン"));
    s.settleView();
    QTest::keyClicks(field(s.view(), QStringLiteral("メールアドレス")), QStringLiteral("ann@pelto.test"));
    QTest::keyClicks(field(s.view(), QStringLiteral("パスワード")), QStringLiteral("correct horse"));
    s.click(QStringLiteral("ログイン"));
    auto* signIn = qobject_cast<Button*>(button(s.view(), QStringLiteral("ログイン")));
    QVERIFY(signIn->isBusy() && !signIn->isEnabled());
    QCOMPARE(signIn->text(), "ログイン");
    // This view makes no exception for a guide button: each button and each text field must be
    // disabled.
    for (QWidget* control : s.view()->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control)) {
            QVERIFY2(!control->isEnabled(), qPrintable(testing::accessibleName(control)));
        }
    }
    // The service's English text is not shown as it is; the screen puts its own Japanese message
    // in its place.
    s.accounts.settle(ScriptedAccounts::Outcome::authError("Invalid login credentials"));
    QVERIFY(testing::spinUntil([&] { return !s.state().isBusy(); }));
    QVERIFY(!signIn->isBusy() && signIn->isEnabled());
    QVERIFY(testing::labelTexts(s.view()).contains(QStringLiteral(
        "メールアドレスまたはパスワードが違います。スマートフォン版PELTOと同じ内容を入力してください。")));
}

// Digits only, six at most, typed or pasted; the counter follows.
void TestSignInScreen::theCodeField()
{
    Screen s;
    s.state().setEmailInput(QStringLiteral("ann@pelto.test"));
    s.state()._showEmailCodeLogin();
    s.settleView();
    s.click(QStringLiteral("確認コードを送る"));
    QVERIFY(testing::spinUntil([&] { return s.state().isCodeSent(); }));
    TextField* code = field(s.view(), QStringLiteral("6桁の確認コード"));
    QVERIFY(code->hasFocus()); // it takes the focus when it first shows
    QTest::keyClicks(code, QStringLiteral("1a2b3"));
    // The letters are dropped and the digits around them kept.
    QCOMPARE(code->text(), "123");
    QCOMPARE(s.state().codeInput(), "123");
    // The pasted text holds the digits 4, 5, 6 and 7, but the field has room for three after 123,
    // so the 7 is lost.
    QGuiApplication::clipboard()->setText(QStringLiteral("4-5 6x7"));
    code->paste();
    QCOMPARE(code->text(), "123456"); // a seventh digit is refused
    QTest::keyClicks(code, QStringLiteral("8"));
    QCOMPARE(code->text(), "123456");
    // The state must hold the same cleaned text as the field, since the code sent for checking
    // comes from there.
    QCOMPARE(s.state().codeInput(), "123456");
}

void TestSignInScreen::thePasswordToggleSurvivesTransitions()
{
    Screen s;
    s.click(QStringLiteral("メールアドレスでログイン"));
    s.settleView();
    TextField* password = field(s.view(), QStringLiteral("パスワード"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QAbstractButton* toggle = button(s.view(), QStringLiteral("パスワードを表示"));
    QVERIFY(toggle);
    QTest::mouseClick(toggle, Qt::LeftButton);
    QCOMPARE(password->echoMode(), QLineEdit::Normal);
    // Clicking changes what the button is called, so the pointer is kept rather than looking it up
    // by its old text.
    QCOMPARE(toggle->toolTip(), "パスワードを隠す");
    QCOMPARE(testing::accessibleName(toggle), "パスワードを隠す");
    s.click(QStringLiteral("ログイン方法を選び直す"));
    s.settleView();
    s.click(QStringLiteral("メールアドレスでログイン"));
    s.settleView();
    // The same field is still there after leaving and coming back, and still shows its text.
    QCOMPARE(password->echoMode(), QLineEdit::Normal);
}

// Views cross-fade when the view changes, and only then.
void TestSignInScreen::onlyAChangeOfViewFades()
{
    Screen s;
    // Without this, reduced motion would leave no fade to observe.
    theme::setReducedMotion(false);
    s.click(QStringLiteral("メールアドレスでログイン"));
    // Checked straight after the click, before waiting can let the fade finish.
    QVERIFY(s.screen.isFading());
    s.settleView();
    s.click(QStringLiteral("パスワードを忘れた方"));
    // This control adds a message to the same view, so nothing fades.
    QVERIFY(!s.screen.isFading());
    QVERIFY(testing::labelTexts(s.view()).contains(
        QStringLiteral("パスワードの再設定は、スマートフォン版PELTOのログイン画面から行えます。")));
    s.click(QStringLiteral("確認コードでログイン"));
    QVERIFY(s.screen.isFading());
    s.settleView();
    field(s.view(), QStringLiteral("メールアドレス"))->setText(QStringLiteral("ann@pelto.test"));
    s.state().setEmailInput(QStringLiteral("ann@pelto.test"));
    s.click(QStringLiteral("確認コードを送る"));
    QVERIFY(testing::spinUntil([&] { return s.state().isCodeSent(); }));
    QVERIFY(!s.screen.isFading()); // the code field appearing does not fade
    theme::setReducedMotion(true);
}

// Enter in the e-mail field starts nothing; in the password field it signs in; in the code field it
// verifies.
void TestSignInScreen::enterInEachField()
{
    Screen s;
    s.state()._showEmailLogin();
    s.settleView();
    QTest::keyClicks(field(s.view(), QStringLiteral("メールアドレス")), QStringLiteral("ann@pelto.test"));
    QTest::keyClick(field(s.view(), QStringLiteral("メールアドレス")), Qt::Key_Return);
    // Neither a call nor an error: Enter did not even try to sign in with the password missing.
    QVERIFY(s.accounts.calls.empty() && !s.state().error());
    QTest::keyClicks(field(s.view(), QStringLiteral("パスワード")), QStringLiteral("correct horse"));
    QTest::keyClick(field(s.view(), QStringLiteral("パスワード")), Qt::Key_Return);
    QVERIFY(testing::spinUntil([&] { return s.accounts.calls.size() == 1; }));
    QCOMPARE(s.accounts.calls.back().operation, "signInWithPassword");

    s.state()._showEmailCodeLogin();
    s.settleView();
    QTest::keyClick(field(s.view(), QStringLiteral("メールアドレス")), Qt::Key_Return);
    // Still the one password call, so Enter in the address field sent no code.
    QCOMPARE(s.accounts.calls.size(), std::size_t(1));
    s.click(QStringLiteral("確認コードを送る"));
    QVERIFY(testing::spinUntil([&] { return s.state().isCodeSent(); }));
    TextField* code = field(s.view(), QStringLiteral("6桁の確認コード"));
    QTest::keyClicks(code, QStringLiteral("123456"));
    QTest::keyClick(code, Qt::Key_Return);
    // Waits for the kind of the last call and not for a count, because sending the code has added
    // a call of its own.
    QVERIFY(testing::spinUntil([&] { return s.accounts.calls.back().operation == "verifyEmailCode"; }));
    // The arguments are the address first and then the code.
    QCOMPARE(s.accounts.calls.back().arguments, (QStringList{"ann@pelto.test", "123456"}));
}

// The guide opens over a running action, which goes on underneath; closing it returns to the same state.
void TestSignInScreen::theGuideOpensOverARunningAction()
{
    Screen s;
    s.accounts.holding = true;
    s.click(QStringLiteral("Discordでログイン"));
    QVERIFY(s.state().isBusy());
    s.click(QStringLiteral("はじめての使い方"));
    UsageGuideDialog* guide = nullptr;
    // The guide is searched from the window, not from the current view. The lambda also stores the
    // pointer it finds for the lines below.
    QVERIFY(testing::spinUntil([&] { return (guide = s.screen.window()->findChild<UsageGuideDialog*>()) != nullptr; }));
    QVERIFY(guide->isVisible());
    // A window-modal dialog blocks input to the window beneath it, but not the action already
    // running there.
    QCOMPARE(guide->windowModality(), Qt::WindowModal);
    s.accounts.settle(ScriptedAccounts::Outcome::succeeds());
    QVERIFY(testing::spinUntil([&] { return !s.state().isBusy(); })); // the action went on under the guide
    QTest::mouseClick(button(guide, QStringLiteral("わかった")), Qt::LeftButton);
    // Waits until the dialog object is gone, not merely hidden.
    QVERIFY(testing::spinUntil([&] { return !s.screen.window()->findChild<UsageGuideDialog*>(); }));
    // The notice was set while the guide lay on top and must still be there after it closes.
    QCOMPARE(s.state().info().value_or(QString()),
             "ブラウザでDiscordログインを完了してください。完了するとPELTO VUDUDEDへ戻ります。");
}

void TestSignInScreen::screenshots()
{
    Screen s;
    QVERIFY(testing::saveScreenshot(&s.screen, "sign-in-methods"));
    // Holds the sign-in so that the busy state lasts long enough for its picture.
    s.accounts.holding = true;
    s.click(QStringLiteral("Appleでログイン"));
    QVERIFY(testing::saveScreenshot(&s.screen, "sign-in-methods-busy"));
    s.accounts.settle(ScriptedAccounts::Outcome::succeeds(false));
    QVERIFY(testing::spinUntil([&] { return !s.state().isBusy(); }));
    s.accounts.holding = false;
    QVERIFY(testing::saveScreenshot(&s.screen, "sign-in-methods-error"));

    s.state()._showEmailLogin();
    s.state().setEmailInput(QStringLiteral("ann@pelto.test"));
    s.state().setPasswordInput(QStringLiteral("correct horse"));
    s.state()._showEmailLogin();
    s.settleView();
    QVERIFY(testing::saveScreenshot(&s.screen, "sign-in-email"));
    s.accounts.holding = true;
    s.click(QStringLiteral("ログイン"));
    QVERIFY(testing::saveScreenshot(&s.screen, "sign-in-email-busy"));
    s.accounts.settle(ScriptedAccounts::Outcome::authError("Invalid login credentials"));
    QVERIFY(testing::spinUntil([&] { return !s.state().isBusy(); }));
    // Has to be off before the code is sent below, where nothing settles the call.
    s.accounts.holding = false;
    QVERIFY(testing::saveScreenshot(&s.screen, "sign-in-email-messages"));

    s.state()._showEmailCodeLogin();
    s.settleView();
    QVERIFY(testing::saveScreenshot(&s.screen, "sign-in-code"));
    s.click(QStringLiteral("確認コードを送る"));
    QVERIFY(testing::spinUntil([&] { return s.state().isCodeSent(); }));
    // Four of six digits, so the picture shows a partly filled code.
    QTest::keyClicks(field(s.view(), QStringLiteral("6桁の確認コード")), QStringLiteral("1234"));
    QVERIFY(testing::saveScreenshot(&s.screen, "sign-in-code-sent"));
}

void TestSignInScreen::messagesShowEveryLine_data()
{
    QTest::addColumn<QSize>("window");
    QTest::addColumn<SignInView>("view");
    QTest::newRow("e-mail view, program's size") << QSize(1240, 820) << SignInView::email;
    // The narrow window leaves the messages less width, so they wrap onto more lines.
    QTest::newRow("e-mail view, narrowest window") << QSize(900, 640) << SignInView::email;
    QTest::newRow("code view, program's size") << QSize(1240, 820) << SignInView::emailCode;
    QTest::newRow("code view, narrowest window") << QSize(900, 640) << SignInView::emailCode;
}

// The messages as a failed sign-in leaves them: on the e-mail view the error, on the code view the error of a failed
// verification with the code-sent notice still under it. Every line of each is painted, however the pane is laid
// out.
void TestSignInScreen::messagesShowEveryLine()
{
    QFETCH(QSize, window);
    QFETCH(SignInView, view);
    Screen s;
    s.screen.resize(window);
    s.state().setEmailInput(QStringLiteral("ann@pelto.test"));
    // Sets how the next call ends. The code view replaces it below, since its first call has to
    // succeed.
    s.accounts.next = ScriptedAccounts::Outcome::authError("Invalid login credentials");
    if (view == SignInView::email) {
        s.state()._showEmailLogin();
        s.state().setPasswordInput(QStringLiteral("correct horse"));
        testing::await(s.state()._signInWithPassword());
    } else {
        s.state()._showEmailCodeLogin();
        s.accounts.next = ScriptedAccounts::Outcome::succeeds();
        // Sending must succeed first: it leaves the notice that has to remain under the error of
        // the failed verification.
        testing::await(s.state()._sendCode());
        s.accounts.next = ScriptedAccounts::Outcome::authError("Invalid login credentials");
        s.state().setCodeInput(QStringLiteral("123456"));
        testing::await(s.state()._verifyCode());
    }
    s.settleView();
    QVERIFY(s.state().error());
    // Layout requests are posted events, and handling one can post another, so a single round
    // might leave the labels at an old size.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    // One picture of the whole screen serves all the labels, each checked at its own place in it.
    const QImage picture = s.screen.grab().toImage();
    auto* messages = s.view()->findChild<MessageArea*>();
    QVERIFY(messages && messages->isVisible());
    int shown = 0;
    for (QLabel* line : messages->findChildren<QLabel*>()) {
        // Labels without a message are hidden and have no lines to check.
        if (!line->isVisibleTo(&s.screen)) {
            continue;
        }
        ++shown;
        QVERIFY2(testing::showsEveryLine(line, &s.screen, picture), qPrintable(line->text()));
        // The sign-in error has to wrap onto at least two lines, or the row would not test a
        // message of several lines. On the code view one line is enough.
        QVERIFY(testing::laidOutLines(line) >= (view == SignInView::email ? 2 : 1));
    }
    // One error on the e-mail view, an error and a notice on the code view. Without this count, a
    // message area with no visible label would pass the loop.
    QCOMPARE(shown, view == SignInView::email ? 1 : 2);
}

QTEST_MAIN(TestSignInScreen)
#include "test_sign_in_screen.moc"
