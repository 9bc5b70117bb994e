/*
 * Exercises the state behind a sign-in screen without any widget, comparing its inputs, flags,
 * error line and notice with literal texts. A scripted accounts object stands behind the
 * repository: it records the calls it gets and answers with the outcome a test puts in place, or,
 * while told to hold, when the test settles the call. Table-driven tests bring a state to a known
 * start with prepare, perform one named action with run, then read the state and often the
 * recorded calls. Tests of timing start an action themselves and look at the state before its
 * answer arrives.
 */
#include "screens/sign_in/sign_in_state.h"
#include "tests/support/scripted_accounts.h"
#include "tests/support/test_support.h"

#include <QSignalSpy>
#include <QTest>

using testing::ScriptedAccounts;
using Outcome = ScriptedAccounts::Outcome;

namespace {

// These texts are written out here instead of being read from the state, so a change of wording
// there must be repeated here. The first three answer input that is refused before a call is made.
const QString kInvalidEmail = QStringLiteral("メールアドレスを確認してください。");
const QString kShortPassword = QStringLiteral("スマートフォン版PELTOと同じパスワードを入力してください。");
const QString kInvalidCode = QStringLiteral("6桁の確認コードを入力してください。");
// A sent code sets this as the notice, not as the error line, so tests look for it in info().
const QString kCodeSent =
    QStringLiteral("6桁コードを送りました。件名「PELTOの確認コード」の最新メールを確認してください。");
// Expected for messages about credentials. It is kept apart from kCodeWrong because both kinds of
// message can contain the word "invalid".
const QString kCredentials =
    QStringLiteral("メールアドレスまたはパスワードが違います。スマートフォン版PELTOと同じ内容を入力してください。");
const QString kCodeWrong = QStringLiteral("確認コードが違うか、有効期限が切れています。");
// Expected both when the user is not found and when sign-ups are not allowed: to the person
// signing in, both mean that the address has no account.
const QString kUnknownAccount = QStringLiteral("このメールアドレスのPELTOアカウントが見つかりません。");
const QString kNotReady = QStringLiteral("このログイン方法は現在準備中です。別の方法をお試しください。");
const QString kNotConfirmed = QStringLiteral("メール認証が完了していません。確認コードでのログインもお試しください。");
// The fallback text: it is expected for a message that matches nothing known, and for a
// verification that completes with false.
const QString kNotVerified = QStringLiteral("PELTOアカウントを確認できませんでした。");
// The notice a state shows before an action, reached as a user reaches it.
const QString kEarlierNotice =
    QStringLiteral("パスワードの再設定は、スマートフォン版PELTOのログイン画面から行えます。");

// Runs one action of the state to its end.
void run(SignInState& state, const QString& action)
{
    // The data tables carry actions as text, and this chain turns the text into a call. A name
    // that matches no branch runs nothing, so a new action needs its branch here before a row can
    // use it.
    if (action == "sendCode") {
        testing::await(state._sendCode());
    } else if (action == "verifyCode") {
        testing::await(state._verifyCode());
    } else if (action == "signInWithPassword") {
        testing::await(state._signInWithPassword());
    } else if (action == "google") {
        // The second argument is the provider's name as the messages show it, so the texts
        // expected for a provider depend on it as well as on the enum value.
        testing::await(state._signInWithProvider(OAuthProvider::google, QStringLiteral("Google")));
    } else if (action == "discord") {
        testing::await(state._signInWithProvider(OAuthProvider::discord, QStringLiteral("Discord")));
    }
}

// Brings a state where a test starts, through its actions as a user would: a first code sent (when asked), the
// earlier notice shown, an error line standing (when asked), then the texts typed. The calls it made are
// forgotten.
void prepare(SignInState& state, ScriptedAccounts& accounts, bool codeSent, bool withError, const QString& email,
             const QString& password, const QString& code)
{
    // A blank address would make the first send fail as input, so a valid one stands in during the
    // preparation. The address the test asked for is set further down.
    state.setEmailInput(email.trimmed().isEmpty() ? QStringLiteral("ann@pelto.test") : email);
    if (codeSent) {
        // The outcome must be in place before the send, because the await below runs the call to
        // its end.
        accounts.next = Outcome::succeeds();
        testing::await(state._sendCode());
    }
    // This comes after the send, whose own notice it replaces, and before the error is made,
    // because showing the guidance clears the error line.
    state._showPasswordResetGuidance();
    if (withError) {
        // One digit is too short for a code, so the verification stops at the input check. The
        // notice set just before therefore survives beside the new error.
        state.setCodeInput(QStringLiteral("1"));
        testing::await(state._verifyCode()); // refused as input: only the error line changes
    }
    // The inputs come last because the steps above use the address and code fields for themselves,
    // and a successful send empties the code field.
    state.setEmailInput(email);
    state.setPasswordInput(password);
    state.setCodeInput(code);
    // Forgetting the preparation's calls lets a test expect exactly one call, or none, whether or
    // not a code was sent first.
    accounts.calls.clear();
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. Each test builds its own accounts and
// state, so none depends on what another left behind.
class TestSignInState : public QObject {
    Q_OBJECT

private slots:
    void freshState();
    void validation_data();
    void validation();
    void outcomes_data();
    void outcomes();
    void authMessage_data();
    void authMessage();
    void busyUntilTheCallEnds();
    void nothingChangesOnceTheScreenIsGone();
    void transitions();
    void passwordResetGuidance();
    void theCurrentRepositoryIsUsed();
};

// A new state starts on the choice of methods with the password hidden. Error and notice are
// tested as absent optionals, which is stricter than comparing them with an empty text.
void TestSignInState::freshState()
{
    ScriptedAccounts accounts;
    const SignInState state(VududedRepository(&accounts, nullptr));
    QCOMPARE(state.view(), SignInView::methods);
    QVERIFY(state.emailInput().isEmpty() && state.passwordInput().isEmpty() && state.codeInput().isEmpty());
    QVERIFY(!state.isCodeSent() && !state.isBusy() && state.isPasswordObscured());
    QVERIFY(!state.error() && !state.info());
}

// Each row gives the three inputs and either the error expected or the arguments of the one call
// that should go out. Fields that play no part in an action are left empty.
void TestSignInState::validation_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("error");    // empty: the input passes
    QTest::addColumn<QStringList>("sent"); // the arguments of the one call, when it passes

    // This null string does two jobs: in an input column it means that nothing was typed, and in
    // the error column that the input passes.
    const QString ok;
    // Only the rows for a password sign-in depend on the password column; the other actions do not
    // ask for one.
    const QString pass = QStringLiteral("secret-pw");
    QTest::newRow("an address with spaces around is sent without them")
        << "sendCode"
        << "  ann@pelto.test \t" << ok << ok << ok << QStringList{"ann@pelto.test"};
    QTest::newRow("upper-case letters are sent unchanged")
        << "sendCode"
        << "Ann@Pelto.Test" << ok << ok << ok << QStringList{"Ann@Pelto.Test"};
    QTest::newRow("several dots after the at-sign pass")
        << "sendCode"
        << "ann@mail.pelto.co.jp" << ok << ok << ok << QStringList{"ann@mail.pelto.co.jp"};
    QTest::newRow("a space inside is refused") << "sendCode"
                                               << "ann smith@pelto.test" << ok << ok << kInvalidEmail << QStringList();
    // U+3000 is the wide space of Japanese keyboards. It has to count as white space inside an
    // address just as the ASCII space does.
    QTest::newRow("an ideographic space inside is refused")
        << "sendCode"
        << "ann\u3000x@pelto.test" << ok << ok << kInvalidEmail << QStringList();
    QTest::newRow("no dot after the at-sign is refused") << "sendCode"
                                                         << "ann@pelto" << ok << ok << kInvalidEmail << QStringList();
    QTest::newRow("nothing after the last dot is refused")
        << "sendCode"
        << "ann@pelto." << ok << ok << kInvalidEmail << QStringList();
    QTest::newRow("two at-signs are refused") << "sendCode"
                                              << "ann@x@pelto.test" << ok << ok << kInvalidEmail << QStringList();
    QTest::newRow("nothing before the at-sign is refused")
        << "sendCode"
        << "@pelto.test" << ok << ok << kInvalidEmail << QStringList();
    // Seven characters against the eight of the next row fix the limit from both sides: 7 is
    // refused, 8 passes.
    QTest::newRow("a password of 7 characters is refused") << "signInWithPassword"
                                                           << "ann@pelto.test"
                                                           << "1234567" << ok << kShortPassword << QStringList();
    // The address is trimmed but the password is not, since spaces can be part of a password.
    // Trimming would leave 0 of the 8 characters and refuse the row.
    QTest::newRow("a password of 8 spaces passes and is sent as typed")
        << "signInWithPassword"
        << " ann@pelto.test "
        << "        " << ok << ok << QStringList{"ann@pelto.test", "        "};
    // U+1F600 lies outside the basic plane and takes two UTF-16 units, so four of them give 4 x 2
    // = 8 and just reach the minimum. Counting visible characters would give 4 and refuse the
    // password.
    QTest::newRow("a password counts UTF-16 units")
        << "signInWithPassword"
        << "ann@pelto.test"
        << "\U0001F600\U0001F600\U0001F600\U0001F600" << ok << ok
        << QStringList{"ann@pelto.test", "\U0001F600\U0001F600\U0001F600\U0001F600"};
    // Both inputs break a rule here, so the row fixes the order of the checks: the address comes
    // before the password.
    QTest::newRow("with both wrong only the address is named") << "signInWithPassword"
                                                               << "ann"
                                                               << "short" << ok << kInvalidEmail << QStringList();
    QTest::newRow("a code of five digits is refused")
        << "verifyCode"
        << "ann@pelto.test" << ok << "12345" << kInvalidCode << QStringList();
    QTest::newRow("a letter in the code is refused")
        << "verifyCode"
        << "ann@pelto.test" << ok << "12345a" << kInvalidCode << QStringList();
    // Full-width digits are digits in Unicode too, so a check that accepts any Unicode digit would
    // let them through. The code must consist of ASCII 0 to 9.
    QTest::newRow("full-width digits are refused")
        << "verifyCode"
        << "ann@pelto.test" << ok << "１２３４５６" << kInvalidCode << QStringList();
    QTest::newRow("a code with spaces around is sent trimmed, with the trimmed address")
        << "verifyCode"
        << " ann@pelto.test " << ok << " 123456 " << ok << QStringList{"ann@pelto.test", "123456"};
}

// The input is tested first: a failure only sets the error line (the notice stays, nothing is busy, nothing
// is sent); input that passes is sent as the rules say.
void TestSignInState::validation()
{
    QFETCH(QString, action);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, code);
    QFETCH(QString, error);
    QFETCH(QStringList, sent);
    ScriptedAccounts accounts;
    SignInState state(VududedRepository(&accounts, nullptr));
    // The code view's rows start from a code already sent; a refusal of the input leaves that as it was.
    const bool codeSentBefore = action == "verifyCode";
    // No error line is prepared, so an error found after the action can come only from the action
    // itself.
    prepare(state, accounts, codeSentBefore, false, email, password, code);
    // The spy is created after the preparation, so its count covers the action alone.
    QSignalSpy changed(&state, &SignInState::changed);
    run(state, action);
    QVERIFY(!state.isBusy());
    if (!error.isEmpty()) {
        // value_or turns a missing message into an empty text, so one comparison serves both a set
        // and an unset optional.
        QCOMPARE(state.error().value_or(QString()), error);
        QCOMPARE(state.info().value_or(QString()), kEarlierNotice);
        QCOMPARE(state.isCodeSent(), codeSentBefore);
        QCOMPARE(state.codeInput(), code);
        QVERIFY(accounts.calls.empty());
        // A refusal is announced once. It never enters the busy phase, which would add an
        // announcement of its own.
        QCOMPARE(changed.count(), 1);
    } else {
        QCOMPARE(accounts.calls.size(), std::size_t(1));
        // The arguments are compared as a whole list, so their order counts: the address first,
        // then the password or the code.
        QCOMPARE(accounts.calls.front().arguments, sent);
        QVERIFY(!state.error());
    }
}

// A row names an action, how its call ends and the four things it should leave behind. The
// preparation always leaves an error line and the earlier notice standing, so an empty expectation
// shows that the action cleared them.
void TestSignInState::outcomes_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("outcome");     // 0 completes (true), 1 completes with false, 2 AuthError, 3 other failure
    QTest::addColumn<bool>("sentBefore"); // a code was sent before the action
    QTest::addColumn<bool>("codeSent");
    QTest::addColumn<QString>("codeInput");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("info");

    const QString none;
    QTest::newRow("a first code sent: the code field shows, empty, with the notice")
        << "sendCode" << 0 << false << true << "" << none << kCodeSent;
    QTest::newRow("a code sent again: the code field is emptied, with the notice")
        << "sendCode" << 0 << true << true << "" << none << kCodeSent;
    // The code field keeps "12" although no code was sent: only a successful send empties it.
    QTest::newRow("a first send refused: no code field")
        << "sendCode" << 2 << false << false << "12" << kUnknownAccount << none;
    QTest::newRow("a resend refused: the mapped text, the notice gone, the field and its digits kept")
        << "sendCode" << 2 << true << true << "12" << kUnknownAccount << none;
    QTest::newRow("a send that failed otherwise: the fixed text")
        << "sendCode" << 3 << true << true << "12"
        << "確認コードを送れませんでした。通信状態を確認してください。" << none;
    // Success leaves the notice in place and adds no message of its own. The old error is gone,
    // because the attempt cleared it at the start.
    QTest::newRow("a verification that completes sets nothing")
        << "verifyCode" << 0 << true << true << "123456" << none << kEarlierNotice;
    QTest::newRow("a verification refused keeps the notice")
        << "verifyCode" << 2 << true << true << "123456" << kCodeWrong << kEarlierNotice;
    QTest::newRow("a verification without a session shows the account text")
        << "verifyCode" << 1 << true << true << "123456" << kNotVerified << kEarlierNotice;
    QTest::newRow("a verification that failed otherwise")
        << "verifyCode" << 3 << true << true << "123456"
        << "コードを確認できませんでした。もう一度お試しください。" << kEarlierNotice;
    // Unlike a verification, a password sign-in clears the notice too, so both message columns are
    // empty.
    QTest::newRow("a password sign-in that completes sets nothing")
        << "signInWithPassword" << 0 << true << true << "123456" << none << none;
    // The expected text is about a code although a password was used: the text follows from the
    // server's message, which is the same token message in all rows of outcome 2 except the sends.
    QTest::newRow("a password sign-in refused")
        << "signInWithPassword" << 2 << true << true << "123456" << kCodeWrong << none;
    QTest::newRow("a password sign-in that failed otherwise")
        << "signInWithPassword" << 3 << true << true << "123456"
        << "ログインできませんでした。通信状態を確認してください。" << none;
    QTest::newRow("the browser opened for Google")
        << "google" << 0 << true << true << "123456" << none
        << "ブラウザでGoogleログインを完了してください。完了するとPELTO VUDUDEDへ戻ります。";
    // For a provider, completing with false means that no browser opened. For a verification the
    // same outcome means that no session came back, hence the different text.
    QTest::newRow("the browser did not open") << "google" << 1 << true << true << "123456"
                                              << "ブラウザを開けませんでした。" << none;
    QTest::newRow("a provider refused") << "google" << 2 << true << true << "123456" << kCodeWrong << none;
    QTest::newRow("Discord failed otherwise")
        << "discord" << 3 << true << true << "123456"
        << "Discordログインを開始できませんでした。通信状態を確認してください。" << none;
}

// What each action leaves behind, mostly from the state after a first code was sent.
void TestSignInState::outcomes()
{
    QFETCH(QString, action);
    QFETCH(int, outcome);
    QFETCH(bool, sentBefore);
    QFETCH(bool, codeSent);
    QFETCH(QString, codeInput);
    QFETCH(QString, error);
    QFETCH(QString, info);
    ScriptedAccounts accounts;
    SignInState state(VududedRepository(&accounts, nullptr));
    // A send gets the incomplete code "12", which shows whether the field was emptied or kept. The
    // other actions get six digits, because a shorter code would stop a verification before its
    // call.
    prepare(state, accounts, sentBefore, true, QStringLiteral("ann@pelto.test"), QStringLiteral("correct horse"),
            action == "sendCode" ? QStringLiteral("12") : QStringLiteral("123456"));
    const std::string message = outcome == 1 ? "" : "Token has expired or is invalid";
    // The outcome is set after prepare, which uses the same field for its own send. The number
    // from the table picks the branch, and anything above 2 ends in the last one.
    accounts.next = outcome == 0   ? Outcome::succeeds()
                    : outcome == 1 ? Outcome::succeeds(false)
                    : outcome == 2 ? Outcome::authError(action == "sendCode" ? "Signups not allowed for otp" : message)
                                   : Outcome::otherError();
    run(state, action);
    QCOMPARE(state.isCodeSent(), codeSent);
    QCOMPARE(state.codeInput(), codeInput);
    QCOMPARE(state.error().value_or(QString()), error);
    QCOMPARE(state.info().value_or(QString()), info);
    QVERIFY(!state.isBusy());
}

// The rows feed server messages straight into the mapping. Several contain more than one known
// word, and those fix which word is looked at first.
void TestSignInState::authMessage_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");

    QTest::newRow("a provider not enabled") << "Unsupported provider: provider is not enabled" << kNotReady;
    QTest::newRow("an unsupported provider")
        << "Unsupported provider: Provider myspace could not be found" << kNotReady;
    // The message contains "invalid", which alone means a wrong code, so credentials have to be
    // recognised first. The capitals show that case does not matter.
    QTest::newRow("invalid login credentials in capitals are credentials, not a code")
        << "INVALID Login Credentials" << kCredentials;
    QTest::newRow("invalid credentials") << "invalid credentials supplied" << kCredentials;
    QTest::newRow("an unconfirmed address") << "Email not confirmed" << kNotConfirmed;
    QTest::newRow("no such user") << "User not found" << kUnknownAccount;
    QTest::newRow("no sign-ups") << "Signups not allowed for otp" << kUnknownAccount;
    // The message holds both "expired" and "invalid", and either way the answer is the text about
    // the code.
    QTest::newRow("expired before invalid") << "Token has expired or is invalid" << kCodeWrong;
    QTest::newRow("invalid alone") << "invalid format" << kCodeWrong;
    QTest::newRow("nothing known") << "Database error" << kNotVerified;
    // A text that is already Japanese gets no special treatment: it matches no known message and
    // falls through to the general one.
    QTest::newRow("the repository's own text") << "PELTOアカウントへログインできませんでした。" << kNotVerified;
}

void TestSignInState::authMessage()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    // The other two arguments are the same in every row, so the differences between the results
    // come from the message alone.
    QCOMPARE(SignInState::_authMessage(AuthError(message.toStdString(), "400", "code_not_read")), text);
}

// While the call runs the state is busy (and says so), with the messages the action clears gone.
void TestSignInState::busyUntilTheCallEnds()
{
    ScriptedAccounts accounts;
    SignInState state(VududedRepository(&accounts, nullptr));
    prepare(state, accounts, false, true, QStringLiteral("ann@pelto.test"), {}, QStringLiteral("123456"));
    // Holding starts only after prepare, which awaits its own actions and would otherwise wait for
    // an answer that nobody gives.
    accounts.holding = true;
    QSignalSpy changed(&state, &SignInState::changed);
    // The action runs up to the held call before it returns, so the checks below need no event
    // loop. The returned object is kept so that the test can await the rest later.
    auto verifying = state._verifyCode();
    QVERIFY(state.isBusy());
    QVERIFY(!state.error());
    QCOMPARE(state.info().value_or(QString()), kEarlierNotice); // the code-sent notice stays during the attempt
    QCOMPARE(changed.count(), 1);
    accounts.settle(Outcome::succeeds());
    testing::await(std::move(verifying));
    QVERIFY(!state.isBusy());
    // One announcement when the state becomes busy and one when it stops: 1 + 1 = 2.
    QCOMPARE(changed.count(), 2);
}

// A sign-in that succeeds replaces the screen before the action resumes: the action then changes nothing.
void TestSignInState::nothingChangesOnceTheScreenIsGone()
{
    ScriptedAccounts accounts;
    accounts.holding = true;
    auto state = std::make_unique<SignInState>(VududedRepository(&accounts, nullptr));
    state->setEmailInput(QStringLiteral("ann@pelto.test"));
    state->setPasswordInput(QStringLiteral("correct horse"));
    auto signingIn = state->_signInWithPassword();
    // The spy starts after the action has announced that it is busy, so the expected count is 0
    // and not 1.
    QSignalSpy changed(state.get(), &SignInState::changed);
    state->dispose();
    // A failure is chosen on purpose: on a live state it would set the error line, so its absence
    // shows that the resumed action left the disposed state alone.
    accounts.settle(Outcome::authError("Invalid login credentials"));
    testing::await(std::move(signingIn));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!state->error());
    QVERIFY(state->emailInput().isEmpty()); // released by dispose

    // Also when the state itself is gone by then.
    state = std::make_unique<SignInState>(VududedRepository(&accounts, nullptr));
    state->setEmailInput(QStringLiteral("ann@pelto.test"));
    auto sending = state->_sendCode();
    // Here the object is destroyed while its call is still waiting. The action that resumes must
    // notice this without reading any member of the state.
    state.reset();
    accounts.settle(Outcome::succeeds());
    testing::await(std::move(sending));
}

void TestSignInState::transitions()
{
    ScriptedAccounts accounts;
    SignInState state(VududedRepository(&accounts, nullptr));
    state.setEmailInput(QStringLiteral("ann@pelto.test"));
    state.setPasswordInput(QStringLiteral("secret-pw"));
    // These three calls leave the code view open and the password visible, neither of which is the
    // starting value, so the checks at the end can tell kept from reset.
    state._showEmailLogin();
    state._togglePasswordVisibility();
    state._showEmailCodeLogin();
    // The three members share one signature, which lets the braced list hold them as pointers to
    // members. The order matters to the end of the test: the last one opens the code view.
    for (const auto transition :
         {&SignInState::_showMethods, &SignInState::_showEmailLogin, &SignInState::_showEmailCodeLogin}) {
        // A code sent, a code typed, an error line and a notice standing.
        run(state, "sendCode");
        QVERIFY(state.isCodeSent());
        state.setCodeInput(QStringLiteral("123"));
        // Three digits are refused as input, which adds an error line and leaves the notice of the
        // send standing, so the transition has both to clear.
        run(state, "verifyCode");
        QVERIFY(state.error() && state.info());
        QSignalSpy changed(&state, &SignInState::changed);
        (state.*transition)();
        // A transition changes several values but announces them together, once.
        QCOMPARE(changed.count(), 1);
        QVERIFY(!state.isCodeSent());
        QVERIFY(state.codeInput().isEmpty());
        QVERIFY(!state.error() && !state.info());
    }
    QCOMPARE(state.view(), SignInView::emailCode);
    // What the user typed, and whether the password shows, survive every transition.
    QCOMPARE(state.emailInput(), "ann@pelto.test");
    QCOMPARE(state.passwordInput(), "secret-pw");
    QVERIFY(!state.isPasswordObscured());
}

void TestSignInState::passwordResetGuidance()
{
    ScriptedAccounts accounts;
    SignInState state(VududedRepository(&accounts, nullptr));
    run(state, "sendCode"); // refused as input: an error line
    QVERIFY(state.error());
    state._showPasswordResetGuidance();
    QVERIFY(!state.error());
    QCOMPARE(state.info().value_or(QString()),
             "パスワードの再設定は、スマートフォン版PELTOのログイン画面から行えます。");
    // Neither the refused send nor the guidance reaches the accounts; the guidance is a fixed
    // text.
    QVERIFY(accounts.calls.empty());
}

// AuthGate hands over a new repository while signed out; the next action uses it.
void TestSignInState::theCurrentRepositoryIsUsed()
{
    ScriptedAccounts first;
    ScriptedAccounts second;
    SignInState state(VududedRepository(&first, nullptr));
    state.setEmailInput(QStringLiteral("ann@pelto.test"));
    // The replacement comes after the address was typed and before the action, so the test also
    // shows that the typed address survives it: the send passes the input check.
    state.setRepository(VududedRepository(&second, nullptr));
    run(state, "sendCode");
    QVERIFY(first.calls.empty());
    QCOMPARE(second.calls.size(), std::size_t(1));
}

// This main function creates a QCoreApplication only, which gives the tests an event loop without
// needing a display. The moc file below is included because the Q_OBJECT class is defined in a
// source file.
QTEST_GUILESS_MAIN(TestSignInState)
#include "test_sign_in_state.moc"
