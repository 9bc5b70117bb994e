#include "screens/sign_in/sign_in_screen.h"
#include "tests/support/scripted_accounts.h"
#include "tests/support/screenshots.h"
#include "tests/support/test_support.h"
#include "theme/theme.h"
#include "widgets/button.h"
#include "widgets/text_field.h"

#include <QApplication>
#include <QTest>

using testing::ScriptedAccounts;

class TestSignInScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void screenshots();
};

void TestSignInScreen::initTestCase()
{
    theme::applyTo(*qApp);
    theme::setReducedMotion(true);
}

void TestSignInScreen::screenshots()
{
    ScriptedAccounts accounts;
    SignInScreen screen(VududedRepository(&accounts, nullptr));
    screen.resize(1240, 820);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    testing::saveScreenshot(&screen, "sign-in-methods");
    screen.state()._showEmailLogin();
    testing::saveScreenshot(&screen, "sign-in-email");
    screen.state()._showEmailCodeLogin();
    testing::saveScreenshot(&screen, "sign-in-code");
}

QTEST_MAIN(TestSignInScreen)
#include "test_sign_in_screen.moc"
