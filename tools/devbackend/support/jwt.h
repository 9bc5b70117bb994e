#pragma once

#include "model/text/json_text.h"

#include <optional>
#include <string>

// HS256 JSON Web Tokens, signed with the stack's secret.
namespace jwt {

std::string sign(const models::Json& claims, const std::string& secret);

enum class Failure { Malformed, BadSignature, Expired };

struct Verified {
    std::optional<models::Json> claims;
    std::optional<Failure> failure;
    std::string detail;
};

// Checks form, algorithm, signature and expiry (allowing `skewSeconds` of clock difference).
Verified verify(const std::string& token, const std::string& secret, long long skewSeconds);

} // namespace jwt
