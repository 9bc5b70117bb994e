#include "tools/devbackend/dev_backend.h"

#include "model/text/utf8_text.h"

#include "tools/devbackend/support/text_util.h"

#include <QFile>
#include <QUrl>

#include <regex>
#include <set>

using models::Json;

namespace {

// Every stored text of a sign-in parameter, and all of them together, stay small: an unauthenticated caller
// decides what /authorize stores.
constexpr std::size_t kMaxParameterBytes = 2048;
constexpr std::size_t kMaxStoredParameterBytes = 8192;

bool hasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// A path prefix ends where a path segment ends: /cb admits /cb and /cb/x, not /cbx.
bool startsWithPath(const QString& path, const QString& prefix)
{
    if (prefix.isEmpty() || prefix == QLatin1String("/")) {
        return true;
    }
    return path == prefix || (path.startsWith(prefix) && (prefix.endsWith('/') || path.at(prefix.size()) == '/'));
}

std::string fillTemplate(QString page, const std::vector<std::pair<QString, std::string>>& values)
{
    for (const auto& [name, value] : values) {
        page.replace("{{" + name + "}}", QString::fromStdString(value));
    }
    return page.toStdString();
}

} // namespace

// Addresses are compared as addresses, not as texts: "http://localhost:@evil.example/" names the host
// evil.example, whatever its first characters say. An entry without host admits its whole scheme (the
// program's own one); an entry without port admits every port of its host.
bool DevBackend::isAllowedRedirect(const std::string& redirectTo, const std::vector<std::string>& allowList)
{
    if (redirectTo.empty() || hasControlCharacter(redirectTo) || redirectTo.find(' ') != std::string::npos) {
        return false;
    }
    const QUrl target(QString::fromStdString(redirectTo), QUrl::StrictMode);
    if (!target.isValid() || target.scheme().isEmpty() || !target.userInfo().isEmpty() ||
        redirectTo.find('@') != std::string::npos) {
        return false;
    }
    for (const auto& entryText : allowList) {
        const QUrl entry(QString::fromStdString(entryText), QUrl::StrictMode);
        if (!entry.isValid() || entry.scheme().compare(target.scheme(), Qt::CaseInsensitive) != 0) {
            continue;
        }
        if (!entry.host().isEmpty() && entry.host().compare(target.host(), Qt::CaseInsensitive) != 0) {
            continue;
        }
        if (entry.port() != -1 && entry.port() != target.port()) {
            continue;
        }
        if (startsWithPath(target.path(), entry.path())) {
            return true;
        }
    }
    return false;
}

std::string DevBackend::_allowedRedirect(const std::string& redirectTo) const
{
    return isAllowedRedirect(redirectTo, _config.redirectAllowList) ? redirectTo : _config.siteUrl;
}

// A browser marks a cross-site form post with Origin and Sec-Fetch-Site; a script or a test posting
// directly sends neither, and may.
bool DevBackend::_isSameOriginPost(const Request& request) const
{
    const auto& head = request.http.head();
    if (const auto site = head.field("sec-fetch-site"); site && *site != "same-origin") {
        return false;
    }
    if (const auto origin = head.field("origin")) {
        const std::string port = std::to_string(_config.port);
        return *origin == "http://127.0.0.1:" + port || *origin == "http://localhost:" + port;
    }
    return true;
}

void DevBackend::_authorize(Request& request)
{
    static const std::set<std::string> kKnownProviders{"apple",    "google", "discord", "github",  "gitlab", "twitter",
                                                       "facebook", "azure",  "slack",   "spotify", "twitch", "zoom"};
    const std::string provider = text::lower(web::valueOf(request.query, "provider"));
    if (!kKnownProviders.count(provider)) {
        return _authError(request, 400, "validation_failed",
                          "Unsupported provider: Provider " + provider + " could not be found");
    }
    if (!_config.providers.count(provider)) {
        return _authError(request, 400, "validation_failed", "Unsupported provider: provider is not enabled");
    }
    const std::string challenge = web::valueOf(request.query, "code_challenge");
    const std::string method = text::lower(web::valueOf(request.query, "code_challenge_method"));
    if (challenge.empty() != method.empty()) {
        return _authError(request, 400, "validation_failed",
                          "PKCE flow requires code_challenge_method and code_challenge");
    }
    if (challenge.empty()) {
        return _authError(request, 400, "validation_failed", "This development server signs in with PKCE only");
    }
    if (challenge.size() < 43 || challenge.size() > 128 ||
        !std::regex_match(challenge, std::regex(R"([A-Za-z0-9._~-]+)"))) {
        return _authError(request, 400, "validation_failed", "code challenge has to be between 43 and 128 characters");
    }
    if (method != "s256" && method != "plain") {
        return _authError(request, 400, "validation_failed", "code challenge method not supported");
    }
    static const std::set<std::string> kReserved{
        "provider",      "redirect_to",  "scopes",        "code_challenge", "code_challenge_method", "client_id",
        "client_secret", "redirect_uri", "response_type", "state",          "code_verifier",         "apikey"};
    Json extra = Json::object();
    for (const auto& [key, value] : request.query) {
        if (!kReserved.count(text::lower(key))) {
            extra[key] = value;
        }
    }
    const std::string redirectTo = _allowedRedirect(web::valueOf(request.query, "redirect_to"));
    const std::string scopes = web::valueOf(request.query, "scopes");
    const std::string extraText = models::compactJson(extra);
    const bool oversized = std::any_of(request.query.begin(), request.query.end(), [](const auto& pair) {
        return pair.first.size() + pair.second.size() > kMaxParameterBytes;
    });
    if (oversized || scopes.size() + extraText.size() + redirectTo.size() > kMaxStoredParameterBytes) {
        return _authError(request, 400, "validation_failed", "The sign-in parameters are too long");
    }
    // Flow states nobody finished are of no use after their lifetime: they go before a new one is stored.
    _admin->execute("delete from auth.flow_states where created_at < now() - make_interval(secs => $1::int)",
                    {std::to_string(_config.flowStateSeconds)});
    const std::string flowId =
        _admin
            ->query("insert into auth.flow_states (provider, code_challenge, code_challenge_method, "
                    "scopes, query_params, redirect_to) values ($1, $2, $3, $4, $5, $6) returning id",
                    {provider, challenge, method, scopes, extraText, redirectTo})
            .value()
            .value();
    // On to the provider's page, as the real service sends the browser on: here the stand-in's own consent page,
    // named by the flow state alone.
    request.http.respond(302, {{"Location", _config.baseUrl() + "/auth/v1/dev/consent?flow_state=" + flowId}}, {});
}

void DevBackend::_consentPage(Request& request)
{
    const Rows rows = _admin->query(
        "select id, provider, scopes, query_params, redirect_to from auth.flow_states where id::text = $1 and "
        "user_id is null and created_at > now() - make_interval(secs => $2::int)",
        {web::valueOf(request.query, "flow_state"), std::to_string(_config.flowStateSeconds)});
    if (rows.empty()) {
        return _authError(request, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    const std::string flowId = *rows[0][0];
    const std::string provider = *rows[0][1];
    const std::string scopes = rows[0][2].value_or(std::string());
    const std::string redirectTo = *rows[0][4];
    if (_config.autoApproveEmail) {
        const auto userId =
            _admin->query("select id from auth.users where email = $1", {text::lower(*_config.autoApproveEmail)})
                .value();
        if (!userId) {
            return _redirectWithError(request, redirectTo, "access_denied", "The development account does not exist");
        }
        return _redirectWithCode(request, flowId, *userId);
    }

    // In place of the provider's own page: pick one of the stack's accounts, approve or cancel.
    std::string accounts;
    for (const auto& row : _admin->query("select email from auth.users order by created_at, email")) {
        const std::string email = web::htmlEscape(*row[0]);
        accounts += "<option value=\"" + email + "\">" + email + "</option>";
    }
    std::string details;
    details += "<li>provider: " + web::htmlEscape(provider) + "</li>";
    details += "<li>scopes: " + web::htmlEscape(scopes.empty() ? "(none)" : scopes) + "</li>";
    const Json extra = models::decodeJson(rows[0][3].value_or(std::string("{}")));
    for (const auto& [key, value] : extra.items()) {
        details += "<li>" + web::htmlEscape(key) + ": " + web::htmlEscape(value.get<std::string>()) + "</li>";
    }
    details += "<li>redirect: " + web::htmlEscape(redirectTo) + "</li>";
    QFile resource(QStringLiteral(":/devbackend/consent_page.html"));
    resource.open(QIODevice::ReadOnly);
    const std::string page =
        fillTemplate(QString::fromUtf8(resource.readAll()), {{"provider", web::htmlEscape(provider)},
                                                             {"details", details},
                                                             {"flow_state", flowId},
                                                             {"accounts", accounts}});
    // The page lists the stack's accounts: no other site may frame it or read it.
    request.http.respond(200,
                         {{"Content-Type", "text/html; charset=utf-8"},
                          {"Cache-Control", "no-store"},
                          {"X-Frame-Options", "DENY"},
                          {"Content-Security-Policy", "frame-ancestors 'none'"}},
                         page);
}

void DevBackend::_developmentSignIn(Request& request)
{
    if (!_isSameOriginPost(request)) {
        return _authError(request, 403, "cross_site_request", "The sign-in form may only be sent from its own page");
    }
    const web::Pairs form = web::parseForm(request.body);
    const bool formIsUtf8 = std::all_of(form.begin(), form.end(), [](const auto& pair) {
        return !models::firstInvalidUtf8(pair.first) && !models::firstInvalidUtf8(pair.second);
    });
    if (!formIsUtf8) {
        return _authError(request, 400, "validation_failed", "Form values must be valid UTF-8");
    }
    const Rows rows =
        _admin->query("select id, redirect_to from auth.flow_states where id::text = $1 and user_id is null "
                      "and created_at > now() - make_interval(secs => $2::int)",
                      {web::valueOf(form, "flow_state"), std::to_string(_config.flowStateSeconds)});
    if (rows.empty()) {
        return _authError(request, 404, "flow_state_not_found", "invalid flow state, no valid flow state found");
    }
    const std::string flowId = *rows[0][0];
    const std::string redirectTo = *rows[0][1];
    if (web::valueOf(form, "decision") != "approve") {
        _admin->execute("delete from auth.flow_states where id = $1", {flowId});
        return _redirectWithError(request, redirectTo, "access_denied", "The user cancelled the sign-in");
    }
    const auto userId =
        _admin->query("select id from auth.users where email = $1", {text::lower(web::valueOf(form, "email"))}).value();
    if (!userId) {
        return _redirectWithError(request, redirectTo, "access_denied", "The development account does not exist");
    }
    _redirectWithCode(request, flowId, *userId);
}

void DevBackend::_redirectWithCode(Request& request, const std::string& flowId, const std::string& userId)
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

void DevBackend::_redirectWithError(Request& request, const std::string& redirectTo, const std::string& error,
                                    const std::string& description)
{
    const std::string parameters =
        "error=" + web::percentEncode(error) + "&error_description=" + web::percentEncode(description);
    const std::string base = redirectTo.substr(0, redirectTo.find('#'));
    const std::string location =
        base + (base.find('?') == std::string::npos ? "?" : "&") + parameters + "#" + parameters + "&sb=";
    request.http.respond(302, {{"Location", location}}, {});
}
