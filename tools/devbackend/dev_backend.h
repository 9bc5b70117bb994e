#pragma once

#include "http/local_http_server.h"
#include "model/json_text.h"
#include "tools/devbackend/database.h"
#include "tools/devbackend/http_util.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Everything the stand-in is told at start; nothing secret is built in.
struct DevBackendConfig {
    quint16 port = 54321;
    std::string database;       // libpq connection info of the administrator
    std::string jwtSecret;      // signs the access tokens
    std::string publishableKey; // the one API key the gateway accepts
    long long accessTokenSeconds = 3600;
    long long otpSeconds = 3600;
    long long otpResendSeconds = 60;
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
// /rest/v1/rpc, speaking their wire protocols, on a real PostgreSQL.
class DevBackend : public HttpRequestHandler {
public:
    explicit DevBackend(DevBackendConfig config);
    ~DevBackend() override;

    QCoro::Task<> handleRequest(HttpRequest& request) override;

private:
    // One request with its body read and decoded.
    struct Request {
        HttpRequest& http;
        std::string path;
        http::Pairs query;
        std::string body;
        models::Json json;
        bool jsonValid = false;
        // The client asked for the 2024-01-01 error shape.
        bool api2024 = false;
    };
    void route(Request& request);

    // Gateway
    bool checkApiKey(Request& request);

    // Auth service
    void health(Request& request);
    void requestOtp(Request& request);
    void verify(Request& request);
    void token(Request& request);
    void passwordGrant(Request& request);
    void refreshGrant(Request& request);
    void pkceGrant(Request& request);
    void authorize(Request& request);
    void developmentSignIn(Request& request);
    void logout(Request& request);
    void user(Request& request);

    void authError(Request& request, int status, const std::string& code, const std::string& message);
    void oauthError(Request& request, const std::string& error, const std::string& description);
    void sendSession(Request& request, const std::string& userId, const std::string& method,
                     const std::string& provider = "email", std::optional<std::string> refreshToken = std::nullopt,
                     std::optional<std::string> sessionId = std::nullopt);
    models::Json userJson(const std::string& userId);
    std::optional<models::Json> bearerClaims(Request& request);
    std::string allowedRedirect(const std::string& redirectTo) const;
    void redirectWithCode(Request& request, const std::string& flowId, const std::string& userId);
    void redirectWithError(Request& request, const std::string& redirectTo, const std::string& error,
                           const std::string& description);

    // REST layer
    void rpc(Request& request, const std::string& name);
    void restError(Request& request, int status, const std::string& code, const std::string& message,
                   std::optional<std::string> details, std::optional<std::string> hint, http::Pairs headers = {});

    DevBackendConfig _config;
    std::unique_ptr<Database> _admin;
    std::unique_ptr<Database> _authenticator;
};
