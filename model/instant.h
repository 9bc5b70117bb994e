#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace models {

// An instant with microsecond precision, held in UTC.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Where code that judges freshness and expiry reads the time; tests put a clock of their own here.
using Clock = std::function<Instant()>;

Instant currentInstant();
Clock systemClock();

// "YYYY-MM-DDTHH:MM:SS.mmmZ", with three more digits when the microseconds are not zero. Years
// outside 0 to 9999 are written with a sign and six digits.
std::string formatUtc(Instant instant);

// Reads an ISO 8601 date-time text: date (optional sign, 4-6 digit year, month, day, optional hyphens),
// optional time after " " or "T" (hour, optional minutes and seconds with optional colons, optional
// fraction after "." or ","), optional zone after the time ("Z", "z" or an offset, optionally after one
// space). A text without a zone is local time by the C library's rules. Fraction digits beyond the
// sixth are dropped; fields out of their range are refused, never carried over. Nothing when the text
// does not match or the instant cannot be represented.
std::optional<Instant> parseDateTime(std::string_view text);

} // namespace models
