#include "backend/backend_client.h"

#include "base/log.h"

#include <QPointer>

using models::Json;

BackendClient::BackendClient(Options options, QObject* parent)
    : QObject(parent)
    , _options(std::move(options))
    , _transport(_options.projectUrl, _options.publishableKey,
                 CurlHttpClient::Limits{_options.requestTimeout, _options.requestDeadline})
    , _sessions(_transport, _options.preferences, _stream, _options.refreshRetry)
    , _browser(_options.projectUrl, _options.redirectUrl, _options.preferences)
    , _procedures(_transport, _sessions)
{
}

BackendClient::~BackendClient() = default;

QCoro::Task<> BackendClient::start()
{
    const QPointer<BackendClient> self(this);
    auto restoring = _sessions.restore();
    co_await std::move(restoring);
    if (!self) {
        co_return;
    }
    if (_options.deepLinks) {
        _options.deepLinks->listen(this, [this](const QUrl& url) { _handleDeepLink(url); });
    }
    _stream.announce(AuthState{AuthChangeEvent::initialSession, _sessions.session(), std::nullopt});
}

QCoro::Task<> BackendClient::refreshSession()
{
    return _sessions.refresh();
}

// ---- Sign-in and sign-out -----------------------------------------------------------------------------

QCoro::Task<> BackendClient::requestEmailCode(QString email)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["create_user"] = false;
    auto sending = _transport.send("POST", QStringLiteral("/auth/v1/otp"), body, Resend::never);
    const BackendTransport::Answer answer = co_await std::move(sending);
    if (!answer.isSuccess()) {
        throw BackendTransport::authErrorOf(answer);
    }
}

QCoro::Task<std::optional<AuthSession>> BackendClient::_signIn(QString path, Json body)
{
    const QPointer<BackendClient> self(this);
    auto sending = _transport.send("POST", path, std::move(body), Resend::never);
    const BackendTransport::Answer answer = co_await std::move(sending);
    if (!answer.isSuccess()) {
        throw BackendTransport::authErrorOf(answer);
    }
    const auto json = answer.json();
    auto session = json ? AuthSession::fromJson(*json, SessionKeeper::now()) : std::nullopt;
    if (session && self) {
        auto adopting = _sessions.adopt(*session, AuthChangeEvent::signedIn);
        co_await std::move(adopting);
    }
    co_return session;
}

QCoro::Task<std::optional<AuthSession>> BackendClient::verifyEmailCode(QString email, QString code)
{
    Json body = Json::object();
    body["type"] = "email";
    body["email"] = email.toStdString();
    body["token"] = code.toStdString();
    return _signIn(QStringLiteral("/auth/v1/verify"), std::move(body));
}

QCoro::Task<std::optional<AuthSession>> BackendClient::signInWithPassword(QString email, QString password)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    return _signIn(QStringLiteral("/auth/v1/token?grant_type=password"), std::move(body));
}

QCoro::Task<bool> BackendClient::signInWithProvider(QString provider, QString scopes,
                                                    std::vector<std::pair<QString, QString>> queryParameters)
{
    const QPointer<BackendClient> self(this);
    auto beginning = _browser.begin();
    const std::optional<BrowserSignIn::Flow> flow = co_await std::move(beginning);
    if (!self || !flow || !_options.urlOpener) {
        co_return false;
    }
    const QUrl authorize = _browser.authorizeUrl(provider, scopes, queryParameters, *flow);
    // The browser is given the page the Auth service sends it on to (the provider's, which names the service's
    // own state only), not the Auth service's address: that one carries the challenge and the flow, and an
    // address handed to a browser stands on command lines that other users of the computer can read. Where the
    // service answers otherwise (an error, an unreachable service), the browser shows that itself.
    QUrl browserUrl = authorize;
    auto asking = _transport.get(authorize);
    const BackendTransport::Answer first = co_await std::move(asking);
    if (!self) {
        co_return false;
    }
    const bool redirected =
        first.status == 301 || first.status == 302 || first.status == 303 || first.status == 307 || first.status == 308;
    if (redirected &&
        (first.location.scheme() == QLatin1String("https") || first.location.scheme() == QLatin1String("http"))) {
        browserUrl = first.location;
    }
    UrlOpener* opener = _options.urlOpener;
    auto opening = opener->open(browserUrl);
    co_return co_await std::move(opening);
}

QCoro::Task<> BackendClient::_handleDeepLink(QUrl url)
{
    // Nobody awaits this task: nothing may escape it. One redirect at a time: a second one arriving while
    // the first is being exchanged belongs to the same sign-in, whose verifier the first one uses.
    if (_handlingDeepLink) {
        co_return;
    }
    _handlingDeepLink = true;
    const QPointer<BackendClient> self(this);
    try {
        auto processing = _completeBrowserSignIn(std::move(url));
        co_await std::move(processing);
    } catch (const std::exception& error) {
        qCWarning(authLog).noquote() << "a browser sign-in could not be completed:" << error.what();
    } catch (...) {
        qCWarning(authLog) << "a browser sign-in could not be completed for an unknown reason";
    }
    if (self) {
        _handlingDeepLink = false;
    }
}

QCoro::Task<> BackendClient::_completeBrowserSignIn(QUrl url)
{
    const QPointer<BackendClient> self(this);
    const auto redirect = _browser.readRedirect(url);
    // Only the redirect of the flow waiting for one: any other is ignored, and the flow keeps waiting.
    if (!redirect || !redirect->flow) {
        co_return;
    }
    auto taking = _browser.takeVerifierFor(*redirect->flow);
    const std::optional<QString> verifier = co_await std::move(taking);
    if (!self || !verifier) {
        co_return;
    }
    if (!redirect->code || redirect->error || redirect->errorCode || redirect->errorDescription) {
        const QString message = redirect->errorDescription.value_or(redirect->error.value_or(QString()));
        const std::optional<QString> code = redirect->errorCode ? redirect->errorCode : redirect->error;
        _stream.announce(AuthState{std::nullopt, std::nullopt,
                                   AuthError(message.toStdString(), std::nullopt,
                                             code ? std::optional<std::string>(code->toStdString()) : std::nullopt)});
        co_return;
    }
    Json body = Json::object();
    body["auth_code"] = redirect->code->toStdString();
    body["code_verifier"] = verifier->toStdString();
    auto sending = _transport.send("POST", QStringLiteral("/auth/v1/token?grant_type=pkce"), body, Resend::never);
    const BackendTransport::Answer answer = co_await std::move(sending);
    if (!self) {
        co_return;
    }
    auto session = SessionKeeper::sessionIn(answer);
    if (!session) {
        _stream.announce(AuthState{std::nullopt, std::nullopt, BackendTransport::authErrorOf(answer)});
        co_return;
    }
    auto adopting = _sessions.adopt(std::move(*session), AuthChangeEvent::signedIn);
    co_await std::move(adopting);
}

QCoro::Task<> BackendClient::signOut()
{
    const QPointer<BackendClient> self(this);
    const std::optional<AuthSession> old = _sessions.session();
    auto dropping = _sessions.drop();
    co_await std::move(dropping);
    if (!self) {
        co_return;
    }
    // Everything the rest needs is taken before the announcement: a listener may delete this client.
    BackendTransport* transport = &_transport;
    SessionKeeper* sessions = &_sessions;
    _stream.announce(AuthState{AuthChangeEvent::signedOut, std::nullopt, std::nullopt});
    if (!self || !old) {
        co_return;
    }
    // The service ends a session only for a valid access token: an expired one is renewed first, with the
    // refresh token the program still holds.
    QString accessToken = old->accessToken;
    if (old->expiresAt - SessionKeeper::now() < 10) {
        auto refreshing = sessions->requestRefresh(old->refreshToken);
        const BackendTransport::Answer refreshed = co_await std::move(refreshing);
        if (!self) {
            throw TransportError("The backend client has gone.");
        }
        const auto session = SessionKeeper::sessionIn(refreshed);
        if (!session) {
            throw BackendTransport::authErrorOf(refreshed);
        }
        accessToken = session->accessToken;
    }
    auto sending = transport->send("POST", QStringLiteral("/auth/v1/logout?scope=local"), std::nullopt, Resend::never,
                                   accessToken);
    const BackendTransport::Answer answer = co_await std::move(sending);
    if (!answer.isSuccess()) {
        throw BackendTransport::authErrorOf(answer);
    }
}

// ---- Remote procedures ----------------------------------------------------------------------------------

QCoro::Task<Json> BackendClient::callProcedure(std::string name, Json arguments, Resend resend)
{
    return _procedures.callProcedure(std::move(name), std::move(arguments), resend);
}
