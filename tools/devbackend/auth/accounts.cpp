#include "tools/devbackend/dev_backend.h"

#include "tools/devbackend/support/jwt.h"
#include "tools/devbackend/support/text_util.h"

using models::Json;

// ---- Auth: errors, sessions, users -----------------------------------------------------------------

void DevBackend::_authError(Request& request, int status, const std::string& code, const std::string& message)
{
    Json body = Json::object();
    web::Pairs headers{{"x-sb-error-code", code}};
    if (request.api2024) {
        body["code"] = code;
        body["message"] = message;
        headers.emplace_back("X-Supabase-Api-Version", "2024-01-01");
    } else {
        body["code"] = status;
        body["error_code"] = code;
        body["msg"] = message;
    }
    web::sendJson(request.http, status, body, headers);
}

void DevBackend::_oauthError(Request& request, const std::string& error, const std::string& description)
{
    Json body = Json::object();
    body["error"] = error;
    body["error_description"] = description;
    web::sendJson(request.http, 400, body);
}

Json DevBackend::_userJson(const std::string& userId)
{
    const Rows rows =
        _admin->query("select id, email, to_char(email_confirmed_at at time zone 'UTC', " + text::kTimestamp +
                          "), to_char(last_sign_in_at at time zone 'UTC', " + text::kTimestamp +
                          "), raw_app_meta_data::text, raw_user_meta_data::text, "
                          "to_char(created_at at time zone 'UTC', " +
                          text::kTimestamp + "), to_char(updated_at at time zone 'UTC', " + text::kTimestamp +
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

void DevBackend::_sendSession(Request& request, const std::string& userId, const std::string& method,
                              const std::string& provider, std::optional<std::string> refreshToken,
                              std::optional<std::string> sessionId)
{
    const long long issuedAt = text::now();
    if (!sessionId) {
        Json amr = Json::array({Json{{"method", method}, {"timestamp", issuedAt}}});
        sessionId = _admin
                        ->query("insert into auth.sessions (user_id, amr) values ($1, $2) returning id",
                                {userId, models::compactJson(amr)})
                        .value();
        refreshToken = text::randomText("abcdefghijklmnopqrstuvwxyz0123456789", 12);
        _admin->execute("insert into auth.refresh_tokens (token, session_id) values ($1, $2)",
                        {refreshToken, sessionId});
        _admin->execute("update auth.users set last_sign_in_at = now(), updated_at = now(), "
                        "raw_app_meta_data = jsonb_set(raw_app_meta_data, '{provider}', to_jsonb($2::text)) "
                        "where id = $1",
                        {userId, provider});
    }
    const Json user = _userJson(userId);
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
    web::sendJson(request.http, 200, session);
}

// The verified claims of the user token in Authorization; answers the request itself when there is none.
std::optional<Json> DevBackend::_bearerClaims(Request& request)
{
    const std::string authorization(request.http.head().field("authorization").value_or(""));
    if (authorization.size() <= 7 || text::lower(authorization.substr(0, 7)) != "bearer ") {
        _authError(request, 401, "no_authorization", "This endpoint requires a valid Bearer token");
        return std::nullopt;
    }
    const auto verified = jwt::verify(text::trim(authorization.substr(7)), _config.jwtSecret, 0);
    if (!verified.claims) {
        const std::string detail =
            verified.failure == jwt::Failure::Expired ? "token has invalid claims: token is expired" : verified.detail;
        _authError(request, 403, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + detail);
        return std::nullopt;
    }
    const Json& claims = *verified.claims;
    const std::string sessionId = claims.value("session_id", "");
    if (!sessionId.empty() && _admin->query("select 1 from auth.sessions where id::text = $1", {sessionId}).empty()) {
        _authError(request, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
        return std::nullopt;
    }
    if (_admin->query("select 1 from auth.users where id::text = $1", {claims.value("sub", "")}).empty()) {
        _authError(request, 403, "user_not_found", "User from sub claim in JWT does not exist");
        return std::nullopt;
    }
    return claims;
}

// ---- Auth: endpoints ---------------------------------------------------------------------------------

void DevBackend::_health(Request& request)
{
    web::sendJson(request.http, 200,
                  Json{{"version", "development"},
                       {"name", "GoTrue"},
                       {"description", "GoTrue is a user registration and authentication API"}});
}

void DevBackend::_logout(Request& request)
{
    const std::string scope = web::has(request.query, "scope") ? web::valueOf(request.query, "scope") : "global";
    if (scope != "global" && scope != "local" && scope != "others" && !scope.empty()) {
        return _authError(request, 400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    }
    const auto claims = _bearerClaims(request);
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
    web::sendJson(request.http, 204, nullptr);
}

void DevBackend::_user(Request& request)
{
    const auto claims = _bearerClaims(request);
    if (claims) {
        web::sendJson(request.http, 200, _userJson(claims->value("sub", "")));
    }
}
