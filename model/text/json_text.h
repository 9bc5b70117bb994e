#pragma once

// JSON text in and out: reading bytes into a value (strict UTF-8, bounded nesting) and writing values compactly.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace models {

// Every JSON value of the system: integers and non-integers stay apart, key order is kept.
using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused before anything walks the value: printing,
// copying and comparing recurse and would exhaust the stack on a few ten thousand levels.
inline constexpr int kMaxJsonDepth = 64;

// Decodes bytes as strict UTF-8 and parses them as one JSON value. Throws FormatError carrying the
// decoder's message on malformed UTF-8, malformed JSON or nesting deeper than kMaxJsonDepth.
Json decodeJson(std::string_view bytes);

// Compact JSON: no white space between tokens, non-ASCII characters written as UTF-8.
std::string compactJson(const Json& value);

// The text form of a JSON value; nothing for null. Strings are themselves, integers decimal,
// non-integers the shortest text that reads back to the same double (with ".0" when integral),
// true and false their words, arrays and objects their compact JSON.
std::optional<std::string> textForm(const Json& value);

} // namespace models
