#pragma once

#include "http/local_http_server.h"
#include "model/text/json_text.h"
#include "tools/devbackend/support/database.h"
#include "tools/devbackend/support/http_util.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// How many wrong guesses of one kind (e-mail codes, passwords) are answered before the limit: per e-mail
// address within one window, and per client address within another (perClient 0: no limit per client). At
// a limit every try is answered 429, the right one too.
struct GuessLimit {
    int perAddress;
    long long addressWindowSeconds;
    int perClient;
    long long clientWindowSeconds;
};

// Everything the stand-in is told at start; nothing secret is built in.
struct DevBackendConfig {
    quint16 port = 54321;
    std::string database;       // libpq connection info of the administrator
    std::string jwtSecret;      // signs the access tokens
    std::string publishableKey; // the one API key the gateway accepts
    long long accessTokenSeconds = 3600;
    long long otpSeconds = 3600;
    long long otpResendSeconds = 60;
    // Wrong codes tried against one e-mail code before it is used up.
    int otpAttemptsPerCode = 5;
    GuessLimit otpGuesses{30, 3600, 0, 0};
    // Enough for the typing mistakes of a person, few for a guesser: an address gets ten wrong passwords in
    // a quarter of an hour, a client thirty in an hour whatever the addresses.
    GuessLimit passwordGuesses{10, 15 * 60, 30, 3600};
    long long flowStateSeconds = 300;
    long long refreshReuseSeconds = 10;
    long long connectorSessionSeconds = 4 * 3600;
    std::set<std::string> providers{"apple", "google", "discord"};
    std::optional<std::string> autoApproveEmail;
    std::vector<std::string> redirectAllowList{"jp.pelto.vududed://", "http://127.0.0.1", "http://localhost"};
    std::string siteUrl;

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A local stand-in for the backend project: its Auth service under /auth/v1 and remote procedures under
// /rest/v1/rpc, speaking their wire protocols, on a real PostgreSQL. It answers requests that name it by a
// loopback host only. ClientListener brings it the requests.
class DevBackend {
public:
    explicit DevBackend(DevBackendConfig config);
    ~DevBackend();

    // Serves one request that came from the client address `client` (as text, "127.0.0.1").
    QCoro::Task<> serve(HttpRequest& request, std::string client);
    // The answer of the HTTP layer itself when a request cannot be served (see HttpRequestHandler).
    HttpErrorAnswer errorAnswer(int status) const;

    // Whether an address may receive the browser at the end of a sign-in: scheme, host, port and path
    // prefix of an allow-list entry, no user-info, nothing that could break a header.
    static bool isAllowedRedirect(const std::string& redirectTo, const std::vector<std::string>& allowList);

private:
    // One request with its body read and decoded.
    struct Request {
        HttpRequest& http;
        // The address the request came from: what the per-client limits count by.
        std::string client;
        std::string path;
        web::Pairs query;
        std::string body;
        models::Json json;
        bool jsonValid = false;
        // The client asked for the 2024-01-01 error shape.
        bool api2024 = false;
    };
    void _route(Request& request);

    // Gateway
    bool _checkApiKey(Request& request);

    // Auth service: accounts and sessions
    void _health(Request& request);
    void _logout(Request& request);
    void _user(Request& request);
    void _authError(Request& request, int status, const std::string& code, const std::string& message);
    void _oauthError(Request& request, const std::string& error, const std::string& description);
    void _sendSession(Request& request, const std::string& userId, const std::string& method,
                      const std::string& provider = "email", std::optional<std::string> refreshToken = std::nullopt,
                      std::optional<std::string> sessionId = std::nullopt);
    models::Json _userJson(const std::string& userId);
    std::optional<models::Json> _bearerClaims(Request& request);

    // Auth service: the guessing limits; kind "otp" or "password"
    bool _guessingLimited(const Request& request, const std::string& kind, const GuessLimit& limit,
                          const std::string& email);
    void _countWrongGuess(const Request& request, const std::string& kind, const GuessLimit& limit,
                          const std::string& email);

    // Auth service: sign-in grants
    void _requestOtp(Request& request);
    void _verify(Request& request);
    void _token(Request& request);
    void _passwordGrant(Request& request);
    void _refreshGrant(Request& request);
    void _pkceGrant(Request& request);

    // Auth service: the browser flow in place of a provider's page
    void _authorize(Request& request);
    void _consentPage(Request& request);
    void _developmentSignIn(Request& request);
    bool _isSameOriginPost(const Request& request) const;
    std::string _allowedRedirect(const std::string& redirectTo) const;
    void _redirectWithCode(Request& request, const std::string& flowId, const std::string& userId);
    void _redirectWithError(Request& request, const std::string& redirectTo, const std::string& error,
                            const std::string& description);

    // REST layer
    void _rpc(Request& request, const std::string& name);
    void _restError(Request& request, int status, const std::string& code, const std::string& message,
                    std::optional<std::string> details, std::optional<std::string> hint, web::Pairs headers = {});

    DevBackendConfig _config;
    std::unique_ptr<Database> _admin;
    std::unique_ptr<Database> _authenticator;
    // A hash of the accounts' kind, compared against when an address has none, so that a password check
    // takes as long for an unknown address as for a known one.
    std::string _dummyPasswordHash;
};
