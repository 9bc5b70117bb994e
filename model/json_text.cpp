#include "model/json_text.h"

#include "model/format_error.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace models {
namespace {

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

// Builds the value while the parser reads, refusing nesting deeper than the limit before it exists.
// Objects reserve room up front: growing them member by member is most of the cost of decoding a packet.
class DocumentBuilder {
public:
    Json result;
    std::string error;
    bool tooDeep = false;

    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return add(Json(value)); }
    bool string(std::string& value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }

    bool start_object(std::size_t)
    {
        if (!enter()) {
            return false;
        }
        Json object(Json::value_t::object);
        object.get_ref<Json::object_t&>().reserve(16);
        _stack.push_back(Frame{std::move(object), {}, {}});
        return true;
    }
    bool key(std::string& name)
    {
        _stack.back().key = std::move(name);
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t)
    {
        if (!enter()) {
            return false;
        }
        _stack.push_back(Frame{Json(Json::value_t::array), {}, {}});
        return true;
    }
    bool end_array() { return leave(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& exception)
    {
        error = exception.what();
        return false;
    }

private:
    static constexpr std::size_t kIndexFrom = 32;

    struct Frame {
        Json value;
        std::string key;
        std::unordered_map<std::string, std::size_t> index;
    };

    bool enter()
    {
        if (static_cast<int>(_stack.size()) >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }

    bool leave()
    {
        Json value = std::move(_stack.back().value);
        _stack.pop_back();
        return add(std::move(value));
    }

    bool add(Json value)
    {
        if (_stack.empty()) {
            result = std::move(value);
            return true;
        }
        Frame& frame = _stack.back();
        if (frame.value.is_array()) {
            frame.value.get_ref<Json::array_t&>().push_back(std::move(value));
            return true;
        }
        // A repeated key keeps its first place and takes the last value. Large objects get an index, so
        // that thousands of keys cost no quadratic search.
        auto& members = frame.value.get_ref<Json::object_t&>();
        if (members.size() >= kIndexFrom && frame.index.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                frame.index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
            }
        }
        if (!frame.index.empty()) {
            if (const auto it = frame.index.find(frame.key); it != frame.index.end()) {
                (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
                return true;
            }
            frame.index.emplace(frame.key, members.size());
        } else {
            for (auto& member : members) {
                if (member.first == frame.key) {
                    member.second = std::move(value);
                    return true;
                }
            }
        }
        members.emplace_back(std::move(frame.key), std::move(value));
        return true;
    }

    std::vector<Frame> _stack;
};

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

// The shortest digits that read back to the same double, laid out as ECMAScript numbers are: plain
// decimals from 1e-6 up to 1e21, exponent form outside; integral values get ".0".
std::string doubleText(double value)
{
    if (!std::isfinite(value)) {
        return value != value ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
    }
    if (value == 0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const bool negative = scientific.front() == '-';
    const std::size_t e = scientific.find('e');
    std::string digits;
    for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
        if (c != '.') {
            digits += c;
        }
    }
    const int k = static_cast<int>(digits.size());
    const int n = std::stoi(std::string(scientific.substr(e + 1))) + 1; // value = 0.digits × 10^n
    std::string text = negative ? "-" : "";
    if (k <= n && n <= 21) {
        text += digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
    } else if (0 < n && n <= 21) {
        text += digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        text += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    } else {
        text += digits.substr(0, 1);
        if (k > 1) {
            text += "." + digits.substr(1);
        }
        text += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
    }
    return text;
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
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

Json decodeJson(std::string_view bytes)
{
    if (const auto offset = firstInvalidUtf8(bytes)) {
        throw FormatError("Invalid UTF-8 sequence at byte offset " + std::to_string(*offset) + ".");
    }
    if (auto value = detail::readJsonQuickly(bytes)) {
        return std::move(*value);
    }
    return detail::readJsonFully(bytes);
}

namespace detail {

std::optional<Json> readJsonQuickly(std::string_view bytes)
{
    return QuickReader(bytes).document();
}

Json readJsonFully(std::string_view bytes)
{
    DocumentBuilder builder;
    try {
        if (Json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
            return std::move(builder.result);
        }
    } catch (const Json::exception& error) {
        throw FormatError(sanitizeUtf8(error.what()));
    }
    if (builder.tooDeep) {
        throw FormatError("JSON is nested more than " + std::to_string(kMaxJsonDepth) + " levels deep.");
    }
    throw FormatError(sanitizeUtf8(builder.error));
}

} // namespace detail

std::string compactJson(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> textForm(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return std::nullopt;
    case Json::value_t::string:
        return value.get_ref<const std::string&>();
    case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return doubleText(value.get<double>());
    default:
        return compactJson(value);
    }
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
        const char32_t cp = decodeAt(utf8, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) {
            return true;
        }
    }
    return false;
}

} // namespace models
