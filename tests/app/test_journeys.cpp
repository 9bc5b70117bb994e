#include "app/app_view.h"
#include "app/auth_gate.h"
#include "app/log_file.h"
#include "app/pelto_vududed_app.h"
#include "backend/backend_client.h"
#include "dialogs/usage_guide_dialog.h"
#include "screens/sign_in/sign_in_screen.h"
#include "screens/vududed/connect_widgets.h"
#include "screens/vududed/vududed_screen.h"
#include "tests/support/dev_stack.h"
#include "tests/support/screenshots.h"
#include "tests/support/widget_queries.h"
#include "theme/theme.h"
#include "widgets/controls/text_field.h"

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <set>

using testing::button;
using testing::field;

namespace {

// What a screen reader knows of the accessibility tree after one walk: every object it met, by the id it
// addresses it with, and how many children it counted there.
using TreeReading = std::map<QAccessible::Id, int>;

TreeReading readTree()
{
    TreeReading reading;
    std::vector<QAccessibleInterface*> pending{QAccessible::queryAccessibleInterface(qApp)};
    while (!pending.empty()) {
        QAccessibleInterface* node = pending.back();
        pending.pop_back();
        if (!node || !node->isValid() || reading.count(QAccessible::uniqueId(node))) {
            continue;
        }
        const int count = node->childCount();
        reading[QAccessible::uniqueId(node)] = count;
        for (int i = 0; i < count; ++i) {
            pending.push_back(node->child(i));
        }
    }
    return reading;
}

// The reader comes back to every object it met that still exists and asks for each child it counted there,
// and what that child is, as a reader does between its walks while the window changes.
void askAgain(const TreeReading& reading)
{
    for (const auto& [id, count] : reading) {
        QAccessibleInterface* node = QAccessible::accessibleInterface(id);
        if (!node || !node->isValid()) {
            continue;
        }
        for (int i = 0; i < count; ++i) {
            if (QAccessibleInterface* child = node->child(i); child && child->isValid()) {
                Q_UNUSED(child->text(QAccessible::Name));
                Q_UNUSED(child->role());
                Q_UNUSED(child->state());
                Q_UNUSED(child->rect());
            }
        }
    }
}

// One change of the window, with a reader that walked the tree just before: it asks again at once, at every
// turn of the event loop until the change is done, and once everything has been laid out.
bool underReader(const std::function<void()>& change, const std::function<bool()>& done)
{
    const TreeReading before = readTree();
    change();
    askAgain(before);
    const bool finished = testing::spinUntil([&] {
        askAgain(before);
        return done();
    });
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        askAgain(before);
    }
    askAgain(readTree());
    return finished;
}

// Every secret a journey used: the passwords typed, the codes mailed, every token issued, the connector secret.
// None of them may reach the log.
std::set<QString>& secretsUsed()
{
    static std::set<QString> secrets;
    return secrets;
}

} // namespace

// The program's screens against the real local development backend, driven through their controls.
class TestJourneys : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<testing::DevStack> _stack;
    std::unique_ptr<QTemporaryDir> _log;

    struct Program {
        MemoryPreferenceStore store;
        DeepLinkReceiver deepLinks;
        QObject tokens;
        AppView view;

        explicit Program(const testing::DevStack& stack)
            : view(VududedConfig{stack.url().toString(), stack.key()}, nullptr)
        {
            view.registerDeepLinkReceiver(&deepLinks);
            view.registerPreferenceStore(&store);
            view.resize(1240, 820);
            view.show();
            testing::await(view.run());
            // Every session the client holds, its tokens among the secrets of the journey.
            view.backendClient()->authState().listen(&tokens, [](const AuthState& state) {
                if (state.session) {
                    secretsUsed().insert(state.session->accessToken);
                    secretsUsed().insert(state.session->refreshToken);
                }
            });
        }
        // Ends with every backend request answered, so that none is left suspended.
        ~Program()
        {
            testing::spinUntil([this] { return view.backendClient()->requestsInFlight() == 0; });
        }
        Program(const Program&) = delete;
        Program& operator=(const Program&) = delete;
        QWidget* screen() const { return qobject_cast<AuthGate*>(view.root()->firstScreen())->currentScreen(); }
        SignInScreen* signIn() const { return qobject_cast<SignInScreen*>(screen()); }
        VududedScreen* connect() const { return qobject_cast<VududedScreen*>(screen()); }
        void click(const QString& name) const { QTest::mouseClick(button(screen(), name), Qt::LeftButton); }
        void type(const QString& label, const QString& text) const
        {
            TextField* target = field(screen(), label);
            target->clear();
            QTest::keyClicks(target, text);
        }
    };

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void signInByPasswordAndOut();
    void signInByEmailCode();
    void pairAndRunTheSelfTest();
    void aReaderWalksThroughEveryChange_data();
    void aReaderWalksThroughEveryChange();

private:
    QString makePairingCode(Program& program, const char* adapter) const;
};

void TestJourneys::initTestCase()
{
    theme::applyTo(*qApp);
    theme::setReducedMotion(true);
    _stack = std::make_unique<testing::DevStack>(QStringList{"--otp-resend-interval", "1"});
}

void TestJourneys::cleanupTestCase()
{
    _stack.reset();
}

// Each journey writes the program's log into a folder of its own, as the program does into the user's.
void TestJourneys::init()
{
    _log = std::make_unique<QTemporaryDir>();
    QVERIFY(logfile::install(_log->path()));
    secretsUsed() = {_stack->demoPassword()};
}

// The whole log of the journey holds lines of the program's own, and none of the secrets the journey used.
void TestJourneys::cleanup()
{
    logfile::uninstall();
    QByteArray log;
    for (const QString& name : QDir(_log->path()).entryList(QDir::Files)) {
        QFile file(QDir(_log->path()).filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        log += file.readAll();
    }
    QVERIFY2(log.contains(" pelto."), log.constData());
    for (const QString& secret : secretsUsed()) {
        QVERIFY(secret.size() >= 6);
        QVERIFY2(!log.contains(secret.toUtf8()),
                 qPrintable(QStringLiteral("a secret of %1 characters is in the log").arg(secret.size())));
    }
    _log.reset();
}

// A wrong password shows the credentials text; the right one switches to the connect screen for the account,
// a token refresh keeps that very screen, and signing out brings a fresh sign-in screen.
void TestJourneys::signInByPasswordAndOut()
{
    Program program(*_stack);
    QVERIFY(program.signIn());
    QVERIFY(testing::saveWindowScreenshot(program.screen(), "journey-01-sign-in"));
    program.click(QStringLiteral("メールアドレスでログイン"));
    program.type(QStringLiteral("メールアドレス"), _stack->demoEmail());
    secretsUsed().insert(QStringLiteral("not the password"));
    program.type(QStringLiteral("パスワード"), QStringLiteral("not the password"));
    program.click(QStringLiteral("ログイン"));
    const QString credentials =
        QStringLiteral("メールアドレスまたはパスワードが違います。スマートフォン版PELTOと同じ内容を入力してください。");
    QVERIFY(testing::spinUntil([&] { return testing::labelTexts(program.screen()).contains(credentials); }));
    QVERIFY(testing::saveWindowScreenshot(program.screen(), "journey-02-wrong-password"));
    program.type(QStringLiteral("パスワード"), _stack->demoPassword());
    program.click(QStringLiteral("ログイン"));
    QVERIFY(testing::spinUntil([&] { return program.connect() != nullptr; }));
    QCOMPARE(program.connect()->userLabel(), _stack->demoEmail());
    QVERIFY(testing::saveWindowScreenshot(program.screen(), "journey-03-signed-in"));

    QPointer<QWidget> connect = program.screen();
    testing::await(program.view.backendClient()->refreshSession());
    QCOMPARE(program.screen(), connect.data());

    program.click(QStringLiteral("ログアウト"));
    QVERIFY(testing::spinUntil([&] { return program.signIn() != nullptr; }));
    const SignInState& state = program.signIn()->state();
    QCOMPARE(state.view(), SignInView::methods);
    QVERIFY(state.emailInput().isEmpty() && !state.error());
    QVERIFY(program.store.values().empty());
}

void TestJourneys::signInByEmailCode()
{
    Program program(*_stack);
    program.signIn()->state()._showEmailCodeLogin();
    QVERIFY(testing::spinUntil([&] { return !program.signIn()->isFading(); }));
    program.type(QStringLiteral("メールアドレス"), _stack->demoEmail());
    program.click(QStringLiteral("確認コードを送る"));
    QVERIFY(testing::spinUntil([&] { return program.signIn()->state().isCodeSent(); }));
    const QString code = _stack->newestCode(_stack->demoEmail());
    QCOMPARE(code.size(), 6);
    secretsUsed().insert(code);
    program.type(QStringLiteral("6桁の確認コード"), code);
    QTest::keyClick(field(program.screen(), QStringLiteral("6桁の確認コード")), Qt::Key_Return);
    QVERIFY(testing::spinUntil([&] { return program.connect() != nullptr; }));
    QCOMPARE(program.connect()->userLabel(), _stack->demoEmail());
}

// Pair with a code the phone made, run the self-test until the backend holds positions and the pill reads
// "位置受信中", renew the session, end the connection, sign out.
void TestJourneys::pairAndRunTheSelfTest()
{
    Program program(*_stack);
    testing::await(program.view.backendClient()->signInWithPassword(_stack->demoEmail(), _stack->demoPassword()));
    QVERIFY(testing::spinUntil([&] { return program.connect() != nullptr; }));
    const models::Json made = testing::await(program.view.backendClient()->callProcedure(
        "create_pelto_vududed_pairing_p0",
        models::Json{{"target_room_id", _stack->roomId().toStdString()}, {"target_adapter_id", "repo_pc_v1"}},
        Resend::never));
    const QString code = QString::fromStdString(made["pairing_code"].get<std::string>()).remove('-').toLower();
    program.type(QStringLiteral("8桁の接続コード"), code);
    QVERIFY(testing::saveWindowScreenshot(program.screen(), "journey-04-pairing-code"));
    program.click(QStringLiteral("このPCを接続"));
    QVERIFY(testing::spinUntil([&] { return program.connect()->state().bridge() != nullptr; }));
    QVERIFY(testing::labelTexts(program.screen()).contains(QStringLiteral("受付中")));
    QVERIFY(testing::saveWindowScreenshot(program.screen(), "journey-05-connected"));
    QVERIFY(testing::labelTexts(program.screen()).contains(QStringLiteral("http://127.0.0.1:38473/v1/position")));
    secretsUsed().insert(QString::fromStdString(program.connect()->state().claim()->connectorSecret()));
    secretsUsed().insert(QString::fromStdString(made["pairing_code"].get<std::string>()));

    program.click(QStringLiteral("テスト開始"));
    auto* pill = program.screen()->findChild<VududedionPill*>();
    QVERIFY(testing::spinUntil([&] { return pill->isLinked(); }, 20000));
    const QString session = QString::fromStdString(program.connect()->state().claim()->sessionId());
    QVERIFY(testing::spinUntil([&] {
        return _stack->sql(QStringLiteral("select count(*) from pelto_vududed_positions where session_id = '%1'")
                               .arg(session)) == "1";
    }));
    QVERIFY(testing::saveScreenshot(program.screen(), "journey-live"));
    QVERIFY(testing::saveWindowScreenshot(program.screen(), "journey-06-self-test-live"));

    // A token refresh while connected keeps the screen, its bridge and the bridge's counts.
    QPointer<QWidget> screen = program.screen();
    QPointer<LocalGameBridge> bridge = program.connect()->state().bridge();
    const int accepted = bridge->acceptedCount();
    testing::await(program.view.backendClient()->refreshSession());
    QCOMPARE(program.screen(), screen.data());
    QCOMPARE(program.connect()->state().bridge(), bridge.data());
    QVERIFY(bridge->isRunning() && bridge->acceptedCount() >= accepted);
    program.click(QStringLiteral("テスト停止"));

    program.click(QStringLiteral("接続を終了"));
    QVERIFY(testing::spinUntil([&] { return !program.connect()->state().claim(); }));
    QVERIFY(testing::saveWindowScreenshot(program.screen(), "journey-07-connection-ended"));
    QCOMPARE(
        _stack->sql(
            QStringLiteral("select ended_at is not null from pelto_vududed_sessions where id = '%1'").arg(session)),
        "t");
    program.click(QStringLiteral("ログアウト"));
    QVERIFY(testing::spinUntil([&] { return program.signIn() != nullptr; }));
}

QString TestJourneys::makePairingCode(Program& program, const char* adapter) const
{
    const models::Json made = testing::await(program.view.backendClient()->callProcedure(
        "create_pelto_vududed_pairing_p0",
        models::Json{{"target_room_id", _stack->roomId().toStdString()}, {"target_adapter_id", adapter}},
        Resend::never));
    return QString::fromStdString(made["pairing_code"].get<std::string>());
}

void TestJourneys::aReaderWalksThroughEveryChange_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("1240 x 820") << QSize(1240, 820);
    QTest::newRow("900 x 640") << QSize(900, 640);
}

// Every change of the window, each while a screen reader holds what it read just before: the views of the
// sign-in screen, the guide opened and closed, signing in, pairing (the connected view overflows the window,
// a room fills it more), ending the connection (the scroll bar goes), and signing out while connected (the
// whole screen goes). Children a reader counted must stay safe to ask for.
void TestJourneys::aReaderWalksThroughEveryChange()
{
    QFETCH(QSize, size);
    theme::setReducedMotion(false);
    Program program(*_stack);
    program.view.resize(size);
    const auto settled = [&] { return !program.signIn() || !program.signIn()->isFading(); };
    const auto guide = [] { return QApplication::activeModalWidget(); };

    QVERIFY(underReader([&] { program.click(QStringLiteral("メールアドレスでログイン")); }, settled));
    QVERIFY(underReader([&] { program.click(QStringLiteral("確認コードでログイン")); }, settled));
    QVERIFY(underReader([&] { program.click(QStringLiteral("ログイン方法を選び直す")); }, settled));
    QVERIFY(
        underReader([&] { program.click(QStringLiteral("はじめての使い方")); }, [&] { return guide() != nullptr; }));
    const bool pictures = size == QSize(1240, 820);
    QVERIFY(!pictures || testing::saveWindowScreenshot(guide(), "journey-08-guide"));
    QVERIFY(underReader([&] { QTest::mouseClick(button(guide(), QStringLiteral("わかった")), Qt::LeftButton); },
                        [&] { return guide() == nullptr; }));
    QVERIFY(underReader([&] { program.click(QStringLiteral("メールアドレスでログイン")); }, settled));
    program.type(QStringLiteral("メールアドレス"), _stack->demoEmail());
    program.type(QStringLiteral("パスワード"), _stack->demoPassword());
    QVERIFY(
        underReader([&] { program.click(QStringLiteral("ログイン")); }, [&] { return program.connect() != nullptr; }));

    for (int round = 0; round < 2; ++round) {
        program.type(QStringLiteral("8桁の接続コード"), makePairingCode(program, "among_us_pc_v1"));
        QVERIFY(underReader([&] { program.click(QStringLiteral("このPCを接続")); },
                            [&] { return program.connect()->state().bridge() != nullptr; }));
        // A room of three arrives: more lines in the connected view.
        QVERIFY(underReader(
            [&] {
                const models::Instant now = models::currentInstant();
                models::Json players = models::Json::array();
                for (const char* name : {"ann", "bob", "cy"}) {
                    players.push_back({{"game_player_id", name},
                                       {"display_name", name},
                                       {"position", {{"x", 1.5}, {"y", 0}, {"z", 2}}},
                                       {"is_local_player", std::string(name) == "ann"}});
                }
                const models::Json snapshot{
                    {"protocol_version", 1},
                    {"adapter_id", "among_us_pc_v1"},
                    {"game_slug", "among-us"},
                    {"sequence", 1},
                    {"captured_at", models::formatUtc(now)},
                    {"players", players},
                    {"lobby",
                     {{"code", "ABCD"}, {"region", "EU"}, {"instance_id", "6f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"}}}};
                const QByteArray body = QByteArray::fromStdString(models::compactJson(snapshot));
                auto* socket = new QTcpSocket(&program.view);
                socket->connectToHost(QHostAddress::LocalHost, 38473);
                QObject::connect(socket, &QTcpSocket::connected, socket, [socket, body] {
                    socket->write("POST /v1/room-snapshot HTTP/1.1\r\nHost: 127.0.0.1:38473\r\nConnection: close\r\n"
                                  "Content-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            },
            [&] { return program.connect()->state().bridge()->latestRoomSnapshot().has_value(); }));
        QVERIFY(!pictures || round > 0 ||
                testing::saveWindowScreenshot(program.screen(), "journey-09-room-on-the-radar"));
        QVERIFY(underReader([&] { program.click(QStringLiteral("使い方")); }, [&] { return guide() != nullptr; }));
        QVERIFY(underReader([&] { QTest::mouseClick(button(guide(), QStringLiteral("閉じる")), Qt::LeftButton); },
                            [&] { return guide() == nullptr; }));
        if (round == 0) {
            QVERIFY(underReader([&] { program.click(QStringLiteral("接続を終了")); },
                                [&] { return !program.connect()->state().claim(); }));
        }
    }
    QVERIFY(
        underReader([&] { program.click(QStringLiteral("ログアウト")); }, [&] { return program.signIn() != nullptr; }));
    theme::setReducedMotion(true);
}

QTEST_MAIN(TestJourneys)
#include "test_journeys.moc"
