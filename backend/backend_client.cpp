#include "backend/backend_client.h"

#include "backend/async.h"
#include "model/field_readers.h"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <algorithm>

using models::Json;

namespace {

const QString kSessionKey = QStringLiteral("pelto.auth.session");
const QString kVerifierKey = QStringLiteral("pelto.auth.code-verifier");
constexpr qsizetype kMaxDeepLinkLength = 8192;

std::optional<QString> stringMember(const Json& json, const char* key)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? std::optional<QString>(QString::fromStdString(it->get<std::string>()))
                                               : std::nullopt;
}

std::optional<Json> parsed(const QByteArray& body)
{
    try {
        return models::decodeJson(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    } catch (const models::FormatError&) {
        return std::nullopt;
    }
}

QString base64Url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The parameters of a redirect: those of the fragment, overridden by those of the query. A "+" is a space,
// as in any form-encoded query.
std::map<QString, QString> redirectParameters(const QUrl& url)
{
    std::map<QString, QString> parameters;
    for (QString encoded : {url.fragment(QUrl::FullyEncoded), url.query(QUrl::FullyEncoded)}) {
        encoded.replace(QLatin1Char('+'), QLatin1String("%20"));
        for (const auto& [name, value] : QUrlQuery(encoded).queryItems(QUrl::FullyDecoded)) {
            parameters[name] = value;
        }
    }
    return parameters;
}

} // namespace

std::optional<AuthSession> AuthSession::fromJson(const Json& json, std::int64_t now)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto access = stringMember(json, "access_token");
    const auto refresh = stringMember(json, "refresh_token");
    const auto expiresIn = json.find("expires_in");
    if (!access || access->isEmpty() || !refresh || refresh->isEmpty() || expiresIn == json.end() ||
        !expiresIn->is_number() || expiresIn->get<double>() <= 0) {
        return std::nullopt;
    }
    AuthSession session;
    session.accessToken = *access;
    session.refreshToken = *refresh;
    session.expiresIn = static_cast<std::int64_t>(expiresIn->get<double>());
    const auto expiresAt = json.find("expires_at");
    session.expiresAt = expiresAt != json.end() && expiresAt->is_number()
                            ? static_cast<std::int64_t>(expiresAt->get<double>())
                            : now + session.expiresIn;
    const auto user = json.find("user");
    if (user != json.end() && user->is_object()) {
        session.user.id = stringMember(*user, "id").value_or(QString());
        session.user.email = stringMember(*user, "email");
    }
    session.raw = json;
    session.raw["expires_at"] = session.expiresAt;
    return session;
}

struct BackendClient::Answer {
    bool transportFailed = false;
    QString transportError;
    int status = 0;
    QString reason;
    QByteArray body;
    bool versionHeader = false;
};

BackendClient::BackendClient(Options options, QObject* parent)
    : QObject(parent)
    , _options(std::move(options))
{
    _refreshTimer.setSingleShot(true);
    connect(&_refreshTimer, &QTimer::timeout, this, [this] { refreshInBackground(); });
}

BackendClient::~BackendClient() = default;

std::int64_t BackendClient::now() const
{
    return QDateTime::currentSecsSinceEpoch();
}

QCoro::Task<BackendClient::Answer> BackendClient::send(QByteArray method, QString path, std::optional<Json> body,
                                                       Bearer bearer, QString accessToken)
{
    QString base = _options.projectUrl.toString(QUrl::StripTrailingSlash);
    QNetworkRequest request(QUrl(base + path, QUrl::StrictMode));
    request.setTransferTimeout(static_cast<int>(_options.requestTimeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    const QByteArray key = _options.publishableKey.toUtf8();
    request.setRawHeader("apikey", key);
    request.setRawHeader("Authorization", "Bearer " + (bearer == Bearer::AccessToken ? accessToken.toUtf8() : key));
    request.setRawHeader("X-Client-Info", "pelto-vududed/" + QByteArray(models::kConnectorVersion.data(),
                                                                        qsizetype(models::kConnectorVersion.size())));
    request.setRawHeader("Accept", "application/json");
    if (path.startsWith(QLatin1String("/auth/"))) {
        request.setRawHeader("X-Supabase-Api-Version", "2024-01-01");
    }
    QByteArray payload;
    if (body) {
        request.setRawHeader("Content-Type", "application/json;charset=UTF-8");
        payload = QByteArray::fromStdString(models::compactJson(*body));
    }
    QNetworkReply* reply = _network.sendCustomRequest(request, method, payload);
    co_await reply;
    Answer answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        answer.status = status.toInt();
        answer.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        answer.body = reply->readAll();
        answer.versionHeader = reply->hasRawHeader("X-Supabase-Api-Version");
    } else {
        answer.transportFailed = true;
        answer.transportError = reply->errorString();
    }
    reply->deleteLater();
    co_return answer;
}

// As the official clients read an error answer: the message from msg, message, error_description or
// error; the code from `code` in the 2024-01-01 shape, else from error_code.
AuthError BackendClient::authErrorOf(const Answer& answer)
{
    if (answer.transportFailed) {
        return AuthError(answer.transportError);
    }
    const auto json = parsed(answer.body);
    std::optional<QString> message;
    for (const char* key : {"msg", "message", "error_description", "error"}) {
        if (!message && json) {
            message = stringMember(*json, key);
        }
    }
    std::optional<QString> code;
    if (json && answer.versionHeader) {
        code = stringMember(*json, "code");
    }
    if (!code && json) {
        code = stringMember(*json, "error_code");
    }
    const QString text = message.value_or(answer.body.isEmpty() ? answer.reason : QString::fromUtf8(answer.body));
    return AuthError(text, QString::number(answer.status), code);
}

// The session in a successful answer, if it carries one.
std::optional<AuthSession> BackendClient::sessionIn(const Answer& answer) const
{
    const auto json = answer.transportFailed || answer.status != 200 ? std::nullopt : parsed(answer.body);
    return json ? AuthSession::fromJson(*json, now()) : std::nullopt;
}

QCoro::Task<BackendClient::Answer> BackendClient::requestRefresh(QString refreshToken)
{
    Json body = Json::object();
    body["refresh_token"] = refreshToken.toStdString();
    return send("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), std::move(body),
                Bearer::PublishableKey);
}

// Worth trying again later: no answer, a failure of the service itself, or too many refreshes of the same
// session at once (409). Anything else is a refusal.
bool BackendClient::isRetryable(const Answer& answer)
{
    return answer.transportFailed || answer.status / 100 == 5 || answer.status == 409;
}

// ---- Sessions ---------------------------------------------------------------------------------------

QCoro::Task<> BackendClient::start()
{
    const QPointer<BackendClient> self(this);
    if (_options.preferences) {
        auto reading = _options.preferences->read(kSessionKey);
        const std::optional<QString> stored = co_await std::move(reading);
        if (!self) {
            co_return;
        }
        if (stored) {
            if (const auto json = parsed(stored->toUtf8())) {
                _session = AuthSession::fromJson(*json, now());
                ++_sessionGeneration;
            }
        }
    }
    if (_options.deepLinks) {
        _options.deepLinks->listen(this, [this](const QUrl& url) { handleDeepLink(url); });
    }
    _stream.announce(AuthState{AuthChangeEvent::initialSession, _session, std::nullopt});
    if (_session) {
        scheduleRefresh();
    }
}

QCoro::Task<> BackendClient::adoptSession(AuthSession session, AuthChangeEvent event)
{
    const QPointer<BackendClient> self(this);
    _session = session;
    ++_sessionGeneration;
    _nextRetry = std::chrono::milliseconds(0);
    if (_options.preferences) {
        auto writing =
            _options.preferences->write(kSessionKey, QString::fromStdString(models::compactJson(session.raw)));
        co_await std::move(writing);
        if (!self) {
            co_return;
        }
    }
    _stream.announce(AuthState{event, session, std::nullopt});
    scheduleRefresh();
}

QCoro::Task<> BackendClient::dropSession()
{
    _session.reset();
    ++_sessionGeneration;
    _refreshTimer.stop();
    if (_options.preferences) {
        auto removing = _options.preferences->remove(kSessionKey);
        co_await std::move(removing);
    }
}

// A little before expiry: a quarter of the token's lifetime, at most 90 seconds, ahead.
void BackendClient::scheduleRefresh()
{
    if (!_session) {
        _refreshTimer.stop();
        return;
    }
    const std::int64_t lifetime = std::max<std::int64_t>(_session->expiresIn, 1);
    const std::int64_t margin = std::min<std::int64_t>(90, std::max<std::int64_t>(lifetime / 4, 1));
    const std::int64_t due = std::max<std::int64_t>(_session->expiresAt - margin - now(), 0);
    _refreshTimer.start(std::chrono::seconds(due));
}

QCoro::Task<> BackendClient::refreshInBackground()
{
    try {
        auto refreshing = refreshSession();
        co_await std::move(refreshing);
    } catch (...) {
    }
}

QCoro::Task<> BackendClient::refreshSession()
{
    if (!_session) {
        co_return;
    }
    if (_refreshing) {
        auto running = _refreshing;
        co_await *running;
        co_return;
    }
    auto running = std::make_shared<async::Completion<bool>>();
    _refreshing = running;
    const QPointer<BackendClient> self(this);
    try {
        auto refreshing = refreshOnce(_sessionGeneration);
        co_await std::move(refreshing);
    } catch (...) {
    }
    if (self && _refreshing == running) {
        _refreshing.reset();
    }
    running->setValue(true);
}

QCoro::Task<> BackendClient::refreshOnce(std::uint64_t generation)
{
    const QPointer<BackendClient> self(this);
    auto sending = requestRefresh(_session->refreshToken);
    const Answer answer = co_await std::move(sending);
    if (!self || generation != _sessionGeneration) {
        co_return; // signed out or replaced meanwhile
    }
    if (auto session = sessionIn(answer)) {
        auto adopting = adoptSession(std::move(*session), AuthChangeEvent::tokenRefreshed);
        co_await std::move(adopting);
        co_return;
    }
    if (isRetryable(answer)) {
        // The service could not be reached: keep the session and try again later.
        _nextRetry = std::min(std::max(_nextRetry * 2, _options.refreshRetry), std::chrono::milliseconds(60000));
        _refreshTimer.start(_nextRetry);
        _stream.announce(AuthState{std::nullopt, std::nullopt, authErrorOf(answer)});
        co_return;
    }
    auto dropping = dropSession();
    co_await std::move(dropping);
    if (self) {
        _stream.announce(AuthState{AuthChangeEvent::signedOut, std::nullopt, std::nullopt});
    }
}

// ---- Sign-in and sign-out -----------------------------------------------------------------------------

QCoro::Task<> BackendClient::requestEmailCode(QString email)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["create_user"] = false;
    auto sending = send("POST", QStringLiteral("/auth/v1/otp"), body, Bearer::PublishableKey);
    const Answer answer = co_await std::move(sending);
    if (answer.transportFailed || answer.status / 100 != 2) {
        throw authErrorOf(answer);
    }
}

QCoro::Task<std::optional<AuthSession>> BackendClient::signIn(QString path, Json body)
{
    const QPointer<BackendClient> self(this);
    auto sending = send("POST", path, std::move(body), Bearer::PublishableKey);
    const Answer answer = co_await std::move(sending);
    if (answer.transportFailed || answer.status / 100 != 2) {
        throw authErrorOf(answer);
    }
    const auto json = parsed(answer.body);
    auto session = json ? AuthSession::fromJson(*json, now()) : std::nullopt;
    if (session && self) {
        auto adopting = adoptSession(*session, AuthChangeEvent::signedIn);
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
    return signIn(QStringLiteral("/auth/v1/verify"), std::move(body));
}

QCoro::Task<std::optional<AuthSession>> BackendClient::signInWithPassword(QString email, QString password)
{
    Json body = Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    return signIn(QStringLiteral("/auth/v1/token?grant_type=password"), std::move(body));
}

QUrl BackendClient::providerSignInUrl(const QString& provider, const QString& scopes,
                                      const std::vector<std::pair<QString, QString>>& queryParameters,
                                      const QString& challenge) const
{
    // The order of the official client: provider, redirect, scopes, challenge, method, then the extras.
    const auto encode = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    QString query = "provider=" + encode(provider) + "&redirect_to=" + encode(_options.redirectUrl);
    if (!scopes.isEmpty()) {
        query += "&scopes=" + encode(scopes);
    }
    query += "&code_challenge=" + encode(challenge) + "&code_challenge_method=s256";
    for (const auto& [name, value] : queryParameters) {
        query += "&" + encode(name) + "=" + encode(value);
    }
    return QUrl(_options.projectUrl.toString(QUrl::StripTrailingSlash) + "/auth/v1/authorize?" + query,
                QUrl::StrictMode);
}

QCoro::Task<bool> BackendClient::signInWithProvider(QString provider, QString scopes,
                                                    std::vector<std::pair<QString, QString>> queryParameters)
{
    const QPointer<BackendClient> self(this);
    QByteArray random(56, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), random.size() / 4);
    const QString verifier = base64Url(random);
    const QString challenge = base64Url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
    // One pending sign-in at a time: a new one replaces the verifier of the last.
    if (_options.preferences) {
        Json pending = Json::object();
        pending["verifier"] = verifier.toStdString();
        pending["created_at"] = now();
        auto writing = _options.preferences->write(kVerifierKey, QString::fromStdString(models::compactJson(pending)));
        co_await std::move(writing);
        if (!self) {
            co_return false;
        }
    }
    const QUrl url = providerSignInUrl(provider, scopes, queryParameters, challenge);
    if (!_options.urlOpener) {
        co_return false;
    }
    auto opening = _options.urlOpener->open(url);
    co_return co_await std::move(opening);
}

QCoro::Task<> BackendClient::handleDeepLink(QUrl url)
{
    // Nobody awaits this task: nothing may escape it. One redirect at a time: a second one arriving while
    // the first is being exchanged belongs to the same sign-in, whose verifier the first one uses.
    if (_handlingDeepLink) {
        co_return;
    }
    _handlingDeepLink = true;
    const QPointer<BackendClient> self(this);
    try {
        auto processing = completeBrowserSignIn(std::move(url));
        co_await std::move(processing);
    } catch (...) {
    }
    if (self) {
        _handlingDeepLink = false;
    }
}

QCoro::Task<> BackendClient::completeBrowserSignIn(QUrl url)
{
    const QPointer<BackendClient> self(this);
    const QUrl redirect(_options.redirectUrl);
    if (url.toString().size() > kMaxDeepLinkLength ||
        url.scheme().compare(redirect.scheme(), Qt::CaseInsensitive) != 0 ||
        url.host().compare(redirect.host(), Qt::CaseInsensitive) != 0) {
        co_return;
    }
    const auto parameters = redirectParameters(url);
    const auto value = [&](const char* name) {
        const auto it = parameters.find(QString::fromLatin1(name));
        return it == parameters.end() ? std::optional<QString>() : std::optional<QString>(it->second);
    };
    const bool hasError = value("error") || value("error_description") || value("error_code");
    if (!value("code") && !hasError) {
        co_return;
    }
    if (!_options.preferences) {
        co_return;
    }
    auto reading = _options.preferences->read(kVerifierKey);
    const std::optional<QString> stored = co_await std::move(reading);
    if (!self || !stored) {
        co_return;
    }
    // The verifier is used once, whatever comes of it.
    auto removing = _options.preferences->remove(kVerifierKey);
    co_await std::move(removing);
    if (!self) {
        co_return;
    }
    const auto pending = parsed(stored->toUtf8());
    const auto verifier = pending ? stringMember(*pending, "verifier") : std::nullopt;
    const auto created = pending && pending->is_object() ? pending->value("created_at", std::int64_t(0)) : 0;
    if (!verifier || now() - created > std::chrono::seconds(kPendingSignInLifetime).count()) {
        co_return;
    }
    if (hasError) {
        const QString message = value("error_description").value_or(value("error").value_or(QString()));
        _stream.announce(AuthState{
            std::nullopt, std::nullopt,
            AuthError(message, std::nullopt, value("error_code").has_value() ? value("error_code") : value("error"))});
        co_return;
    }
    Json body = Json::object();
    body["auth_code"] = value("code")->toStdString();
    body["code_verifier"] = verifier->toStdString();
    auto sending = send("POST", QStringLiteral("/auth/v1/token?grant_type=pkce"), body, Bearer::PublishableKey);
    const Answer answer = co_await std::move(sending);
    if (!self) {
        co_return;
    }
    auto session = sessionIn(answer);
    if (!session) {
        _stream.announce(AuthState{std::nullopt, std::nullopt, authErrorOf(answer)});
        co_return;
    }
    auto adopting = adoptSession(std::move(*session), AuthChangeEvent::signedIn);
    co_await std::move(adopting);
}

QCoro::Task<> BackendClient::signOut()
{
    const QPointer<BackendClient> self(this);
    const std::optional<AuthSession> old = _session;
    auto dropping = dropSession();
    co_await std::move(dropping);
    if (!self) {
        co_return;
    }
    _stream.announce(AuthState{AuthChangeEvent::signedOut, std::nullopt, std::nullopt});
    if (!old) {
        co_return;
    }
    // The service ends a session only for a valid access token: an expired one is renewed first, with the
    // refresh token the program still holds.
    QString accessToken = old->accessToken;
    if (old->expiresAt - now() < 10) {
        auto refreshing = requestRefresh(old->refreshToken);
        const Answer refreshed = co_await std::move(refreshing);
        const auto session = sessionIn(refreshed);
        if (!session) {
            throw authErrorOf(refreshed);
        }
        accessToken = session->accessToken;
    }
    auto sending =
        send("POST", QStringLiteral("/auth/v1/logout?scope=local"), std::nullopt, Bearer::AccessToken, accessToken);
    const Answer answer = co_await std::move(sending);
    if (answer.transportFailed || answer.status / 100 != 2) {
        throw authErrorOf(answer);
    }
}

// ---- Remote procedures ----------------------------------------------------------------------------------

QCoro::Task<Json> BackendClient::callProcedure(std::string name, Json arguments)
{
    const QPointer<BackendClient> self(this);
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
        throw std::invalid_argument("not a procedure name: " + name);
    }
    // Every call carries the account's credentials; a token about to expire is renewed first.
    if (_session && _session->expiresAt - now() < 10) {
        auto refreshing = refreshSession();
        co_await std::move(refreshing);
        if (!self) {
            throw TransportError("The backend client has gone.");
        }
    }
    const Bearer bearer = _session ? Bearer::AccessToken : Bearer::PublishableKey;
    const QString token = _session ? _session->accessToken : QString();
    auto sending =
        send("POST", QStringLiteral("/rest/v1/rpc/") + QString::fromStdString(name), arguments, bearer, token);
    const Answer answer = co_await std::move(sending);
    if (answer.transportFailed) {
        throw TransportError(answer.transportError.toStdString());
    }
    if (answer.status / 100 == 2) {
        if (answer.status == 204 || answer.body.isEmpty()) {
            co_return Json(nullptr);
        }
        co_return models::decodeJson(
            std::string_view(answer.body.constData(), static_cast<std::size_t>(answer.body.size())));
    }
    const auto json = parsed(answer.body);
    const bool object = json && json->is_object();
    const std::string code =
        (object ? stringMember(*json, "code") : std::nullopt).value_or(QString::number(answer.status)).toStdString();
    const std::string message =
        (object ? stringMember(*json, "message") : std::nullopt).value_or(QString::fromUtf8(answer.body)).toStdString();
    const std::string details =
        (object ? stringMember(*json, "details") : std::nullopt).value_or(answer.reason).toStdString();
    const auto hint = object ? stringMember(*json, "hint") : std::nullopt;
    throw ProcedureError(code, message, details, hint ? std::optional<std::string>(hint->toStdString()) : std::nullopt);
}
