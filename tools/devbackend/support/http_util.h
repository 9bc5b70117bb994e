#pragma once

#include "http/local_http_server.h"
#include "model/text/json_text.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded pairs (also a query string), decoded, in their order.
Pairs parseForm(std::string_view text);
std::string valueOf(const Pairs& pairs, std::string_view name);
bool has(const Pairs& pairs, std::string_view name);

std::string percentEncode(std::string_view text);
std::string htmlEscape(std::string_view text);

void sendJson(HttpRequest& request, int status, const models::Json& body, Pairs headers = {});

} // namespace web
