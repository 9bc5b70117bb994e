#include "model/field_readers.h"

#include "model/text/utf8_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace models {
namespace {

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Optional sign and decimal digits; nothing when the text is anything else or leaves the 64-bit range.
std::optional<std::int64_t> readWholeNumber(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > kMax + 1) {
            return std::nullopt;
        }
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

// Optional sign, digits with an optional decimal point, optional exponent. Overflow gives an infinity,
// underflow a zero of the right sign.
std::optional<double> readDecimal(std::string_view text)
{
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Check the grammar ourselves: from_chars also accepts "inf", "nan" and hexadecimal forms.
    std::size_t i = 0;
    std::size_t mantissaDigits = 0;
    while (i < body.size() && isAsciiDigit(body[i])) {
        ++i, ++mantissaDigits;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && isAsciiDigit(body[i])) {
            ++i, ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) {
        return std::nullopt;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            ++i;
        }
        const std::size_t exponentStart = i;
        while (i < body.size() && isAsciiDigit(body[i])) {
            ++i;
        }
        if (i == exponentStart) {
            return std::nullopt;
        }
    }
    if (i != body.size()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Too large or too small to represent: tell the two apart by the number's decimal magnitude.
        const std::size_t e = body.find_first_of("eE");
        const std::string_view mantissa = body.substr(0, e);
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = body.substr(e + 1);
            const bool negativeExponent = !digits.empty() && digits.front() == '-';
            if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
                digits.remove_prefix(1);
            }
            const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
            if (parsed.ec == std::errc::result_out_of_range) {
                exponent = std::numeric_limits<long long>::max() / 2;
            }
            if (negativeExponent) {
                exponent = -exponent;
            }
        }
        // Decimal magnitude of the mantissa: 123.4 is 3, 0.01 is -1. The mantissa is not zero here.
        const auto point = static_cast<long long>(std::min(mantissa.find('.'), mantissa.size()));
        const auto first = static_cast<long long>(mantissa.find_first_of("123456789"));
        const long long magnitude = first < point ? point - first : point - first + 1;
        value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The object being read, from the outermost; and who takes notes, if anybody.
struct Segment {
    std::string_view key;
    std::optional<std::size_t> index;
};
thread_local std::vector<Segment> tWithin;
thread_local ReadingNotes* tNotes = nullptr;

// A zone designator after the time: "Z", "z" or an offset. A text without one is local time.
bool hasZoneDesignator(std::string_view text)
{
    const std::size_t time = text.find_first_of("T ", 4);
    return time != std::string_view::npos && text.find_first_of("Zz+-", time) != std::string_view::npos;
}

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

} // namespace

// ---- Where the readers read, and what they notice ------------------------------------------------

ReadingNotes::ReadingNotes()
{
    tNotes = this;
}

ReadingNotes::~ReadingNotes()
{
    if (tNotes == this) {
        tNotes = nullptr;
    }
}

bool ReadingNotes::active()
{
    return tNotes != nullptr;
}

void ReadingNotes::note(std::string_view key, std::string text)
{
    if (tNotes) {
        tNotes->_notes.push_back({readingPath(key), std::move(text)});
    }
}

void ReadingNotes::noteIgnoredKeys(const Json& object, std::initializer_list<std::string_view> read)
{
    if (!tNotes || !object.is_object()) {
        return;
    }
    for (const auto& [key, value] : object.items()) {
        if (std::find(read.begin(), read.end(), key) == read.end()) {
            note(key, "not a key of this packet: ignored");
        }
    }
}

void ReadingNotes::relocate(const std::string& from, const std::string& to)
{
    if (!tNotes) {
        return;
    }
    std::vector<Note> kept;
    for (Note& note : tNotes->_notes) {
        if (note.path == from) {
            note.path = to;
        }
        const bool twice = std::any_of(kept.begin(), kept.end(), [&](const Note& other) {
            return other.path == note.path && other.text == note.text;
        });
        if (!twice) {
            kept.push_back(std::move(note));
        }
    }
    tNotes->_notes = std::move(kept);
}

ReadingWithin::ReadingWithin(std::string_view key, std::optional<std::size_t> index)
{
    tWithin.push_back({key, index});
}

ReadingWithin::~ReadingWithin()
{
    tWithin.pop_back();
}

std::string readingPath(std::string_view key)
{
    std::string path;
    for (const Segment& segment : tWithin) {
        if (!path.empty()) {
            path += '.';
        }
        path += segment.key;
        if (segment.index) {
            path += '[' + std::to_string(*segment.index) + ']';
        }
    }
    if (!key.empty()) {
        if (!path.empty()) {
            path += '.';
        }
        path += key;
    }
    return path;
}

const Json* findKey(const Json& object, std::string_view key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

namespace {
std::optional<std::string> textOf(const Json& object, std::string_view key)
{
    const Json* value = findKey(object, key);
    return value ? textForm(*value) : std::nullopt;
}
} // namespace

VududedorLifeState readLifeState(const Json& object)
{
    const auto text = textOf(object, "life_state");
    if (text == "alive") {
        return VududedorLifeState::alive;
    }
    if (text == "dead") {
        return VududedorLifeState::dead;
    }
    if (text && text != "unknown") {
        ReadingNotes::note("life_state", quoted(*text) + " is neither \"alive\" nor \"dead\": read as \"unknown\"");
    }
    return VududedorLifeState::unknown;
}

VududedorLinkState readLinkState(const Json& object)
{
    const auto text = textOf(object, "link_state");
    if (text == "disconnected") {
        return VududedorLinkState::disconnected;
    }
    if (text && text != "connected") {
        ReadingNotes::note("link_state", quoted(*text) + " is not \"disconnected\": read as \"connected\"");
    }
    return VududedorLinkState::connected;
}

std::string fieldMessage(std::string_view key)
{
    return std::string(key) + " is invalid.";
}

std::string _requiredString(const Json& object, std::string_view key)
{
    const Json* value = findKey(object, key);
    const std::string text = value ? textForm(*value).value_or(std::string()) : std::string();
    const std::string_view trimmed = trimWhiteSpace(text);
    const std::size_t length = utf16Length(trimmed);
    if (length < 1 || length > 200) {
        throw FormatError(fieldMessage(key), readingPath(key),
                          "a text of 1 to 200 UTF-16 units once white space around it is removed");
    }
    if (ReadingNotes::active()) {
        if (!value->is_string()) {
            ReadingNotes::note(key, "not a JSON string: read as the text " + quoted(std::string(trimmed)));
        } else if (trimmed.size() != text.size()) {
            ReadingNotes::note(key, "white space around it removed: read as " + quoted(std::string(trimmed)));
        }
    }
    return std::string(trimmed);
}

std::int64_t _requiredInt(const Json& object, std::string_view key)
{
    const Json* value = findKey(object, key);
    std::optional<std::int64_t> number;
    if (value && value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto magnitude = value->get<std::uint64_t>();
            if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                number = static_cast<std::int64_t>(magnitude);
            }
        } else {
            number = value->get<std::int64_t>();
        }
    } else if (value) {
        if (const auto text = textForm(*value)) {
            number = readWholeNumber(trimWhiteSpace(*text));
        }
    }
    if (!number || *number < 0) {
        throw FormatError(fieldMessage(key), readingPath(key), "a whole number, 0 or more, as a JSON integer");
    }
    if (!value->is_number_integer()) {
        ReadingNotes::note(key, "a whole number sent as text: read as " + std::to_string(*number));
    }
    return *number;
}

std::optional<double> _optionalFiniteDouble(const Json& object, std::string_view key)
{
    const Json* value = findKey(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    std::optional<double> number;
    if (value->is_number()) {
        number = value->get<double>();
    } else if (const auto text = textForm(*value)) {
        number = readDecimal(trimWhiteSpace(*text));
    }
    if (!number || !std::isfinite(*number)) {
        throw FormatError(fieldMessage(key), readingPath(key), "a finite number, as a JSON number");
    }
    if (!value->is_number()) {
        ReadingNotes::note(key, "a number sent as text: read as " + textForm(Json(*number)).value_or(std::string()));
    }
    return number;
}

double _requiredFiniteDouble(const Json& object, std::string_view key)
{
    const auto number = _optionalFiniteDouble(object, key);
    if (!number) {
        throw FormatError(fieldMessage(key), readingPath(key), "a finite number, as a JSON number");
    }
    return *number;
}

Instant _requiredDateTime(const Json& object, std::string_view key)
{
    const auto text = textOf(object, key);
    const auto instant = text ? parseDateTime(*text) : std::nullopt;
    if (!instant) {
        throw FormatError(fieldMessage(key), readingPath(key),
                          "an ISO 8601 date and time in UTC, such as 2026-05-01T12:00:00.000Z");
    }
    if (!hasZoneDesignator(*text)) {
        ReadingNotes::note(key, "no time zone: read as this computer's local time (send UTC with a Z)");
    }
    return *instant;
}

} // namespace models
