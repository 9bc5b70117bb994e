#include "tests/backend/backend_fixture.h"

#include "model/models.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <functional>

using namespace std::chrono_literals;
using testing::await;
using testing::spinUntil;

namespace {

QStringList gLog;

// Passes every connection on to the backend, but holds back the answer to a request that names `held` for a
// while: a backend that does the work and then is slow to say so.
class HoldingProxy : public QObject {
public:
    HoldingProxy(QUrl backend, QByteArray held, std::chrono::milliseconds hold)
        : _backend(std::move(backend))
        , _held(std::move(held))
        , _hold(hold)
    {
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = _server.nextPendingConnection()) {
                _pass(client);
            }
        });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }

    int heldRequests = 0;
    int answersReleased = 0;

private:
    void _pass(QTcpSocket* client)
    {
        client->setParent(this);
        auto* upstream = new QTcpSocket(client);
        auto request = std::make_shared<QByteArray>();
        auto holding = std::make_shared<bool>(false);
        connect(client, &QTcpSocket::readyRead, this, [this, client, upstream, request, holding] {
            // The backend answers only requests named for itself.
            const QByteArray bytes =
                client->readAll().replace("Host: 127.0.0.1:" + QByteArray::number(_server.serverPort()),
                                          "Host: 127.0.0.1:" + QByteArray::number(_backend.port()));
            *request += bytes;
            if (!*holding && request->contains(_held)) {
                *holding = true;
                ++heldRequests;
            }
            upstream->write(bytes);
        });
        connect(upstream, &QTcpSocket::readyRead, this, [this, client, upstream, holding] {
            const QByteArray answer = upstream->readAll();
            if (!*holding) {
                client->write(answer);
                return;
            }
            const QPointer<QTcpSocket> target(client);
            QTimer::singleShot(_hold, this, [this, target, answer] {
                ++answersReleased;
                if (target && target->state() == QAbstractSocket::ConnectedState) {
                    target->write(answer);
                }
            });
        });
        connect(upstream, &QTcpSocket::disconnected, client, [client, holding] {
            if (!*holding) {
                client->disconnectFromHost();
            }
        });
        upstream->connectToHost(QHostAddress(_backend.host()), static_cast<quint16>(_backend.port()));
    }

    QTcpServer _server;
    QUrl _backend;
    QByteArray _held;
    std::chrono::milliseconds _hold;
};

void captureLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    gLog << message;
}

} // namespace

class TestBackendClient : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<testing::DevStack> _stack;
    DeepLinkReceiver _deepLinks;
    RecordingOpener _opener;

    std::unique_ptr<BackendClient> client(PreferenceStore& store, std::optional<QUrl> url = std::nullopt,
                                          DeepLinkReceiver* deepLinks = nullptr,
                                          std::chrono::milliseconds deadline = 20s)
    {
        BackendClient::Options options;
        options.projectUrl = url.value_or(_stack->url());
        options.publishableKey = _stack->key();
        options.preferences = &store;
        options.urlOpener = &_opener;
        options.deepLinks = deepLinks;
        options.requestTimeout = 5s;
        options.requestDeadline = deadline;
        options.refreshRetry = 300ms;
        auto made = std::make_unique<BackendClient>(options);
        await(made->start());
        return made;
    }

    // An address where nothing listens.
    static QUrl unreachable()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
    }

    // Signs the demo account in through a client that is gone afterwards: its session stays in `store`.
    void signInInto(MemoryPreferenceStore& store)
    {
        auto first = client(store);
        await(first->signInWithPassword(_stack->demoEmail(), _stack->demoPassword()));
        remember(first->currentSession());
    }

    // Rewrites the session kept in `store` as if time had passed (or a token had been lost).
    static void rewriteStoredSession(MemoryPreferenceStore& store, const std::function<void(models::Json&)>& change)
    {
        auto stored = models::decodeJson(store.values().at("pelto.auth.session").toStdString());
        change(stored);
        await(store.write("pelto.auth.session", QString::fromStdString(models::compactJson(stored))));
    }

    // The flow of the browser sign-in waiting in `store`.
    static QString pendingFlow(const MemoryPreferenceStore& store)
    {
        const auto pending = models::decodeJson(store.values().at("pelto.auth.code-verifier").toStdString());
        return QString::fromStdString(pending["flow"].get<std::string>());
    }

    // The program's redirect address of that flow, with more parameters.
    static QUrl redirectFor(const QString& flow, const QString& parameters)
    {
        return QUrl("jp.pelto.vududed://login-callback/?pelto_flow=" + flow + "&" + parameters);
    }

    // Deep links are handled one after another: a sign-in refused through its redirect, once its notice has
    // come, shows that every address delivered before it has been dealt with.
    static void settle(BackendClient& client, MemoryPreferenceStore& store, DeepLinkReceiver& deepLinks,
                       StreamRecord& record)
    {
        const std::size_t errors = record.errors();
        await(VududedRepository(&client).signInWithOAuth(OAuthProvider::apple));
        deepLinks.deliver(redirectFor(pendingFlow(store), "error=access_denied&error_description=marker"));
        QVERIFY(spinUntil([&] { return record.errors() == errors + 1; }));
        QCOMPARE(record.last().error->message, "marker");
    }

    AuthError authErrorOf(QCoro::Task<> task)
    {
        try {
            await(std::move(task));
        } catch (const AuthError& error) {
            return error;
        }
        return AuthError("no error");
    }

private slots:
    void initTestCase();
    void cleanupTestCase();

    void unknownAddressIsRefusedAndNotRegistered();
    void emailCodeSignsIn();
    void passwordSignIn_data();
    void passwordSignIn();
    void providerUrls_data();
    void providerUrls();
    void browserSignInCompletesThroughTheDeepLink();
    void redirectsThatEndNoFlow();
    void aRedirectOfAnotherFlowIsIgnored();
    void errorRedirectBecomesAnErrorNotice();
    void signOutWithoutNetworkStillSignsOut();
    void restartFindsThePersistedSessionOrNone();
    void expiredTokenIsRefreshedInTheBackground();
    void refusedRefreshSignsOut();
    void refreshWithoutNetworkKeepsTheSession();
    void procedures();
    void procedureRefusalsReachTheCaller();
    void procedureAnswersThatAreNoJson();
    void aClaimAnsweredTooLateRunsOnce();
    void noSecretLeaks();
};

void TestBackendClient::initTestCase()
{
    // Short-lived tokens make the refresh happen within the tests; the browser sign-in approves at once.
    _stack = std::make_unique<testing::DevStack>(
        QStringList{"--access-token-lifetime", "6", "--auto-approve", "demo@pelto.test", "--otp-resend-interval", "1"});
    qInstallMessageHandler(captureLog);
}

void TestBackendClient::cleanupTestCase()
{
    qInstallMessageHandler(nullptr);
    _stack.reset();
}

// An e-mail code for an address without an account is refused by the service and registers nobody.
void TestBackendClient::unknownAddressIsRefusedAndNotRegistered()
{
    MemoryPreferenceStore store;
    auto c = client(store);
    const VududedRepository repository(c.get());
    const AuthError error = authErrorOf(repository.sendEmailCode("stranger@pelto.test"));
    QCOMPARE(error.message, "Signups not allowed for otp");
    QCOMPARE(error.status.value_or(""), "422");
    QCOMPARE(error.code.value_or(""), "otp_disabled");
    QCOMPARE(_stack->sql("select count(*) from auth.users where email = 'stranger@pelto.test'"), "0");
}

void TestBackendClient::emailCodeSignsIn()
{
    const auto [email, password] = _stack->seedAccount();
    MemoryPreferenceStore store;
    auto c = client(store);
    StreamRecord record(*c);
    const VududedRepository repository(c.get());
    await(repository.sendEmailCode(email));
    const QString code = _stack->newestCode(email);
    QCOMPARE(code.size(), 6);

    const AuthError wrong = authErrorOf(repository.verifyEmailCode(email, code == "000000" ? "000001" : "000000"));
    QCOMPARE(wrong.message, "Token has expired or is invalid");
    QVERIFY(!c->currentSession());

    await(repository.verifyEmailCode(email, code));
    QCOMPARE(record.count(AuthChangeEvent::signedIn), std::size_t(1));
    QCOMPARE(record.last().session->user.email.value_or(""), email);
    remember(c->currentSession());
}

void TestBackendClient::passwordSignIn_data()
{
    QTest::addColumn<QString>("passwordKind");
    QTest::addColumn<QString>("message"); // empty: signed in

    QTest::newRow("the right password signs in") << "right" << QString();
    QTest::newRow("a wrong password is refused") << "wrong"
                                                 << "Invalid login credentials";
    QTest::newRow("an unconfirmed account is refused") << "unconfirmed"
                                                       << "Email not confirmed";
}

void TestBackendClient::passwordSignIn()
{
    QFETCH(QString, passwordKind);
    QFETCH(QString, message);
    const auto [email, password] = _stack->seedAccount(passwordKind != "unconfirmed");
    MemoryPreferenceStore store;
    auto c = client(store);
    StreamRecord record(*c);
    const VududedRepository repository(c.get());
    const AuthError error =
        authErrorOf(repository.signInWithPassword(email, passwordKind == "wrong" ? "nope" : password));
    if (message.isEmpty()) {
        QCOMPARE(error.message, "no error");
        QCOMPARE(record.count(AuthChangeEvent::signedIn), std::size_t(1));
        QCOMPARE(c->currentSession()->user.email.value_or(""), email);
        QVERIFY(store.values().count("pelto.auth.session"));
        remember(c->currentSession());
    } else {
        QCOMPARE(QString::fromStdString(error.message), message);
        QCOMPARE(record.count(AuthChangeEvent::signedIn), std::size_t(0));
        QVERIFY(store.values().empty());
    }
}

void TestBackendClient::providerUrls_data()
{
    QTest::addColumn<int>("provider");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("scopes"); // null: no scopes parameter at all
    QTest::addColumn<QString>("prompt"); // null: no prompt parameter

    QTest::newRow("Google asks for the account chooser") << int(OAuthProvider::google) << "google"
                                                         << "openid email profile"
                                                         << "select_account";
    QTest::newRow("Discord") << int(OAuthProvider::discord) << "discord"
                             << "identify email" << QString();
    QTest::newRow("Apple has no scopes") << int(OAuthProvider::apple) << "apple" << QString() << QString();
}

// The Auth service receives provider, the flow's redirect, scopes, the S256 challenge of the stored verifier
// and the extra parameters; the browser is opened on the page the service sends it on to (here the stand-in's
// consent page, in place of the provider's), which names neither the challenge nor the flow.
void TestBackendClient::providerUrls()
{
    QFETCH(int, provider);
    QFETCH(QString, name);
    QFETCH(QString, scopes);
    QFETCH(QString, prompt);
    MemoryPreferenceStore store;
    auto c = client(store);
    _opener.opened.clear();
    QVERIFY(await(VududedRepository(c.get()).signInWithOAuth(OAuthProvider(provider))));
    QCOMPARE(_opener.opened.size(), std::size_t(1));
    const QUrl opened = _opener.opened.front();
    QCOMPARE(opened.path(), "/auth/v1/dev/consent");
    const QString flowState = QUrlQuery(opened).queryItemValue("flow_state");
    QCOMPARE(QUrlQuery(opened).queryItems().size(), 1);
    const auto pending = models::decodeJson(store.values().at("pelto.auth.code-verifier").toStdString());
    const QByteArray verifier = QByteArray::fromStdString(pending["verifier"].get<std::string>());
    const QString flow = QString::fromStdString(pending["flow"].get<std::string>());
    secretsSeen().insert(QString::fromLatin1(verifier));
    QVERIFY(flow.size() >= 32);
    QVERIFY(!opened.toString().contains(flow));

    const QString received = _stack->sql(
        QStringLiteral("select concat_ws('|', provider, code_challenge, code_challenge_method, scopes, "
                       "query_params::jsonb->>'prompt', redirect_to) from auth.flow_states where id::text = '%1'")
            .arg(flowState));
    const QString challenge =
        QString::fromLatin1(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    QStringList expected{name, challenge, "s256", scopes.isNull() ? QString() : scopes};
    if (!prompt.isNull()) {
        expected << prompt;
    }
    expected << "jp.pelto.vududed://login-callback/?pelto_flow=" + flow;
    QCOMPARE(received, expected.join('|'));

    _opener.answer = false;
    QVERIFY(!await(VududedRepository(c.get()).signInWithOAuth(OAuthProvider(provider))));
    _opener.answer = true;
}

// The browser comes back to the program's scheme with a code; the code and the stored verifier become a
// session. The verifier is used once: the same address again changes nothing.
void TestBackendClient::browserSignInCompletesThroughTheDeepLink()
{
    MemoryPreferenceStore store;
    DeepLinkReceiver deepLinks;
    auto c = client(store, std::nullopt, &deepLinks);
    StreamRecord record(*c);
    _opener.opened.clear();
    QVERIFY(await(VududedRepository(c.get()).signInWithOAuth(OAuthProvider::google)));
    const QUrl back = redirectOf(_opener.opened.front());
    QCOMPARE(back.scheme(), "jp.pelto.vududed");
    QVERIFY(QUrlQuery(back).hasQueryItem("code"));
    deepLinks.deliver(back);
    QVERIFY(spinUntil([&] { return record.count(AuthChangeEvent::signedIn) == 1; }));
    QCOMPARE(c->currentSession()->user.email.value_or(""), _stack->demoEmail());
    QVERIFY(!store.values().count("pelto.auth.code-verifier"));
    remember(c->currentSession());

    const std::size_t before = record.items.size();
    deepLinks.deliver(back);
    settle(*c, store, deepLinks, record);
    QCOMPARE(record.items.size(), before + 1); // the marker's notice only
}

// Addresses of another scheme or host, without code or error, or without a pending sign-in are ignored;
// so is a sign-in pending for longer than ten minutes.
void TestBackendClient::redirectsThatEndNoFlow()
{
    MemoryPreferenceStore store;
    DeepLinkReceiver deepLinks;
    auto c = client(store, std::nullopt, &deepLinks);
    StreamRecord record(*c);
    const std::size_t start = record.items.size();
    deepLinks.deliver(redirectFor("x", "error=access_denied")); // nothing pending
    await(VududedRepository(c.get()).signInWithOAuth(OAuthProvider::discord));
    const QString flow = pendingFlow(store);
    deepLinks.deliver(QUrl("https://login-callback/?pelto_flow=" + flow + "&code=x"));
    deepLinks.deliver(QUrl("jp.pelto.vududed://elsewhere/?pelto_flow=" + flow + "&code=x"));
    deepLinks.deliver(redirectFor(flow, "state=x"));
    QVERIFY(store.values().count("pelto.auth.code-verifier")); // still waiting for its redirect
    settle(*c, store, deepLinks, record);
    QCOMPARE(record.items.size(), start + 1); // the marker's notice only

    await(VududedRepository(c.get()).signInWithOAuth(OAuthProvider::discord));
    auto pending = models::decodeJson(store.values().at("pelto.auth.code-verifier").toStdString());
    pending["created_at"] = pending["created_at"].get<std::int64_t>() - 11 * 60;
    await(store.write("pelto.auth.code-verifier", QString::fromStdString(models::compactJson(pending))));
    deepLinks.deliver(redirectFor(pendingFlow(store), "error=access_denied&error_description=late"));
    settle(*c, store, deepLinks, record);
    QCOMPARE(record.items.size(), start + 2); // the two markers' notices only
}

// Redirects that do not belong to the flow waiting for one, with a code minted for the very challenge of that
// flow (a flow somebody else started with it) or an error: without the flow, with another flow, with the flow
// of an earlier sign-in. None signs in or ends the flow; its own redirect afterwards signs in.
void TestBackendClient::aRedirectOfAnotherFlowIsIgnored()
{
    MemoryPreferenceStore store;
    DeepLinkReceiver deepLinks;
    auto c = client(store, std::nullopt, &deepLinks);
    StreamRecord record(*c);
    await(VududedRepository(c.get()).signInWithOAuth(OAuthProvider::google));
    const QString earlier = pendingFlow(store);
    _opener.opened.clear();
    await(VududedRepository(c.get()).signInWithOAuth(OAuthProvider::google));
    const QUrl ours = _opener.opened.front();
    const QString flow = pendingFlow(store);
    QVERIFY(flow != earlier);

    // Somebody else's flow with the same challenge, approved at the service: a real code, for this verifier.
    const auto pending = models::decodeJson(store.values().at("pelto.auth.code-verifier").toStdString());
    const QByteArray challenge =
        QCryptographicHash::hash(QByteArray::fromStdString(pending["verifier"].get<std::string>()),
                                 QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    const auto foreignCode = [&](const QString& redirectTo) {
        const QUrl authorize(_stack->url().toString() + "/auth/v1/authorize?provider=google&redirect_to=" +
                                 QString::fromLatin1(QUrl::toPercentEncoding(redirectTo)) +
                                 "&code_challenge=" + QString::fromLatin1(challenge) + "&code_challenge_method=s256",
                             QUrl::StrictMode);
        return QUrlQuery(redirectOf(redirectOf(authorize))).queryItemValue("code");
    };
    const QString code = foreignCode("jp.pelto.vududed://login-callback/");
    QVERIFY(!code.isEmpty());
    const std::size_t before = record.items.size();
    deepLinks.deliver(QUrl("jp.pelto.vududed://login-callback/?code=" + code));
    deepLinks.deliver(redirectFor(QStringLiteral("another"),
                                  "code=" + foreignCode("jp.pelto.vududed://login-callback/?pelto_flow=another")));
    deepLinks.deliver(
        redirectFor(earlier, "code=" + foreignCode("jp.pelto.vududed://login-callback/?pelto_flow=" + earlier)));
    deepLinks.deliver(redirectFor(QString(), "error=access_denied&error_description=foreign"));
    QCOMPARE(pendingFlow(store), flow); // still waiting
    deepLinks.deliver(redirectOf(ours));
    QVERIFY(spinUntil([&] { return record.count(AuthChangeEvent::signedIn) == 1; }));
    QCOMPARE(record.items.size(), before + 1); // signed in by its own redirect, and nothing else announced
    QVERIFY(!store.values().count("pelto.auth.code-verifier"));
    remember(c->currentSession());
}

void TestBackendClient::errorRedirectBecomesAnErrorNotice()
{
    MemoryPreferenceStore store;
    DeepLinkReceiver deepLinks;
    auto c = client(store, std::nullopt, &deepLinks);
    StreamRecord record(*c);
    await(VududedRepository(c.get()).signInWithOAuth(OAuthProvider::apple));
    deepLinks.deliver(QUrl("jp.pelto.vududed://login-callback/?pelto_flow=" + pendingFlow(store) +
                           "#error=access_denied&error_code=signup_disabled"
                           "&error_description=Signups+not+allowed+for+this+instance&sb="));
    QVERIFY(spinUntil([&] { return record.errors() == 1; }));
    QCOMPARE(record.last().error->message, "Signups not allowed for this instance");
    QVERIFY(!c->currentSession());
}

// Sign-out takes effect at once even when the service cannot be told; the failure reaches the caller.
void TestBackendClient::signOutWithoutNetworkStillSignsOut()
{
    MemoryPreferenceStore store;
    signInInto(store);
    auto offline = client(store, unreachable());
    StreamRecord record(*offline);
    QVERIFY(offline->currentSession());
    const AuthError error = authErrorOf(VududedRepository(offline.get()).signOut());
    const QString message = QString::fromStdString(error.message);
    QVERIFY2(message.contains("refused", Qt::CaseInsensitive), qPrintable(message));
    QCOMPARE(record.last().event, AuthChangeEvent::signedOut);
    QVERIFY(!offline->currentSession());
    QVERIFY(store.values().empty());
}

void TestBackendClient::restartFindsThePersistedSessionOrNone()
{
    MemoryPreferenceStore store;
    signInInto(store);
    {
        auto second = client(store);
        StreamRecord record(*second);
        QCOMPARE(record.items.front().event, AuthChangeEvent::initialSession);
        QCOMPARE(record.items.front().session->user.email.value_or(""), _stack->demoEmail());
        await(VududedRepository(second.get()).signOut());
    }
    auto third = client(store);
    StreamRecord record(*third);
    QCOMPARE(record.items.front().event, AuthChangeEvent::initialSession);
    QVERIFY(!record.items.front().session);
}

// A stored session whose access token has expired is restored at once and refreshed in the background;
// the refreshed session belongs to the same account. A refresh also happens by itself before expiry.
void TestBackendClient::expiredTokenIsRefreshedInTheBackground()
{
    MemoryPreferenceStore store;
    signInInto(store);
    QString oldToken;
    QString userId;
    rewriteStoredSession(store, [&](models::Json& stored) {
        oldToken = QString::fromStdString(stored["refresh_token"].get<std::string>());
        userId = QString::fromStdString(stored["user"]["id"].get<std::string>());
        stored["expires_at"] = QDateTime::currentSecsSinceEpoch() - 30;
    });

    auto restored = client(store);
    StreamRecord record(*restored);
    QCOMPARE(record.items.front().event, AuthChangeEvent::initialSession);
    QVERIFY(record.items.front().session);
    QVERIFY(spinUntil([&] { return record.count(AuthChangeEvent::tokenRefreshed) >= 1; }));
    QVERIFY(restored->currentSession()->refreshToken != oldToken);
    QCOMPARE(restored->currentSession()->user.id, userId);
    remember(restored->currentSession());

    // The token lives 6 s: the next refresh comes by itself.
    const QString current = restored->currentSession()->accessToken;
    QVERIFY(spinUntil([&] { return restored->currentSession() && restored->currentSession()->accessToken != current; },
                      20000));
    QCOMPARE(restored->currentSession()->user.id, userId);
    remember(restored->currentSession());
}

void TestBackendClient::refusedRefreshSignsOut()
{
    MemoryPreferenceStore store;
    signInInto(store);
    rewriteStoredSession(store, [](models::Json& stored) {
        stored["refresh_token"] = "unknowntoken";
        stored["expires_at"] = QDateTime::currentSecsSinceEpoch() - 30;
    });
    auto restored = client(store);
    StreamRecord record(*restored);
    QVERIFY(spinUntil([&] { return record.count(AuthChangeEvent::signedOut) == 1; }));
    QVERIFY(!restored->currentSession());
    QVERIFY(store.values().empty());
}

void TestBackendClient::refreshWithoutNetworkKeepsTheSession()
{
    MemoryPreferenceStore store;
    signInInto(store);
    rewriteStoredSession(store,
                         [](models::Json& stored) { stored["expires_at"] = QDateTime::currentSecsSinceEpoch() - 30; });
    auto offline = client(store, unreachable());
    StreamRecord record(*offline);
    QVERIFY(spinUntil([&] { return record.errors() >= 2; })); // the first try and one retry
    QVERIFY(offline->currentSession());
    QCOMPARE(record.count(AuthChangeEvent::signedOut), std::size_t(0));
    QVERIFY(store.values().count("pelto.auth.session"));
}

// Claim a code the phone made, publish, end: through the real procedure call.
void TestBackendClient::procedures()
{
    MemoryPreferenceStore store;
    auto c = client(store);
    await(c->signInWithPassword(_stack->demoEmail(), _stack->demoPassword()));
    const VududedRepository repository(c.get());
    models::Json made = await(c->callProcedure(
        "create_pelto_vududed_pairing_p0",
        models::Json{{"target_room_id", _stack->roomId().toStdString()}, {"target_adapter_id", "among_us_pc_v1"}},
        Resend::never));
    const auto claim = await(repository.claimPairing(made["pairing_code"].get<std::string>()));
    secretsSeen().insert(QString::fromStdString(claim.connectorSecret()));
    QCOMPARE(claim.gameName(), "Among Us");
    QVERIFY(claim.expiresAt() > models::currentInstant() + 3h);

    const auto now = models::currentInstant();
    const models::LocalPositionPacket packet(1, 1.5, 2.5, 0.0, std::nullopt, now, models::VududedorLifeState::alive,
                                             models::VududedorLinkState::connected);
    QVERIFY(await(repository.publishPosition(claim, packet)));
    QVERIFY(!await(repository.publishPosition(claim, packet))); // the same sequence again

    const auto snapshot = models::LocalRoomSnapshot(
        {models::LocalRoomPlayer("red", "Red",
                                 models::LocalPositionPacket(2, 1, 1, 0, 0.5, now, models::VududedorLifeState::dead,
                                                             models::VududedorLinkState::connected),
                                 true)},
        models::LocalRoomLobby("ABCD", "Europe", "0f8fad5b-d9cb-469f-a165-70867728950e"));
    QVERIFY(await(repository.publishRoomSnapshot(claim, snapshot)));
    await(repository.endSession(claim));
    try {
        await(repository.publishPosition(claim, models::LocalPositionPacket(3, 0, 0, 0, std::nullopt, now,
                                                                            models::VududedorLifeState::alive,
                                                                            models::VududedorLinkState::connected)));
        QFAIL("an ended session published");
    } catch (const ProcedureError& refused) {
        QCOMPARE(refused.code, "42501");
    }
}

void TestBackendClient::procedureRefusalsReachTheCaller()
{
    MemoryPreferenceStore store;
    auto c = client(store);
    await(c->signInWithPassword(_stack->demoEmail(), _stack->demoPassword()));
    const VududedRepository repository(c.get());

    const auto refusal = [&](auto task) -> ProcedureError {
        try {
            await(std::move(task));
        } catch (const ProcedureError& error) {
            return error;
        }
        return ProcedureError("none", "none");
    };
    const ProcedureError wrongCode = refusal(repository.claimPairing("ZZZZ-ZZZZ"));
    QCOMPARE(wrongCode.code, "42501");
    QCOMPARE(wrongCode.message, "The pairing code is wrong, expired or not yours.");
    QCOMPARE(wrongCode.details.value_or(""), "Forbidden"); // no details in the answer: the reason phrase

    const ProcedureError missing =
        refusal(c->callProcedure("claim_pelto_vududed_pairing_p9", models::Json::object(), Resend::never));
    QCOMPARE(missing.code, "PGRST202");
    QVERIFY(missing.details->starts_with("Searched for the function public.claim_pelto_vududed_pairing_p9"));

    // Two computers for one call: the second room bridge is refused.
    const auto claimOne = [&] {
        const auto made = await(c->callProcedure(
            "create_pelto_vududed_pairing_p0",
            models::Json{{"target_room_id", _stack->roomId().toStdString()}, {"target_adapter_id", "among_us_pc_v1"}},
            Resend::never));
        return await(repository.claimPairing(made["pairing_code"].get<std::string>()));
    };
    const auto first = claimOne();
    const auto second = claimOne();
    const auto now = models::currentInstant();
    const auto room = [&](std::int64_t sequence) {
        return models::LocalRoomSnapshot(
            {models::LocalRoomPlayer("a", "A",
                                     models::LocalPositionPacket(sequence, 0, 0, 0, std::nullopt, now,
                                                                 models::VududedorLifeState::alive,
                                                                 models::VududedorLinkState::connected),
                                     false)},
            std::nullopt);
    };
    QVERIFY(await(repository.publishRoomSnapshot(first, room(1))));
    const ProcedureError conflict = refusal(repository.publishRoomSnapshot(second, room(1)));
    QCOMPARE(conflict.code, "P0001");
    QVERIFY(conflict.message.find("another room bridge is active") != std::string::npos);
    await(repository.endSession(first));
    await(repository.endSession(second));

    // Signed out, the procedures refuse the anonymous caller.
    await(c->signOut());
    QCOMPARE(refusal(repository.claimPairing("ZZZZ-ZZZZ")).code, "42501");

    // An unreachable backend is a transport error, never a refusal.
    MemoryPreferenceStore empty;
    auto offline = client(empty, unreachable());
    QVERIFY_THROWS_EXCEPTION(TransportError, await(VududedRepository(offline.get()).claimPairing("ZZZZ-ZZZZ")));
}

// A refusal that is not JSON (a proxy's page): the status is the code, the body the message, the reason
// phrase the details.
void TestBackendClient::procedureAnswersThatAreNoJson()
{
    QTcpServer proxy;
    QVERIFY(proxy.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&proxy, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = proxy.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            socket->write("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 17\r\n"
                          "Connection: close\r\n\r\n<html>oops</html>");
            socket->disconnectFromHost();
        });
    });
    MemoryPreferenceStore store;
    auto c = client(store, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(proxy.serverPort())));
    try {
        await(c->callProcedure("end_pelto_vududed_session_p0", models::Json::object(), Resend::never));
        QFAIL("no refusal");
    } catch (const ProcedureError& refused) {
        QCOMPARE(refused.code, "502");
        QCOMPARE(refused.message, "<html>oops</html>");
        QCOMPARE(refused.details.value_or(""), "Bad Gateway");
    }
}

// A backend that claims the code and then is slow to say so: the request ends at its deadline, with the
// transport's failure, and is not sent again, so that the code is claimed exactly once and no second claim can
// come back as "wrong or expired code".
void TestBackendClient::aClaimAnsweredTooLateRunsOnce()
{
    MemoryPreferenceStore store;
    signInInto(store);
    HoldingProxy proxy(_stack->url(), "claim_pelto_vududed_pairing_p0", 3000ms);
    auto slow = client(store, proxy.url(), nullptr, 1500ms);
    const VududedRepository repository(slow.get());
    const models::Json made = await(slow->callProcedure(
        "create_pelto_vududed_pairing_p0",
        models::Json{{"target_room_id", _stack->roomId().toStdString()}, {"target_adapter_id", "repo_pc_v1"}},
        Resend::never));
    const QString code = QString::fromStdString(made["pairing_code"].get<std::string>());

    QElapsedTimer clock;
    clock.start();
    try {
        await(repository.claimPairing(code.toStdString()));
        QFAIL("the claim was answered");
    } catch (const TransportError& late) {
        QCOMPARE(QString::fromUtf8(late.what()), CurlHttpClient::kDeadlineText);
    }
    QVERIFY2(clock.elapsed() < 2900, qPrintable(QString::number(clock.elapsed()))); // the deadline, not the answer
    // The answer comes late into a closed connection; nothing was sent again meanwhile.
    QVERIFY(spinUntil([&] { return proxy.answersReleased == 1; }));
    QCOMPARE(proxy.heldRequests, 1);
    QCOMPARE(_stack->sql(QStringLiteral("select count(*) from pelto_vududed_sessions where created_at >= (select "
                                        "created_at from pelto_vududed_pairings where code = '%1')")
                             .arg(code)),
             QStringLiteral("1"));
}

// No token, verifier or connector secret is logged or written to a file of this run. The test makes secrets
// of each kind itself; those the other tests met are checked as well when they ran before.
void TestBackendClient::noSecretLeaks()
{
    MemoryPreferenceStore store;
    auto c = client(store);
    const VududedRepository repository(c.get());
    // The secrets this test makes itself, whatever ran before it.
    std::set<QString> mine{_stack->demoPassword()};
    const auto keep = [&](const std::optional<AuthSession>& session) {
        remember(session);
        QVERIFY(session);
        mine.insert(session->accessToken);
        mine.insert(session->refreshToken);
    };
    await(repository.signInWithPassword(_stack->demoEmail(), _stack->demoPassword()));
    keep(c->currentSession());
    await(c->refreshSession());
    keep(c->currentSession()); // refresh tokens are used once: a new one
    await(repository.signInWithOAuth(OAuthProvider::google));
    const auto pending = models::decodeJson(store.values().at("pelto.auth.code-verifier").toStdString());
    mine.insert(QString::fromStdString(pending["verifier"].get<std::string>()));
    const models::Json made = await(c->callProcedure(
        "create_pelto_vududed_pairing_p0",
        models::Json{{"target_room_id", _stack->roomId().toStdString()}, {"target_adapter_id", "among_us_pc_v1"}},
        Resend::never));
    const auto claim = await(repository.claimPairing(made["pairing_code"].get<std::string>()));
    mine.insert(QString::fromStdString(claim.connectorSecret()));
    await(repository.endSession(claim));
    await(repository.signOut());
    // The password, two refresh tokens, an access token at least, the verifier and the connector secret.
    QVERIFY(mine.size() >= 6);
    secretsSeen().insert(mine.begin(), mine.end());
    for (const QString& secret : secretsSeen()) {
        for (const QString& line : gLog) {
            QVERIFY2(!line.contains(secret), "a secret was logged");
        }
    }
    // Where this run could write: the home of its own (main) on Linux; on Windows, where no variable moves the user's
    // profile folder, the profile's application data without Windows' own "Microsoft" folders in it. The program
    // writes only in folders of its own there, and under Wine those folders hold links into the whole Linux home
    // (AppData\Roaming\Microsoft\Windows\Templates) that look like plain folders to a Windows program: reading
    // them took four minutes.
    const bool windows = QSysInfo::kernelType() == QLatin1String("winnt");
    QStringList written;
    std::function<void(const QString&)> walk = [&](const QString& folder) {
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            if (entry.isSymLink()) {
                continue;
            }
            if (entry.isDir()) {
                if (!(windows && entry.fileName() == QLatin1String("Microsoft"))) {
                    walk(entry.filePath());
                }
            } else {
                written << entry.filePath();
            }
        }
    };
    walk(windows ? QDir::homePath() + QStringLiteral("/AppData") : QDir::homePath());
    for (const QString& path : written) {
        QFile file(path);
        if (file.size() > 4 * 1024 * 1024 || !file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray content = file.readAll();
        for (const QString& secret : secretsSeen()) {
            QVERIFY2(!content.contains(secret.toUtf8()), qPrintable("a secret is in " + file.fileName()));
        }
    }
}

int main(int argc, char** argv)
{
    // Everything this run could write lands in a home of its own, which the last test searches.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/.cache").toUtf8());
    QCoreApplication app(argc, argv);
    TestBackendClient test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_backend_client.moc"
