#pragma once

#include "model/adapters.h"
#include "model/format_error.h"
#include "model/instant.h"
#include "model/json_text.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace models {

// ---- Field readers -------------------------------------------------------------------------------
// Each reads `key` of a JSON object and raises FormatError with the field message of that key.

// `life_state`: exactly "alive" or "dead", anything else (missing, null, other case, other type) unknown.
VududedorLifeState readLifeState(const Json& object);
// `link_state`: exactly "disconnected", anything else connected.
VududedorLinkState readLinkState(const Json& object);

// "<key> is invalid."
std::string fieldMessage(std::string_view key);

std::string _requiredString(const Json& object, std::string_view key);
std::int64_t _requiredInt(const Json& object, std::string_view key);
std::optional<double> _optionalFiniteDouble(const Json& object, std::string_view key);
double _requiredFiniteDouble(const Json& object, std::string_view key);
Instant _requiredDateTime(const Json& object, std::string_view key);

// The value under `key`, or nullptr when the key is missing.
const Json* findKey(const Json& object, std::string_view key);

} // namespace models
