#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace models {

// Every JSON value of the system: integers and non-integers stay apart, key order is kept.
using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused before anything walks the value: printing,
// copying and comparing recurse and would exhaust the stack on a few ten thousand levels.
inline constexpr int kMaxJsonDepth = 64;

// Offset of the first byte that breaks strict UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF included), or nothing when the bytes are well formed.
std::optional<std::size_t> firstInvalidUtf8(std::string_view bytes);

// The text with every malformed UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

// Decodes bytes as strict UTF-8 and parses them as one JSON value. Throws FormatError carrying the
// decoder's message on malformed UTF-8, malformed JSON or nesting deeper than kMaxJsonDepth.
Json decodeJson(std::string_view bytes);

namespace detail {
// The two readers behind decodeJson, apart so that tests can hold one against the other. The quick one
// takes the plain documents adapters send and gives up (nothing) on anything else, errors included; the
// full one reads everything and words every error. Both expect bytes that are valid UTF-8.
std::optional<Json> readJsonQuickly(std::string_view bytes);
Json readJsonFully(std::string_view bytes);
} // namespace detail

// Compact JSON: no white space between tokens, non-ASCII characters written as UTF-8.
std::string compactJson(const Json& value);

// The text form of a JSON value; nothing for null. Strings are themselves, integers decimal,
// non-integers the shortest text that reads back to the same double (with ".0" when integral),
// true and false their words, arrays and objects their compact JSON.
std::optional<std::string> textForm(const Json& value);

// Removes leading and trailing Unicode White_Space characters and U+FEFF.
std::string_view trimWhiteSpace(std::string_view utf8);

// Length of well-formed UTF-8 text in UTF-16 code units (a character outside the basic plane counts two).
std::size_t utf16Length(std::string_view utf8);

// Number of code points of well-formed UTF-8 text.
std::size_t codePointCount(std::string_view utf8);

// True when the text holds U+0000 to U+001F or U+007F to U+009F.
bool containsControlCharacter(std::string_view utf8);

} // namespace models
