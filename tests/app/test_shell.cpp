#include "app/app_view.h"
#include "app/auth_gate.h"
#include "app/missing_configuration_screen.h"
#include "app/pelto_vududed_app.h"
#include "backend/backend_client.h"
#include "screens/sign_in/sign_in_screen.h"
#include "screens/vududed/vududed_screen.h"
#include "tests/support/screenshots.h"
#include "tests/support/test_support.h"
#include "tests/support/widget_queries.h"
#include "theme/theme.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {

// A listener standing in for the backend: counts connections, answers every request with `status`.
struct StandIn {
    QTcpServer server;
    int connections = 0;
    QByteArray status = "503 Service Unavailable";

    StandIn()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = server.nextPendingConnection();
            ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                socket->readAll();
                socket->write("HTTP/1.1 " + status + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                socket->disconnectFromHost();
            });
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
};

// A stored session for ann, valid for an hour (or expired).
QString storedSession(bool expired)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return QStringLiteral(R"({"access_token":"a.b.c","token_type":"bearer","expires_in":3600,"expires_at":%1,)"
                          R"("refresh_token":"abcdefghijkl","user":{"id":"u-1","email":"ann@pelto.test"}})")
        .arg(expired ? now - 60 : now + 3600);
}

// A preference store that cannot be read at all.
class BrokenStore : public PreferenceStore {
public:
    QCoro::Task<std::optional<QString>> read(QString) override
    {
        throw std::runtime_error("the store is gone");
        co_return std::nullopt;
    }
    QCoro::Task<> write(QString, QString) override { co_return; }
    QCoro::Task<> remove(QString) override { co_return; }
};

// The program's view as the host sets it up, for the given settings.
struct Program {
    MemoryPreferenceStore store;
    DeepLinkReceiver deepLinks;
    AppView view;

    Program(VududedConfig config, PreferenceStore* preferences = nullptr)
        : view(std::move(config), nullptr)
    {
        view.registerDeepLinkReceiver(&deepLinks);
        view.registerPreferenceStore(preferences ? preferences : &store);
        view.resize(1240, 820);
        view.show();
    }
    void start() { testing::await(view.run()); }
    QWidget* screen() const
    {
        auto* gate = qobject_cast<AuthGate*>(view.root()->firstScreen());
        return gate ? gate->currentScreen() : nullptr;
    }
};

} // namespace

class TestShell : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void anUnconfiguredBuildStaysOffline_data();
    void anUnconfiguredBuildStaysOffline();
    void aStoredSessionOpensTheConnectScreen();
    void noSessionOpensTheSignInScreen();
    void anErrorNoticeKeepsTheScreen();
    void aRefusedRefreshSignsOut();
    void aFailedStartStillOpensSignedOut();
};

void TestShell::initTestCase()
{
    theme::applyTo(*qApp);
    theme::setReducedMotion(true);
}

void TestShell::anUnconfiguredBuildStaysOffline_data()
{
    QTest::addColumn<bool>("url");
    QTest::addColumn<QString>("key");

    QTest::newRow("no settings at all") << false << "";
    QTest::newRow("an address without key") << true << "";
    QTest::newRow("a key of white space only") << true << " \t ";
    QTest::newRow("a key without address") << false << "sb_publishable_x";
}

// Without both settings the program shows the notice, never makes a backend client and sends nothing, not
// even to an address it was given.
void TestShell::anUnconfiguredBuildStaysOffline()
{
    QFETCH(bool, url);
    QFETCH(QString, key);
    StandIn standIn;
    Program program(VududedConfig{url ? standIn.url() : QStringLiteral("  "), key});
    QSignalSpy shown(&program.view, &AppView::rootShown);
    program.start();
    QCOMPARE(shown.count(), 1);
    QVERIFY(!program.view.backendClient());
    auto* notice = qobject_cast<MissingConfigurationScreen*>(program.view.root()->firstScreen());
    QVERIFY(notice);
    const QStringList texts = testing::labelTexts(notice);
    QVERIFY(texts.contains(MissingConfigurationScreen::kHeading));
    QVERIFY(texts.contains(QStringLiteral("PELTO VUDUDEDの公開設定が入っていません。公式HPから配布版を入手するか、"
                                          "開発者向けビルド手順でSupabaseの公開設定を渡してください。")));
    QVERIFY(notice->findChildren<QAbstractButton*>().isEmpty());
    QCOMPARE(standIn.connections, 0);
    QCOMPARE(standIn.server.hasPendingConnections(), false);
    if (key.isEmpty() && !url) {
        QVERIFY(testing::saveScreenshot(&program.view, "missing-configuration"));
    }
}

// A valid stored session: the connect screen at once, for its account, without any sign-in step.
void TestShell::aStoredSessionOpensTheConnectScreen()
{
    StandIn standIn;
    Program program(VududedConfig{standIn.url(), QStringLiteral("sb_publishable_x")});
    testing::await(program.store.write(QStringLiteral("pelto.auth.session"), storedSession(false)));
    program.start();
    auto* connect = qobject_cast<VududedScreen*>(program.screen());
    QVERIFY(connect);
    QCOMPARE(connect->userLabel(), "ann@pelto.test");
    QCOMPARE(standIn.connections, 0); // nothing to refresh yet
}

void TestShell::noSessionOpensTheSignInScreen()
{
    StandIn standIn;
    Program program(VududedConfig{standIn.url(), QStringLiteral("sb_publishable_x")});
    program.start();
    QVERIFY(qobject_cast<SignInScreen*>(program.screen()));
}

// An expired stored session opens the connect screen at once and is refreshed in the background; a refresh
// the service cannot answer becomes an error notice, after which the same screen stays.
void TestShell::anErrorNoticeKeepsTheScreen()
{
    StandIn standIn;
    Program program(VududedConfig{standIn.url(), QStringLiteral("sb_publishable_x")});
    testing::await(program.store.write(QStringLiteral("pelto.auth.session"), storedSession(true)));
    program.start();
    QPointer<QWidget> screen = program.screen();
    QVERIFY(qobject_cast<VududedScreen*>(screen));
    BackendClient* client = program.view.backendClient();
    int notices = 0;
    QObject context;
    client->authState().listen(&context, [&](const AuthState& state) { notices += state.isErrorNotice(); });
    QVERIFY(testing::spinUntil([&] { return notices >= 1; }));
    QCOMPARE(program.screen(), screen.data());
}

// The backend refuses to renew the expired session: the connect screen gives way to the sign-in screen.
void TestShell::aRefusedRefreshSignsOut()
{
    StandIn standIn;
    standIn.status = "400 Bad Request";
    Program program(VududedConfig{standIn.url(), QStringLiteral("sb_publishable_x")});
    testing::await(program.store.write(QStringLiteral("pelto.auth.session"), storedSession(true)));
    program.start();
    QVERIFY(testing::spinUntil([&] { return qobject_cast<SignInScreen*>(program.screen()) != nullptr; }));
    QVERIFY(standIn.connections >= 1);
    QVERIFY(testing::spinUntil([&] { return program.view.backendClient()->requestsInFlight() == 0; }));
}

// A start that fails (the preference store cannot be read) still opens the program, signed out.
void TestShell::aFailedStartStillOpensSignedOut()
{
    StandIn standIn;
    BrokenStore broken;
    Program program(VududedConfig{standIn.url(), QStringLiteral("sb_publishable_x")}, &broken);
    program.start();
    QVERIFY(qobject_cast<SignInScreen*>(program.screen()));
}

QTEST_MAIN(TestShell)
#include "test_shell.moc"
