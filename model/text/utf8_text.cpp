/*
 * Checks, repairs, trims and measures UTF-8 text. Validation, repair, trimming and the control
 * character search all step through decodeAt, so they agree on what is malformed. The two length
 * functions only look at the bit pattern of each byte, so their results are meaningful for valid
 * text only.
 */
#include "model/text/utf8_text.h"

#include <cstdint>
#include <cstring>

namespace models {
namespace {

// Lies above U+10FFFF, so no decoded character equals it, and it falls outside the white space and
// control ranges tested below.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the code point at `i` and advances past it; kInvalid (advancing one byte) when malformed.
char32_t decodeAt(std::string_view s, std::size_t& i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms, and F5 upwards only values past U+10FFFF. For C3
    // A9, the lead gives 3 and the next byte makes it 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return kInvalid;
    }
    if (i + length > s.size()) {
        ++i;
        return kInvalid;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            ++i;
            return kInvalid;
        }
        cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives 0xD800)
    // and values past the end of Unicode (F4 90 80 80 gives 0x110000).
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kInvalid;
    }
    i += length;
    return cp;
}

bool isWhiteSpace(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000 || cp == 0xFEFF;
}

} // namespace

std::optional<std::size_t> firstInvalidUtf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        // Plain ASCII eight bytes at a time: most packets are nothing else.
        if (i + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            // A set top bit marks a non-ASCII byte, whatever the machine's byte order. Such a
            // block is then taken one character at a time.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        if (decodeAt(bytes, i) == kInvalid) {
            return start;
        }
    }
    return std::nullopt;
}

std::string sanitizeUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        if (decodeAt(bytes, i) == kInvalid) {
            // One U+FFFD per malformed byte: E2 82 41 becomes two of them followed by "A".
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

std::string_view trimWhiteSpace(std::string_view utf8)
{
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        std::size_t next = begin;
        if (!isWhiteSpace(decodeAt(utf8, next))) {
            break;
        }
        begin = next;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::size_t next = start;
        // Stepping back over continuation bytes may pass stray ones; unless the character found
        // ends exactly at end, the tail is malformed and stays.
        if (!isWhiteSpace(decodeAt(utf8, next)) || next != end) {
            break;
        }
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::size_t utf16Length(std::string_view utf8)
{
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) {
            // Four-byte characters need a surrogate pair in UTF-16, hence two units.
            units += byte >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

std::size_t codePointCount(std::string_view utf8)
{
    std::size_t count = 0;
    for (const char c : utf8) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

bool containsControlCharacter(std::string_view utf8)
{
    std::size_t i = 0;
    while (i < utf8.size()) {
        // Decoding matters here: byte 85 is a control character in C2 85 but part of a letter in
        // C3 85.
        const char32_t cp = decodeAt(utf8, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
            return true;
        }
    }
    return false;
}

} // namespace models
