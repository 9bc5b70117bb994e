#pragma once

#include "model/text/json_text.h"

#include <string>
#include <string_view>

// Small text helpers of the stand-in.
namespace text {

// Timestamps as the Auth service writes them, for to_char in SQL.
inline const std::string kTimestamp = R"('YYYY-MM-DD"T"HH24:MI:SS.US"Z"')";

// `length` characters drawn from `alphabet` by the system's random source.
std::string randomText(std::string_view alphabet, int length);
std::string lower(std::string text);
std::string trim(std::string_view text);
bool looksLikeEmail(const std::string& email);
// The value of a body key as text ("" for missing, null or other types).
std::string textOf(const models::Json& body, const char* key);
long long now();
std::string base64UrlSha256(const std::string& text);

} // namespace text
