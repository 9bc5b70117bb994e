#pragma once

// The two readers behind decodeJson, apart so that tests and the fuzzer can hold one against the other. The
// quick one takes the plain documents adapters send and gives up (nothing) on anything else, errors included; the
// full one reads everything and words every error. Both expect bytes that are valid UTF-8.

#include "model/text/json_text.h"

#include <optional>
#include <string_view>

namespace models::detail {

std::optional<Json> readJsonQuickly(std::string_view bytes);
Json readJsonFully(std::string_view bytes);

} // namespace models::detail
