#include "backend/platform_services.h"
#include "host/desktop_url_opener.h"
#include "host/instance/single_instance.h"
#include "tests/support/test_support.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// What the host does the same way on every system; test_host_posix.cpp and test_host_windows.cpp hold what differs.
class TestHost : public QObject {
    Q_OBJECT

private slots:
    void theUrlOpenerOpensWebAddressesOnly_data();
    void theUrlOpenerOpensWebAddressesOnly();
    void acceptedUrls_data();
    void acceptedUrls();
    void theLaunchUrlComesFirst();
    void aSecondStartHandsOver();
    void forwardedTextIsUntrusted();
    void theServerRunsAsThisUser();
    void aServerOfAnotherUserIsHandedNothing();
};

void TestHost::theUrlOpenerOpensWebAddressesOnly_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("openable");
    QTest::newRow("https") << "https://accounts.example/authorize?x=1" << true;
    QTest::newRow("http") << "http://127.0.0.1:54321/auth/v1/authorize" << true;
    QTest::newRow("a file") << "file:///etc/passwd" << false;
    QTest::newRow("the program's own scheme") << "jp.pelto.vududed://login-callback/" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("ftp") << "ftp://example.org/" << false;
    QTest::newRow("https without host") << "https:///nothing" << false;
}

void TestHost::theUrlOpenerOpensWebAddressesOnly()
{
    QFETCH(QString, url);
    QFETCH(bool, openable);
    QCOMPARE(DesktopUrlOpener::isOpenable(QUrl(url)), openable);
    if (!openable) {
        DesktopUrlOpener opener;
        QVERIFY(!testing::await(opener.open(QUrl(url))));
    }
}

void TestHost::acceptedUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("a redirect with a code") << "jp.pelto.vududed://login-callback/?code=abc" << true;
    QTest::newRow("a redirect with an error in the fragment")
        << "jp.pelto.vududed://login-callback/#error=access_denied" << true;
    QTest::newRow("another scheme") << "https://login-callback/?code=abc" << false;
    QTest::newRow("another host") << "jp.pelto.vududed://elsewhere/?code=abc" << false;
    QTest::newRow("user-info") << "jp.pelto.vududed://me@login-callback/?code=abc" << false;
    QTest::newRow("a port") << "jp.pelto.vududed://login-callback:80/?code=abc" << false;
    QTest::newRow("too long") << "jp.pelto.vududed://login-callback/?code=" + QString(8200, 'a') << false;
    QTest::newRow("not an address at all") << "--help" << false;
}

void TestHost::acceptedUrls()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QCOMPARE(SingleInstance::acceptedUrl(text).has_value(), accepted);
}

// Addresses arriving before anybody listens wait; the first listener gets them first, in order.
void TestHost::theLaunchUrlComesFirst()
{
    DeepLinkReceiver receiver;
    const QUrl launch("jp.pelto.vududed://login-callback/?code=first");
    const QUrl later("jp.pelto.vududed://login-callback/?code=second");
    QCOMPARE(SingleInstance::launchUrl({"pelto_vududed", "--x", launch.toString()}), launch);
    receiver.deliver(launch);
    std::vector<QUrl> seen;
    QObject context;
    receiver.listen(&context, [&](const QUrl& url) { seen.push_back(url); });
    receiver.deliver(later);
    QCOMPARE(seen, (std::vector<QUrl>{launch, later}));
}

// A second start hands its address (or a request to raise the window) to the running one.
void TestHost::aSecondStartHandsOver()
{
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("instance"));
    SingleInstance running(name);
    QVERIFY(running.listen());
    QSignalSpy urls(&running, &SingleInstance::urlReceived);
    QSignalSpy raises(&running, &SingleInstance::raiseRequested);
    SingleInstance second(name);
    const QUrl url("jp.pelto.vududed://login-callback/?code=abc");
    QVERIFY(testing::await(second.forwardToRunning(url)));
    QVERIFY(testing::spinUntil([&] { return urls.count() == 1; }));
    QCOMPARE(urls.front().front().toUrl(), url);
    QVERIFY(testing::await(second.forwardToRunning(std::nullopt)));
    QVERIFY(testing::spinUntil([&] { return raises.count() == 2; }));

    // With nobody to hand over to, the answer is there at once: a program start does not wait for a limit.
    SingleInstance alone(folder.filePath(QStringLiteral("nobody")));
    auto forwarding = alone.forwardToRunning(url);
    QVERIFY(forwarding.isReady());
    QVERIFY(!testing::await(std::move(forwarding)));
}

// What comes over the socket is checked: other schemes and overlong addresses are dropped. (A good address
// sent after them shows that they were read.)
void TestHost::forwardedTextIsUntrusted()
{
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("instance"));
    SingleInstance running(name);
    QVERIFY(running.listen());
    QSignalSpy urls(&running, &SingleInstance::urlReceived);
    QLocalSocket client;
    client.connectToServer(name);
    QVERIFY(testing::spinUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
    client.write("open https://evil.example/steal\n");
    client.write("open file:///etc/passwd\n");
    client.write("open jp.pelto.vududed://login-callback/?code=" + QByteArray(9000, 'a') + "\n");
    client.write("nonsense\n");
    client.write("open jp.pelto.vududed://login-callback/?code=good\n");
    QVERIFY(testing::spinUntil([&] { return urls.count() >= 1; }));
    QCOMPARE(urls.count(), 1);
    QCOMPARE(urls.front().front().toUrl(), QUrl("jp.pelto.vududed://login-callback/?code=good"));
}

// The system tells who runs the server at the other end of the socket: this very user.
void TestHost::theServerRunsAsThisUser()
{
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("instance"));
    SingleInstance running(name);
    QVERIFY(running.listen());
    QLocalSocket client;
    client.connectToServer(name);
    QVERIFY(testing::spinUntil([&] { return client.state() == QLocalSocket::ConnectedState; }));
    QVERIFY(!SingleInstance::currentUser().isEmpty());
    QCOMPARE(SingleInstance::serverUser(client).value_or(QString()), SingleInstance::currentUser());
}

// A redirect carries a sign-in code: a server that runs as another user (one who made the socket's name first) is
// handed nothing, not even a request to raise a window, and the start goes on by itself.
void TestHost::aServerOfAnotherUserIsHandedNothing()
{
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("instance"));
    SingleInstance running(name);
    QVERIFY(running.listen());
    QSignalSpy urls(&running, &SingleInstance::urlReceived);
    QSignalSpy raises(&running, &SingleInstance::raiseRequested);
    SingleInstance second(name);
    second.setExpectedServerUser(QStringLiteral("another user"));
    QVERIFY(!testing::await(second.forwardToRunning(QUrl("jp.pelto.vududed://login-callback/?code=abc"))));
    QVERIFY(!testing::await(second.forwardToRunning(std::nullopt)));
    testing::spinFor(300);
    QCOMPARE(urls.count(), 0);
    QCOMPARE(raises.count(), 0);
    // The same start, expecting this user, is heard.
    second.setExpectedServerUser(SingleInstance::currentUser());
    QVERIFY(testing::await(second.forwardToRunning(std::nullopt)));
    QVERIFY(testing::spinUntil([&] { return raises.count() == 1; }));
}

int runTestHost(int argc, char** argv)
{
    TestHost test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_host.moc"
