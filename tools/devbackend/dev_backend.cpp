#include "tools/devbackend/dev_backend.h"

#include "model/field_readers.h"
#include "tools/devbackend/jwt.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>

#include <algorithm>
#include <regex>

using models::Json;

namespace {

constexpr std::size_t kMaxBody = 1024 * 1024;
const std::string kTimestamp = R"('YYYY-MM-DD"T"HH24:MI:SS.US"Z"')";

std::string randomText(std::string_view alphabet, int length)
{
    std::string text;
    auto* random = QRandomGenerator::system();
    for (int i = 0; i < length; ++i) {
        text += alphabet[random->bounded(static_cast<quint32>(alphabet.size()))];
    }
    return text;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(std::string_view text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

bool looksLikeEmail(const std::string& email)
{
    static const std::regex kEmail(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
    return email.size() <= 255 && std::regex_match(email, kEmail);
}

// The value of a body key as text ("" for missing, null or other types).
std::string textOf(const Json& body, const char* key)
{
    const auto it = body.is_object() ? body.find(key) : body.end();
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long now()
{
    return QDateTime::currentSecsSinceEpoch();
}

std::string base64UrlSha256(const std::string& text)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

} // namespace

DevBackend::DevBackend(DevBackendConfig config)
    : _config(std::move(config))
    , _admin(std::make_unique<Database>(_config.database))
    , _authenticator(std::make_unique<Database>(_config.database + " user=authenticator"))
{
    if (_config.siteUrl.empty()) {
        _config.siteUrl = _config.baseUrl() + "/";
    }
}

DevBackend::~DevBackend() = default;

QCoro::Task<> DevBackend::handleRequest(HttpRequest& httpRequest)
{
    Request request{httpRequest, std::string(httpRequest.path()), {}, {}, nullptr};
    const std::string& target = httpRequest.head().target;
    if (const auto mark = target.find('?'); mark != std::string::npos) {
        request.query = http::parseForm(std::string_view(target).substr(mark + 1));
    }
    try {
        for (;;) {
            auto reading = httpRequest.readBodyChunk();
            auto chunk = co_await std::move(reading);
            if (!chunk) {
                break;
            }
            request.body += *chunk;
            if (request.body.size() > kMaxBody) {
                http::sendJson(httpRequest, 413,
                               Json{{"code", "request_entity_too_large"}, {"message", "Request body too large"}});
                co_return;
            }
        }
    } catch (const std::exception&) {
        co_return;
    }
    try {
        request.json = models::decodeJson(request.body.empty() ? std::string("{}") : request.body);
        request.jsonValid = true;
    } catch (const models::FormatError&) {
    }
    const auto version = httpRequest.head().field("x-supabase-api-version");
    request.api2024 = version && std::regex_match(std::string(*version), std::regex(R"(\d{4}-\d{2}-\d{2})")) &&
                      std::string(*version) >= "2024-01-01";
    try {
        route(request);
    } catch (const std::exception&) {
        if (request.path.starts_with("/rest/")) {
            restError(request, 500, "XX000", "Internal server error", std::nullopt, std::nullopt);
        } else {
            authError(request, 500, "unexpected_failure", "Internal server error");
        }
    }
}

void DevBackend::route(Request& request)
{
    const std::string& method = request.http.method();
    const std::string& path = request.path;
    // Routes the gateway lets through without a key.
    if (method == "GET" && path == "/auth/v1/health") {
        return health(request);
    }
    if (method == "POST" && path == "/auth/v1/verify") {
        return verify(request);
    }
    if (method == "GET" && path == "/auth/v1/authorize") {
        return authorize(request);
    }
    if (method == "POST" && path == "/auth/v1/dev/authorize") {
        return developmentSignIn(request);
    }
    const bool known = (method == "POST" && (path == "/auth/v1/otp" || path == "/auth/v1/token" ||
                                             path == "/auth/v1/logout" || path.starts_with("/rest/v1/rpc/"))) ||
                       (method == "GET" && path == "/auth/v1/user");
    if (!known) {
        http::sendJson(request.http, 404, Json{{"message", "no Route matched with those values"}});
        return;
    }
    if (!checkApiKey(request)) {
        return;
    }
    if (path == "/auth/v1/otp") {
        return requestOtp(request);
    }
    if (path == "/auth/v1/token") {
        return token(request);
    }
    if (path == "/auth/v1/logout") {
        return logout(request);
    }
    if (path == "/auth/v1/user") {
        return user(request);
    }
    rpc(request, path.substr(std::string_view("/rest/v1/rpc/").size()));
}

bool DevBackend::checkApiKey(Request& request)
{
    std::string key(request.http.head().field("apikey").value_or(""));
    if (key.empty()) {
        key = http::valueOf(request.query, "apikey");
    }
    if (key.empty()) {
        http::sendJson(request.http, 401,
                       Json{{"message", "No API key found in request"},
                            {"hint", "No `apikey` request header or url param was found."}});
        return false;
    }
    if (key != _config.publishableKey) {
        http::sendJson(request.http, 401,
                       Json{{"message", "Invalid API key"},
                            {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
        return false;
    }
    return true;
}

// ---- Auth: errors, sessions, users -----------------------------------------------------------------

void DevBackend::authError(Request& request, int status, const std::string& code, const std::string& message)
{
    Json body = Json::object();
    http::Pairs headers{{"x-sb-error-code", code}};
    if (request.api2024) {
        body["code"] = code;
        body["message"] = message;
        headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
    } else {
        body["code"] = status;
        body["error_code"] = code;
        body["msg"] = message;
    }
    http::sendJson(request.http, status, body, headers);
}

void DevBackend::oauthError(Request& request, const std::string& error, const std::string& description)
{
    Json body = Json::object();
    body["error"] = error;
    body["error_description"] = description;
    http::sendJson(request.http, 400, body);
}

Json DevBackend::userJson(const std::string& userId)
{
    const Rows rows = _admin->query("select id, email, to_char(email_confirmed_at at time zone 'UTC', " + kTimestamp +
                                        "), to_char(last_sign_in_at at time zone 'UTC', " + kTimestamp +
                                        "), raw_app_meta_data::text, raw_user_meta_data::text, "
                                        "to_char(created_at at time zone 'UTC', " +
                                        kTimestamp + "), to_char(updated_at at time zone 'UTC', " + kTimestamp +
                                        ") from auth.users where id = $1",
                                    {userId});
    if (rows.empty()) {
        return nullptr;
    }
    const auto& row = rows[0];
    const std::string id = *row[0];
    const std::string email = *row[1];
    Json identityData = Json::object();
    identityData["email"] = email;
    identityData["email_verified"] = row[2].has_value();
    identityData["phone_verified"] = false;
    identityData["sub"] = id;
    Json identity = Json::object();
    identity["identity_id"] = id;
    identity["id"] = id;
    identity["user_id"] = id;
    identity["identity_data"] = identityData;
    identity["provider"] = "email";
    if (row[3]) {
        identity["last_sign_in_at"] = *row[3];
    }
    identity["created_at"] = *row[6];
    identity["updated_at"] = *row[7];
    identity["email"] = email;

    Json user = Json::object();
    user["id"] = id;
    user["aud"] = "authenticated";
    user["role"] = "authenticated";
    user["email"] = email;
    if (row[2]) {
        user["email_confirmed_at"] = *row[2];
    }
    user["phone"] = "";
    if (row[2]) {
        user["confirmed_at"] = *row[2];
    }
    if (row[3]) {
        user["last_sign_in_at"] = *row[3];
    }
    user["app_metadata"] = models::decodeJson(*row[4]);
    user["user_metadata"] = models::decodeJson(*row[5]);
    user["identities"] = Json::array({identity});
    user["created_at"] = *row[6];
    user["updated_at"] = *row[7];
    user["is_anonymous"] = false;
    return user;
}

void DevBackend::sendSession(Request& request, const std::string& userId, const std::string& method,
                             const std::string& provider, std::optional<std::string> refreshToken,
                             std::optional<std::string> sessionId)
{
    const long long issuedAt = now();
    if (!sessionId) {
        Json amr = Json::array({Json{{"method", method}, {"timestamp", issuedAt}}});
        sessionId = _admin
                        ->query("insert into auth.sessions (user_id, amr) values ($1, $2) returning id",
                                {userId, models::compactJson(amr)})
                        .value();
        refreshToken = randomText("abcdefghijklmnopqrstuvwxyz0123456789", 12);
        _admin->execute("insert into auth.refresh_tokens (token, session_id) values ($1, $2)",
                        {refreshToken, sessionId});
        _admin->execute("update auth.users set last_sign_in_at = now(), updated_at = now(), "
                        "raw_app_meta_data = jsonb_set(raw_app_meta_data, '{provider}', to_jsonb($2::text)) "
                        "where id = $1",
                        {userId, provider});
    }
    const Json user = userJson(userId);
    const std::string amrText =
        _admin->query("select amr::text from auth.sessions where id = $1", {sessionId}).value().value_or("[]");

    Json claims = Json::object();
    claims["iss"] = _config.baseUrl() + "/auth/v1";
    claims["sub"] = userId;
    claims["aud"] = "authenticated";
    claims["exp"] = issuedAt + _config.accessTokenSeconds;
    claims["iat"] = issuedAt;
    claims["email"] = user["email"];
    claims["phone"] = "";
    claims["app_metadata"] = user["app_metadata"];
    claims["user_metadata"] = user["user_metadata"];
    claims["role"] = "authenticated";
    claims["aal"] = "aal1";
    claims["amr"] = models::decodeJson(amrText);
    claims["session_id"] = *sessionId;
    claims["is_anonymous"] = false;

    Json session = Json::object();
    session["access_token"] = jwt::sign(claims, _config.jwtSecret);
    session["token_type"] = "bearer";
    session["expires_in"] = _config.accessTokenSeconds;
    session["expires_at"] = issuedAt + _config.accessTokenSeconds;
    session["refresh_token"] = *refreshToken;
    session["user"] = user;
    http::sendJson(request.http, 200, session);
}

// The verified claims of the user token in Authorization; answers the request itself when there is none.
std::optional<Json> DevBackend::bearerClaims(Request& request)
{
    const std::string authorization(request.http.head().field("authorization").value_or(""));
    if (authorization.size() <= 7 || lower(authorization.substr(0, 7)) != "bearer ") {
        authError(request, 401, "no_authorization", "This endpoint requires a valid Bearer token");
        return std::nullopt;
    }
    const auto verified = jwt::verify(trim(authorization.substr(7)), _config.jwtSecret, 0);
    if (!verified.claims) {
        const std::string detail =
            verified.failure == jwt::Failure::Expired ? "token has invalid claims: token is expired" : verified.detail;
        authError(request, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + detail);
        return std::nullopt;
    }
    const Json& claims = *verified.claims;
    const std::string sessionId = claims.value("session_id", "");
    if (!sessionId.empty() && _admin->query("select 1 from auth.sessions where id::text = $1", {sessionId}).empty()) {
        authError(request, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
        return std::nullopt;
    }
    if (_admin->query("select 1 from auth.users where id::text = $1", {claims.value("sub", "")}).empty()) {
        authError(request, 403, "user_not_found", "User from sub claim in JWT does not exist");
        return std::nullopt;
    }
    return claims;
}

// ---- Auth: endpoints ---------------------------------------------------------------------------------

void DevBackend::health(Request& request)
{
    http::sendJson(request.http, 200,
                   Json{{"version", "development"},
                        {"name", "GoTrue"},
                        {"description", "GoTrue is a user registration and authentication API"}});
}

void DevBackend::requestOtp(Request& request)
{
    if (!request.jsonValid || !request.json.is_object()) {
        return authError(request, 400, "bad_json", "Could not parse request body as JSON: invalid character");
    }
    const std::string email = lower(trim(textOf(request.json, "email")));
    const std::string phone = trim(textOf(request.json, "phone"));
    const auto createUser = request.json.find("create_user");
    const bool mayCreate = createUser == request.json.end() || !createUser->is_boolean() || createUser->get<bool>();
    if (!email.empty() && !phone.empty()) {
        return authError(request, 400, "validation_failed", "Only an email address or phone number should be provided");
    }
    if (email.empty() && phone.empty()) {
        return authError(request, 400, "validation_failed", "One of email or phone must be set");
    }
    if (!phone.empty()) {
        return authError(request, 422, "phone_provider_disabled", "Unsupported phone provider");
    }
    const auto userId = _admin->query("select id from auth.users where email = $1", {email}).value();
    if (!userId) {
        if (!mayCreate) {
            return authError(request, 422, "otp_disabled", "Signups not allowed for otp");
        }
        if (!looksLikeEmail(email)) {
            return authError(request, 400, "validation_failed", "Unable to validate email address: invalid format");
        }
        return authError(request, 422, "signup_disabled", "Signups not allowed for this instance");
    }
    const auto waitSeconds =
        _admin
            ->query("select ceil(extract(epoch from sent_at + make_interval(secs => $2::int) - now()))::int "
                    "from auth.one_time_codes where user_id = $1 "
                    "and sent_at > now() - make_interval(secs => $2::int)",
                    {userId, std::to_string(_config.otpResendSeconds)})
            .value();
    if (waitSeconds) {
        return authError(request, 429, "over_email_send_rate_limit",
                         "For security purposes, you can only request this after " +
                             std::to_string(std::max(1, std::stoi(*waitSeconds))) + " seconds.");
    }
    const std::string code = randomText("0123456789", 6);
    _admin->transaction([&] {
        _admin->execute(
            "insert into auth.one_time_codes (user_id, code_hash, sent_at) "
            "values ($1, encode(extensions.digest($2 || $3, 'sha224'), 'hex'), now()) "
            "on conflict (user_id) do update set code_hash = excluded.code_hash, sent_at = excluded.sent_at",
            {userId, email, code});
        _admin->execute("insert into auth.mailbox (recipient, subject, body, code) values ($1, $2, $3, $4)",
                        {email, "PELTOの確認コード",
                         "PELTOにログインするための確認コードは " + code +
                             " です。\nこのコードに心当たりがない場合は、このメールを無視してください。",
                         code});
    });
    http::sendJson(request.http, 200, Json::object());
}

void DevBackend::verify(Request& request)
{
    if (!request.jsonValid || !request.json.is_object()) {
        return authError(request, 400, "bad_json", "Could not parse request body as JSON: invalid character");
    }
    const std::string type = textOf(request.json, "type");
    const std::string token = trim(textOf(request.json, "token"));
    const std::string tokenHash = textOf(request.json, "token_hash");
    const std::string email = lower(trim(textOf(request.json, "email")));
    const std::string phone = textOf(request.json, "phone");
    if (type.empty()) {
        return authError(request, 400, "validation_failed", "Verify requires a verification type");
    }
    if (token.empty() == tokenHash.empty()) {
        return authError(request, 400, "validation_failed", "Verify requires either a token or a token hash");
    }
    static const std::set<std::string> kTypes{"email",  "signup", "magiclink",    "recovery",
                                              "invite", "sms",    "email_change", "phone_change"};
    if (!kTypes.count(type)) {
        return authError(request, 400, "validation_failed", "Unsupported verification type");
    }
    if (!tokenHash.empty()) {
        return authError(request, 403, "otp_expired", "Email link is invalid or has expired");
    }
    if (email.empty() == phone.empty()) {
        return authError(request, 400, "validation_failed",
                         "Only an email address or phone number should be provided on verify");
    }
    if (!looksLikeEmail(email)) {
        return authError(request, 422, "validation_failed", "Invalid email format");
    }
    const auto userId = _admin
                            ->query("select u.id from auth.users u join auth.one_time_codes c on c.user_id = u.id "
                                    "where u.email = $1 and $4 in ('email', 'magiclink', 'signup') "
                                    "and c.code_hash = encode(extensions.digest($1 || $2, 'sha224'), 'hex') "
                                    "and c.sent_at > now() - make_interval(secs => $3::int)",
                                    {email, token, std::to_string(_config.otpSeconds), type})
                            .value();
    if (!userId) {
        return authError(request, 403, "otp_expired", "Token has expired or is invalid");
    }
    if (!_admin->query("select 1 from auth.users where id = $1 and banned_until > now()", {userId}).empty()) {
        return authError(request, 403, "user_banned", "User is banned");
    }
    _admin->execute("delete from auth.one_time_codes where user_id = $1", {userId});
    _admin->execute("update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()) where id = $1",
                    {userId});
    sendSession(request, *userId, "otp");
}

void DevBackend::token(Request& request)
{
    const std::string grant = http::valueOf(request.query, "grant_type");
    if (grant != "password" && grant != "refresh_token" && grant != "pkce") {
        return authError(request, 400, "invalid_credentials", "unsupported_grant_type");
    }
    if (!request.jsonValid || !request.json.is_object()) {
        return authError(request, 400, "bad_json", "Could not parse request body as JSON: invalid character");
    }
    if (grant == "password") {
        passwordGrant(request);
    } else if (grant == "refresh_token") {
        refreshGrant(request);
    } else {
        pkceGrant(request);
    }
}

void DevBackend::passwordGrant(Request& request)
{
    const std::string email = lower(trim(textOf(request.json, "email")));
    const std::string phone = textOf(request.json, "phone");
    const std::string password = textOf(request.json, "password");
    if (!email.empty() && !phone.empty()) {
        return authError(request, 400, "validation_failed",
                         "Only an email address or phone number should be provided on login.");
    }
    if (email.empty() && phone.empty()) {
        return authError(request, 400, "validation_failed", "missing email or phone");
    }
    const Rows rows = _admin->query("select id, email_confirmed_at is not null, coalesce(banned_until > now(), false) "
                                    "from auth.users where email = $1 and encrypted_password is not null "
                                    "and encrypted_password = extensions.crypt($2, encrypted_password)",
                                    {email, password});
    if (rows.empty()) {
        return authError(request, 400, "invalid_credentials", "Invalid login credentials");
    }
    if (*rows[0][1] != "t") {
        return authError(request, 400, "email_not_confirmed", "Email not confirmed");
    }
    if (*rows[0][2] == "t") {
        return authError(request, 400, "user_banned", "User is banned");
    }
    sendSession(request, *rows[0][0], "password");
}

void DevBackend::refreshGrant(Request& request)
{
    const std::string token = textOf(request.json, "refresh_token");
    if (token.empty()) {
        return oauthError(request, "invalid_request", "refresh_token required");
    }
    if (token.size() < 12) {
        return authError(request, 400, "validation_failed", "Refresh token is not valid");
    }
    const Rows rows = _admin->query(
        "select t.session_id, s.user_id, t.revoked_at is not null, "
        "coalesce(t.revoked_at > now() - make_interval(secs => $2::int), false), "
        "(select c.token from auth.refresh_tokens c where c.session_id = t.session_id and c.revoked_at is null "
        " order by c.id desc limit 1), coalesce(u.banned_until > now(), false), "
        "exists (select from auth.refresh_tokens c where c.parent = t.token and c.revoked_at is null) "
        "from auth.refresh_tokens t join auth.sessions s on s.id = t.session_id join auth.users u on u.id = s.user_id "
        "where t.token = $1",
        {token, std::to_string(_config.refreshReuseSeconds)});
    if (rows.empty()) {
        return authError(request, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    }
    const std::string sessionId = *rows[0][0];
    const std::string userId = *rows[0][1];
    if (*rows[0][5] == "t") {
        return authError(request, 400, "user_banned", "Invalid Refresh Token: User Banned");
    }
    if (*rows[0][2] == "t") {
        // A token used again. The parent of the live token (an answer that was lost on its way), or any
        // old one within the grace period (two tabs, a retried request), gets the live token again;
        // anything else means the token leaked, and the whole session ends.
        if ((*rows[0][3] == "t" || *rows[0][6] == "t") && rows[0][4]) {
            return sendSession(request, userId, "token_refresh", "email", rows[0][4], sessionId);
        }
        _admin->execute("delete from auth.sessions where id = $1", {sessionId});
        return authError(request, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    const std::string next = randomText("abcdefghijklmnopqrstuvwxyz0123456789", 12);
    _admin->transaction([&] {
        _admin->execute("update auth.refresh_tokens set revoked_at = now() where token = $1", {token});
        _admin->execute("insert into auth.refresh_tokens (token, session_id, parent) values ($1, $2, $3)",
                        {next, sessionId, token});
    });
    sendSession(request, userId, "token_refresh", "email", next, sessionId);
}

void DevBackend::pkceGrant(Request& request)
{
    const std::string code = textOf(request.json, "auth_code");
    const std::string verifier = textOf(request.json, "code_verifier");
    if (code.empty() || verifier.empty()) {
        return authError(request, 400, "validation_failed",
                         "invalid request: both auth code and code verifier should be non-empty");
    }
    const Rows rows = _admin->query("select id, user_id, code_challenge, lower(code_challenge_method), provider, "
                                    "created_at > now() - make_interval(secs => $2::int) "
                                    "from auth.flow_states where auth_code::text = $1 and user_id is not null",
                                    {code, std::to_string(_config.flowStateSeconds)});
    if (rows.empty()) {
        return authError(request, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    const auto& flow = rows[0];
    if (*flow[5] != "t") {
        _admin->execute("delete from auth.flow_states where id = $1", {flow[0]});
        return authError(request, 422, "flow_state_expired", "invalid flow state, flow state has expired");
    }
    const std::string expected = *flow[3] == "plain" ? verifier : base64UrlSha256(verifier);
    if (expected != *flow[2]) {
        return authError(request, 400, "bad_code_verifier",
                         "code challenge does not match previously saved code verifier");
    }
    _admin->execute("delete from auth.flow_states where id = $1", {flow[0]});
    sendSession(request, *flow[1], "oauth", *flow[4]);
}

// An allowed prefix must end where the address continues with a path, port, query or fragment: the
// entry http://localhost does not admit http://localhost.example.
std::string DevBackend::allowedRedirect(const std::string& redirectTo) const
{
    for (const auto& prefix : _config.redirectAllowList) {
        if (!prefix.empty() && redirectTo.starts_with(prefix) &&
            (prefix.back() == '/' || redirectTo.size() == prefix.size() ||
             std::string_view("/:?#").find(redirectTo[prefix.size()]) != std::string_view::npos)) {
            return redirectTo;
        }
    }
    return _config.siteUrl;
}

void DevBackend::authorize(Request& request)
{
    static const std::set<std::string> kKnownProviders{"apple",    "google", "discord", "github",  "gitlab", "twitter",
                                                       "facebook", "azure",  "slack",   "spotify", "twitch", "zoom"};
    const std::string provider = lower(http::valueOf(request.query, "provider"));
    if (!kKnownProviders.count(provider)) {
        return authError(request, 400, "validation_failed",
                         "Unsupported provider: Provider " + provider + " could not be found");
    }
    if (!_config.providers.count(provider)) {
        return authError(request, 400, "validation_failed", "Unsupported provider: provider is not enabled");
    }
    const std::string challenge = http::valueOf(request.query, "code_challenge");
    const std::string method = lower(http::valueOf(request.query, "code_challenge_method"));
    if (challenge.empty() != method.empty()) {
        return authError(request, 400, "validation_failed",
                         "PKCE flow requires code_challenge_method and code_challenge");
    }
    if (challenge.empty()) {
        return authError(request, 400, "validation_failed", "This development server signs in with PKCE only");
    }
    if (challenge.size() < 43 || challenge.size() > 128 ||
        !std::regex_match(challenge, std::regex(R"([A-Za-z0-9._~-]+)"))) {
        return authError(request, 400, "validation_failed", "code challenge has to be between 43 and 128 characters");
    }
    if (method != "s256" && method != "plain") {
        return authError(request, 400, "validation_failed", "code challenge method not supported");
    }
    static const std::set<std::string> kReserved{
        "provider",      "redirect_to",  "scopes",        "code_challenge", "code_challenge_method", "client_id",
        "client_secret", "redirect_uri", "response_type", "state",          "code_verifier",         "apikey"};
    Json extra = Json::object();
    for (const auto& [key, value] : request.query) {
        if (!kReserved.count(lower(key))) {
            extra[key] = value;
        }
    }
    const std::string redirectTo = allowedRedirect(http::valueOf(request.query, "redirect_to"));
    const std::string scopes = http::valueOf(request.query, "scopes");
    const std::string flowId =
        _admin
            ->query("insert into auth.flow_states (provider, code_challenge, code_challenge_method, "
                    "scopes, query_params, redirect_to) values ($1, $2, $3, $4, $5, $6) returning id",
                    {provider, challenge, method, scopes, models::compactJson(extra), redirectTo})
            .value()
            .value();
    if (_config.autoApproveEmail) {
        const auto userId =
            _admin->query("select id from auth.users where email = $1", {lower(*_config.autoApproveEmail)}).value();
        if (!userId) {
            return redirectWithError(request, redirectTo, "access_denied", "The development account does not exist");
        }
        return redirectWithCode(request, flowId, *userId);
    }

    // In place of the provider's own page: pick one of the stack's accounts, approve or cancel.
    std::string accounts;
    for (const auto& row : _admin->query("select email from auth.users order by created_at, email")) {
        const std::string email = http::htmlEscape(*row[0]);
        accounts += "<option value=\"" + email + "\">" + email + "</option>";
    }
    std::string details;
    details += "<li>provider: " + http::htmlEscape(provider) + "</li>";
    details += "<li>scopes: " + http::htmlEscape(scopes.empty() ? "(none)" : scopes) + "</li>";
    for (const auto& [key, value] : extra.items()) {
        details += "<li>" + http::htmlEscape(key) + ": " + http::htmlEscape(value.get<std::string>()) + "</li>";
    }
    details += "<li>redirect: " + http::htmlEscape(redirectTo) + "</li>";
    const std::string page =
        "<!doctype html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>PELTO 開発用サインイン</title>"
        "<style>body{font-family:sans-serif;background:#051c23;color:#e0f4f7;max-width:34em;margin:3em auto}"
        "button,select{font-size:1em;padding:.4em .8em;margin:.3em}</style></head><body>"
        "<h1>開発用サインイン</h1><p>本物の" +
        http::htmlEscape(provider) + "の代わりに、開発用スタックのアカウントでサインインします。</p><ul>" + details +
        "</ul><form method=\"post\" action=\"/auth/v1/dev/authorize\">"
        "<input type=\"hidden\" name=\"flow_state\" value=\"" +
        flowId +
        "\">"
        "<label>アカウント <select name=\"email\">" +
        accounts +
        "</select></label><br>"
        "<button name=\"decision\" value=\"approve\">許可する</button>"
        "<button name=\"decision\" value=\"cancel\">キャンセル</button></form></body></html>";
    request.http.respond(200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, page);
}

void DevBackend::developmentSignIn(Request& request)
{
    const http::Pairs form = http::parseForm(request.body);
    const Rows rows =
        _admin->query("select id, redirect_to from auth.flow_states where id::text = $1 and user_id is null",
                      {http::valueOf(form, "flow_state")});
    if (rows.empty()) {
        return authError(request, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    const std::string flowId = *rows[0][0];
    const std::string redirectTo = *rows[0][1];
    if (http::valueOf(form, "decision") != "approve") {
        _admin->execute("delete from auth.flow_states where id = $1", {flowId});
        return redirectWithError(request, redirectTo, "access_denied", "The user cancelled the sign-in");
    }
    const auto userId =
        _admin->query("select id from auth.users where email = $1", {lower(http::valueOf(form, "email"))}).value();
    if (!userId) {
        return redirectWithError(request, redirectTo, "access_denied", "The development account does not exist");
    }
    redirectWithCode(request, flowId, *userId);
}

void DevBackend::redirectWithCode(Request& request, const std::string& flowId, const std::string& userId)
{
    const Rows rows = _admin->query("update auth.flow_states set user_id = $2, auth_code = gen_random_uuid() "
                                    "where id = $1 returning auth_code, redirect_to",
                                    {flowId, userId});
    const std::string redirectTo = *rows[0][1];
    const std::size_t hash = redirectTo.find('#');
    const std::string base = redirectTo.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : redirectTo.substr(hash);
    const std::string location =
        base + (base.find('?') == std::string::npos ? "?" : "&") + "code=" + *rows[0][0] + fragment;
    request.http.respond(302, {{"Location", location}}, {});
}

void DevBackend::redirectWithError(Request& request, const std::string& redirectTo, const std::string& error,
                                   const std::string& description)
{
    const std::string parameters =
        "error=" + http::percentEncode(error) + "&error_description=" + http::percentEncode(description);
    const std::string base = redirectTo.substr(0, redirectTo.find('#'));
    const std::string location =
        base + (base.find('?') == std::string::npos ? "?" : "&") + parameters + "#" + parameters + "&sb=";
    request.http.respond(302, {{"Location", location}}, {});
}

void DevBackend::logout(Request& request)
{
    const std::string scope = http::has(request.query, "scope") ? http::valueOf(request.query, "scope") : "global";
    if (scope != "global" && scope != "local" && scope != "others" && !scope.empty()) {
        return authError(request, 400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    }
    const auto claims = bearerClaims(request);
    if (!claims) {
        return;
    }
    const std::string sessionId = claims->value("session_id", "");
    const std::string userId = claims->value("sub", "");
    if (sessionId.empty() || scope == "global" || scope.empty()) {
        _admin->execute("delete from auth.sessions where user_id::text = $1", {userId});
    } else if (scope == "local") {
        _admin->execute("delete from auth.sessions where id::text = $1", {sessionId});
    } else {
        _admin->execute("delete from auth.sessions where user_id::text = $1 and id::text <> $2", {userId, sessionId});
    }
    http::sendJson(request.http, 204, nullptr);
}

void DevBackend::user(Request& request)
{
    const auto claims = bearerClaims(request);
    if (claims) {
        http::sendJson(request.http, 200, userJson(claims->value("sub", "")));
    }
}
