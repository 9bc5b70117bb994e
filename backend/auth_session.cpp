/*
 * Turns a JSON answer into a session, refusing it when a token or a positive lifetime is missing;
 * a missing user only leaves the account fields empty.
 */
#include "backend/auth_session.h"

#include "backend/json_fields.h"

using models::Json;

std::optional<AuthSession> AuthSession::fromJson(const Json& json, std::int64_t now)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto access = jsonString(json, "access_token");
    const auto refresh = jsonString(json, "refresh_token");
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
    // The service's own expiry time wins; otherwise it is counted from now: 1000 plus a lifetime
    // of 3600 gives 4600.
    session.expiresAt = expiresAt != json.end() && expiresAt->is_number()
                            ? static_cast<std::int64_t>(expiresAt->get<double>())
                            : now + session.expiresIn;
    const auto user = json.find("user");
    if (user != json.end() && user->is_object()) {
        session.user.id = jsonString(*user, "id").value_or(QString());
        session.user.email = jsonString(*user, "email");
    }
    session.raw = json;
    // The kept copy always carries the absolute time, so parsing it again later does not start the
    // lifetime anew.
    session.raw["expires_at"] = session.expiresAt;
    return session;
}
