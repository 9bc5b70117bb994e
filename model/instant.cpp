#include "model/instant.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace models {
namespace {

using std::int64_t;

// Instants further than 100,000,000 days from 1970-01-01 are not represented.
constexpr int64_t kMaxDays = 100'000'000;
constexpr int64_t kMicrosPerDay = 86'400'000'000LL;

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month;
    unsigned day;
};

Civil civilFromDays(int64_t z)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool isLeapYear(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int64_t y, unsigned m)
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

struct Fields {
    int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t micros = 0;
    bool hasZone = false;
    int offsetSign = 1;
    unsigned offsetHours = 0, offsetMinutes = 0;
};

// A cursor over the text; every reader either consumes what it reads or leaves the cursor alone.
class Cursor {
public:
    explicit Cursor(std::string_view text)
        : _text(text)
    {
    }
    bool atEnd() const { return _pos == _text.size(); }
    bool peek(char c) const { return _pos < _text.size() && _text[_pos] == c; }
    bool peekDigit(std::size_t ahead = 0) const
    {
        return _pos + ahead < _text.size() && _text[_pos + ahead] >= '0' && _text[_pos + ahead] <= '9';
    }
    bool accept(char c)
    {
        if (peek(c)) {
            ++_pos;
            return true;
        }
        return false;
    }
    // Exactly `count` digits.
    bool digits(std::size_t count, int64_t& value)
    {
        for (std::size_t k = 0; k < count; ++k) {
            if (!peekDigit(k)) {
                return false;
            }
        }
        value = 0;
        for (std::size_t k = 0; k < count; ++k) {
            value = value * 10 + (_text[_pos++] - '0');
        }
        return true;
    }
    bool twoDigits(unsigned& value)
    {
        int64_t v = 0;
        if (!digits(2, v)) {
            return false;
        }
        value = static_cast<unsigned>(v);
        return true;
    }
    // Two digits, optionally after a colon; consumes nothing unless both digits are there.
    bool optionalColonTwoDigits(unsigned& value)
    {
        const std::size_t saved = _pos;
        accept(':');
        if (twoDigits(value)) {
            return true;
        }
        _pos = saved;
        return false;
    }
    std::size_t position() const { return _pos; }
    void seek(std::size_t pos) { _pos = pos; }

private:
    std::string_view _text;
    std::size_t _pos = 0;
};

// Everything after the year. The grammar is deterministic from here on.
bool parseAfterYear(Cursor& c, Fields& f)
{
    c.accept('-');
    if (!c.twoDigits(f.month)) {
        return false;
    }
    c.accept('-');
    if (!c.twoDigits(f.day)) {
        return false;
    }
    if (c.atEnd()) {
        return true;
    }
    if (!c.accept('T') && !c.accept(' ')) {
        return false;
    }
    if (!c.twoDigits(f.hour)) {
        return false;
    }
    if (c.optionalColonTwoDigits(f.minute) && c.optionalColonTwoDigits(f.second)) {
        if (c.peek('.') || c.peek(',')) {
            const std::size_t saved = c.position();
            c.seek(saved + 1);
            if (!c.peekDigit()) {
                c.seek(saved);
            } else {
                int64_t scale = 100000;
                while (c.peekDigit()) {
                    int64_t digit = 0;
                    c.digits(1, digit);
                    f.micros += digit * scale;
                    scale /= 10;
                }
            }
        }
    }
    if (c.atEnd()) {
        return true;
    }
    c.accept(' ');
    if (c.accept('Z') || c.accept('z')) {
        f.hasZone = true;
    } else if (c.peek('+') || c.peek('-')) {
        f.offsetSign = c.peek('-') ? -1 : 1;
        c.accept(c.peek('-') ? '-' : '+');
        if (!c.twoDigits(f.offsetHours)) {
            return false;
        }
        c.optionalColonTwoDigits(f.offsetMinutes);
        f.hasZone = true;
    } else {
        return false;
    }
    return c.atEnd();
}

bool parseFields(std::string_view text, Fields& fields)
{
    Cursor start(text);
    int sign = 1;
    if (start.accept('-')) {
        sign = -1;
    } else {
        start.accept('+');
    }
    // The year takes as many digits as the rest of the text allows, longest first.
    for (std::size_t yearDigits = 6; yearDigits >= 4; --yearDigits) {
        Cursor c = start;
        Fields f;
        if (!c.digits(yearDigits, f.year)) {
            continue;
        }
        f.year *= sign;
        if (parseAfterYear(c, f)) {
            fields = f;
            return true;
        }
    }
    return false;
}

std::optional<int64_t> localSecondsToUtc(const Fields& f)
{
    if (f.year - 1900 < INT32_MIN || f.year - 1900 > INT32_MAX) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = static_cast<int>(f.year - 1900);
    tm.tm_mon = static_cast<int>(f.month) - 1;
    tm.tm_mday = static_cast<int>(f.day);
    tm.tm_hour = static_cast<int>(f.hour);
    tm.tm_min = static_cast<int>(f.minute);
    tm.tm_sec = static_cast<int>(f.second);
    tm.tm_isdst = -1;
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && errno != 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(t);
}

} // namespace

Instant currentInstant()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Clock systemClock()
{
    return &currentInstant;
}

std::string formatUtc(Instant instant)
{
    const int64_t micros = instant.time_since_epoch().count();
    int64_t days = micros / kMicrosPerDay;
    int64_t rest = micros % kMicrosPerDay;
    if (rest < 0) {
        rest += kMicrosPerDay;
        --days;
    }
    const Civil civil = civilFromDays(days);
    const int64_t seconds = rest / 1'000'000;
    const int64_t fraction = rest % 1'000'000;
    char year[16];
    if (civil.year >= 0 && civil.year <= 9999) {
        std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(civil.year));
    } else {
        std::snprintf(year, sizeof year, "%c%06lld", civil.year < 0 ? '-' : '+',
                      static_cast<long long>(civil.year < 0 ? -civil.year : civil.year));
    }
    char text[64];
    if (fraction % 1000 == 0) {
        std::snprintf(text, sizeof text, "%s-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", year, civil.month, civil.day,
                      static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                      static_cast<long long>(seconds % 60), static_cast<long long>(fraction / 1000));
    } else {
        std::snprintf(text, sizeof text, "%s-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", year, civil.month, civil.day,
                      static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                      static_cast<long long>(seconds % 60), static_cast<long long>(fraction));
    }
    return text;
}

std::optional<Instant> parseDateTime(std::string_view text)
{
    Fields f;
    if (!parseFields(text, f)) {
        return std::nullopt;
    }
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysInMonth(f.year, f.month) || f.hour > 23 ||
        f.minute > 59 || f.second > 59 || f.offsetHours > 23 || f.offsetMinutes > 59) {
        return std::nullopt;
    }
    if (f.year > 999999 || f.year < -999999) {
        return std::nullopt;
    }
    int64_t seconds = 0;
    if (f.hasZone) {
        const int64_t days = daysFromCivil(f.year, f.month, f.day);
        seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
        seconds -= f.offsetSign * static_cast<int64_t>(f.offsetHours * 3600 + f.offsetMinutes * 60);
    } else {
        const auto local = localSecondsToUtc(f);
        if (!local) {
            return std::nullopt;
        }
        seconds = *local;
    }
    if (seconds > kMaxDays * 86400 || seconds < -kMaxDays * 86400) {
        return std::nullopt;
    }
    const int64_t micros = seconds * 1'000'000 + f.micros;
    if (micros > kMaxDays * kMicrosPerDay || micros < -kMaxDays * kMicrosPerDay) {
        return std::nullopt;
    }
    return Instant(std::chrono::microseconds(micros));
}

} // namespace models
