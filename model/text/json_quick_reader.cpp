// The quick JSON reader for the plain documents adapters send.

#include "model/text/json_readers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace models {
namespace {

// The documents adapters send are small, flat and plain. The library's parser keeps a copy of every
// character it reads for its error messages and goes through a callback per token, which made decoding
// the larger half of answering a packet. This reader takes the common case directly: strict JSON without
// a byte-order mark, exponent-free integers of up to 18 digits, numbers that read back finite, objects of
// up to kMostMembers members (the full parser indexes larger ones). Anything else, and every error, it leaves to the
// library (nothing), so that what is accepted and every message stay the library's own.
class QuickReader {
public:
    explicit QuickReader(std::string_view text)
        : _p(text.data())
        , _end(text.data() + text.size())
    {
    }

    std::optional<Json> document()
    {
        skipSpace();
        Json value;
        if (!readValue(value, 0)) {
            return std::nullopt;
        }
        skipSpace();
        if (_p != _end) {
            return std::nullopt;
        }
        return value;
    }

private:
    static constexpr std::size_t kMostMembers = 30;
    static constexpr int kMostIntegerDigits = 18; // below 2^63 whatever the digits

    void skipSpace()
    {
        while (_p != _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) {
            ++_p;
        }
    }

    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(_end - _p) < word.size() || std::string_view(_p, word.size()) != word) {
            return false;
        }
        _p += word.size();
        return true;
    }

    bool readValue(Json& value, int depth)
    {
        if (_p == _end) {
            return false;
        }
        switch (*_p) {
        case '{':
            return readObject(value, depth);
        case '[':
            return readArray(value, depth);
        case '"': {
            std::string text;
            if (!readString(text)) {
                return false;
            }
            value = Json(std::move(text));
            return true;
        }
        case 't':
            value = Json(true);
            return literal("true");
        case 'f':
            value = Json(false);
            return literal("false");
        case 'n':
            value = Json(nullptr);
            return literal("null");
        default:
            return readNumber(value);
        }
    }

    bool readObject(Json& value, int depth)
    {
        if (depth >= kMaxJsonDepth) {
            return false;
        }
        ++_p;
        value = Json(Json::value_t::object);
        auto& members = value.get_ref<Json::object_t&>();
        members.reserve(16);
        skipSpace();
        if (_p != _end && *_p == '}') {
            ++_p;
            return true;
        }
        for (;;) {
            std::string key;
            if (_p == _end || *_p != '"' || !readString(key)) {
                return false;
            }
            skipSpace();
            if (_p == _end || *_p != ':') {
                return false;
            }
            ++_p;
            skipSpace();
            Json member;
            if (!readValue(member, depth + 1)) {
                return false;
            }
            // A repeated key keeps its first place and takes the last value, as the full parser does.
            auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
            if (same != members.end()) {
                same->second = std::move(member);
            } else if (members.size() == kMostMembers) {
                return false;
            } else {
                members.emplace_back(std::move(key), std::move(member));
            }
            if (const auto end = afterElement('}')) {
                return *end;
            }
        }
    }

    bool readArray(Json& value, int depth)
    {
        if (depth >= kMaxJsonDepth) {
            return false;
        }
        ++_p;
        value = Json(Json::value_t::array);
        auto& items = value.get_ref<Json::array_t&>();
        skipSpace();
        if (_p != _end && *_p == ']') {
            ++_p;
            return true;
        }
        for (;;) {
            items.emplace_back();
            if (!readValue(items.back(), depth + 1)) {
                return false;
            }
            if (const auto end = afterElement(']')) {
                return *end;
            }
        }
    }

    // After a member or an item: past a comma, nothing (another one follows); otherwise whether the container
    // closed here (true) or the text is not what this reader takes (false).
    std::optional<bool> afterElement(char close)
    {
        skipSpace();
        if (_p == _end) {
            return false;
        }
        if (*_p == close) {
            ++_p;
            return true;
        }
        if (*_p != ',') {
            return false;
        }
        ++_p;
        skipSpace();
        return std::nullopt;
    }

    // The bytes are valid UTF-8 already; control characters must be escaped.
    bool readString(std::string& text)
    {
        ++_p;
        const char* run = _p;
        for (;;) {
            if (_p == _end) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*_p);
            if (c == '"') {
                text.append(run, _p);
                ++_p;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                ++_p;
                continue;
            }
            text.append(run, _p);
            ++_p;
            if (_p == _end) {
                return false;
            }
            switch (*_p++) {
            case '"':
                text += '"';
                break;
            case '\\':
                text += '\\';
                break;
            case '/':
                text += '/';
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'u':
                if (!readEscapedCodePoint(text)) {
                    return false;
                }
                break;
            default:
                return false;
            }
            run = _p;
        }
    }

    // After "\u": four hex digits, a surrogate pair as two escapes.
    bool readEscapedCodePoint(std::string& text)
    {
        char32_t cp = 0;
        if (!hex4(cp)) {
            return false;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (_end - _p < 2 || _p[0] != '\\' || _p[1] != 'u') {
                return false;
            }
            _p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp < 0x80) {
            text += static_cast<char>(cp);
        } else if (cp < 0x800) {
            text += static_cast<char>(0xC0 | (cp >> 6));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            text += static_cast<char>(0xE0 | (cp >> 12));
            text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (cp >> 18));
            text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    }

    bool hex4(char32_t& cp)
    {
        if (_end - _p < 4) {
            return false;
        }
        for (int k = 0; k < 4; ++k) {
            const char c = *_p++;
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return false;
            }
            cp = (cp << 4) | static_cast<char32_t>(digit);
        }
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? ; integers as the full parser types them: signed when
    // negative, unsigned otherwise.
    bool readNumber(Json& value)
    {
        const char* start = _p;
        const bool negative = *_p == '-';
        if (negative) {
            ++_p;
        }
        const char* digits = _p;
        if (_p == _end || *_p < '0' || *_p > '9') {
            return false;
        }
        if (*_p == '0') {
            ++_p;
        } else {
            while (_p != _end && *_p >= '0' && *_p <= '9') {
                ++_p;
            }
        }
        const auto integerDigits = _p - digits;
        bool integral = true;
        if (_p != _end && *_p == '.') {
            integral = false;
            ++_p;
            if (!digitRun()) {
                return false;
            }
        }
        if (_p != _end && (*_p == 'e' || *_p == 'E')) {
            integral = false;
            ++_p;
            if (_p != _end && (*_p == '+' || *_p == '-')) {
                ++_p;
            }
            if (!digitRun()) {
                return false;
            }
        }
        if (integral) {
            if (integerDigits > kMostIntegerDigits) {
                return false;
            }
            std::uint64_t magnitude = 0;
            for (const char* d = digits; d != _p; ++d) {
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
            }
            if (negative) {
                value = Json(-static_cast<std::int64_t>(magnitude));
            } else {
                value = Json(magnitude);
            }
            return true;
        }
        double number = 0;
        const auto [end, problem] = std::from_chars(start, _p, number);
        if (problem != std::errc() || end != _p || !std::isfinite(number)) {
            return false;
        }
        value = Json(number);
        return true;
    }

    bool digitRun()
    {
        const char* first = _p;
        while (_p != _end && *_p >= '0' && *_p <= '9') {
            ++_p;
        }
        return _p != first;
    }

    const char* _p;
    const char* _end;
};

} // namespace

namespace detail {

std::optional<Json> readJsonQuickly(std::string_view bytes)
{
    return QuickReader(bytes).document();
}

} // namespace detail
} // namespace models
