#include "screens/vududed/connected_step.h"
#include "screens/vududed/pairing_step.h"
#include "tests/screens/connect_fixture.h"
#include "tests/support/screenshots.h"
#include "theme/theme.h"
#include "widgets/button.h"

#include <QApplication>
#include <QTest>

class TestVududedScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void screenshots();
};

void TestVududedScreen::initTestCase()
{
    theme::applyTo(*qApp);
    theme::setReducedMotion(true);
}

void TestVududedScreen::screenshots()
{
    ConnectFixture f;
    f.screen->resize(1240, 820);
    f.screen->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.screen.get()));
    testing::saveScreenshot(f.screen.get(), "connect-pairing");
    f.claim(QStringLiteral("ab12"));
    testing::saveScreenshot(f.screen.get(), "connect-pairing-failure");
    f.claim();
    QVERIFY(f.state()._bridge);
    f.screen->resize(1240, 1400);
    testing::saveScreenshot(f.screen.get(), "connect-waiting");
}

QTEST_MAIN(TestVududedScreen)
#include "test_vududed_screen.moc"
