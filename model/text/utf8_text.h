#pragma once

// Strict UTF-8: checking, repairing, trimming and measuring text the way the adapters' fields are measured.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace models {

// Offset of the first byte that breaks strict UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF included), or nothing when the bytes are well formed.
std::optional<std::size_t> firstInvalidUtf8(std::string_view bytes);

// The text with every malformed UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);

// Removes leading and trailing Unicode White_Space characters and U+FEFF.
std::string_view trimWhiteSpace(std::string_view utf8);

// Length of well-formed UTF-8 text in UTF-16 code units (a character outside the basic plane counts two).
std::size_t utf16Length(std::string_view utf8);

// Number of code points of well-formed UTF-8 text.
std::size_t codePointCount(std::string_view utf8);

// True when the text holds U+0000 to U+001F or U+007F to U+009F.
bool containsControlCharacter(std::string_view utf8);

} // namespace models
