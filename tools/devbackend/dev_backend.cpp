#include "tools/devbackend/dev_backend.h"

#include "model/text/utf8_text.h"

#include "model/format_error.h"
#include "tools/devbackend/support/text_util.h"

#include <charconv>
#include <cstdint>
#include <regex>

using models::Json;

namespace {

constexpr std::size_t kMaxBody = 1024 * 1024;

// The path with its %XX escapes decoded, as the REST layer reads it; nothing for a broken escape.
std::optional<std::string> decodedPath(std::string_view path)
{
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return out;
}

bool isUtf8(std::string_view text)
{
    return !models::firstInvalidUtf8(text).has_value();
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
    _dummyPasswordHash =
        _admin->query("select extensions.crypt($1, extensions.gen_salt('bf'))", {text::randomText("abcdef", 16)})
            .value()
            .value();
}

DevBackend::~DevBackend() = default;

// Errors of the gateway itself, in its shape.
HttpErrorAnswer DevBackend::errorAnswer(int status) const
{
    const char* message = status == 400   ? "Bad request"
                          : status == 431 ? "Request header or cookie too large"
                                          : "An unexpected error occurred";
    return {"application/json; charset=utf-8", models::compactJson(Json{{"message", message}})};
}

QCoro::Task<> DevBackend::serve(HttpRequest& httpRequest, std::string client)
{
    // A page that rebinds its own host name to 127.0.0.1 still names that host: nothing is served to it.
    if (!httpRequest.head().hasLoopbackHost(_config.port)) {
        web::sendJson(httpRequest, 403, Json{{"message", "Host not allowed"}});
        co_return;
    }
    Request request{httpRequest, std::move(client), std::string(httpRequest.path()), {}, {}, nullptr};
    const std::string& target = httpRequest.head().target;
    if (const auto mark = target.find('?'); mark != std::string::npos) {
        request.query = web::parseForm(std::string_view(target).substr(mark + 1));
    }
    try {
        // A declared length over the limit is refused before a byte of the body is read.
        if (const auto length = httpRequest.head().field("content-length")) {
            std::uint64_t declared = 0;
            const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if (error != std::errc() || declared > kMaxBody) {
                throw HttpBodyTooLarge();
            }
        }
        for (;;) {
            auto reading = httpRequest.readBodyChunk();
            auto chunk = co_await std::move(reading);
            if (!chunk) {
                break;
            }
            request.body += *chunk;
            if (request.body.size() > kMaxBody) {
                throw HttpBodyTooLarge();
            }
        }
    } catch (const HttpBodyTooLarge&) {
        web::sendJson(httpRequest, 413,
                      Json{{"code", "request_entity_too_large"},
                           {"message", "Request body too large (max " + std::to_string(kMaxBody) + " bytes)"}});
        co_return;
    } catch (const std::exception&) {
        co_return; // broken or stalled: nobody is left to answer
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
        _route(request);
    } catch (const std::exception&) {
        if (request.path.starts_with("/rest/")) {
            _restError(request, 500, "XX000", "Internal server error", std::nullopt, std::nullopt);
        } else {
            _authError(request, 500, "unexpected_failure", "Internal server error");
        }
    }
}

void DevBackend::_route(Request& request)
{
    const std::string& method = request.http.method();
    const std::string& path = request.path;
    // Texts that are no UTF-8 never reach the database: they are refused as the services refuse them.
    const bool textsAreUtf8 = std::all_of(request.query.begin(), request.query.end(),
                                          [](const auto& pair) { return isUtf8(pair.first) && isUtf8(pair.second); });
    if (path.starts_with("/rest/v1/rpc/")) {
        const auto name = decodedPath(std::string_view(path).substr(std::string_view("/rest/v1/rpc/").size()));
        if (!name || !isUtf8(*name) || !textsAreUtf8) {
            return _restError(request, 400, "22021", "invalid byte sequence for encoding \"UTF8\"", std::nullopt,
                              std::nullopt);
        }
        if (method != "POST") {
            return web::sendJson(request.http, 404, Json{{"message", "no Route matched with those values"}});
        }
        if (_checkApiKey(request)) {
            _rpc(request, *name);
        }
        return;
    }
    if (!textsAreUtf8) {
        return _authError(request, 400, "validation_failed", "Request parameters must be valid UTF-8");
    }
    // Routes the gateway lets through without a key.
    if (method == "GET" && path == "/auth/v1/health") {
        return _health(request);
    }
    if (method == "POST" && path == "/auth/v1/verify") {
        return _verify(request);
    }
    if (method == "GET" && path == "/auth/v1/authorize") {
        return _authorize(request);
    }
    if (method == "GET" && path == "/auth/v1/dev/consent") {
        return _consentPage(request);
    }
    if (method == "POST" && path == "/auth/v1/dev/authorize") {
        return _developmentSignIn(request);
    }
    const bool known =
        (method == "POST" && (path == "/auth/v1/otp" || path == "/auth/v1/token" || path == "/auth/v1/logout")) ||
        (method == "GET" && path == "/auth/v1/user");
    if (!known) {
        return web::sendJson(request.http, 404, Json{{"message", "no Route matched with those values"}});
    }
    if (!_checkApiKey(request)) {
        return;
    }
    if (path == "/auth/v1/otp") {
        return _requestOtp(request);
    }
    if (path == "/auth/v1/token") {
        return _token(request);
    }
    if (path == "/auth/v1/logout") {
        return _logout(request);
    }
    _user(request);
}

bool DevBackend::_checkApiKey(Request& request)
{
    std::string key(request.http.head().field("apikey").value_or(""));
    if (key.empty()) {
        key = web::valueOf(request.query, "apikey");
    }
    if (key.empty()) {
        web::sendJson(request.http, 401,
                      Json{{"message", "No API key found in request"},
                           {"hint", "No `apikey` request header or url param was found."}});
        return false;
    }
    if (key != _config.publishableKey) {
        web::sendJson(request.http, 401,
                      Json{{"message", "Invalid API key"},
                           {"hint", "Double check your Supabase `anon` or `service_role` API key."}});
        return false;
    }
    return true;
}
