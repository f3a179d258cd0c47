#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "text/qmError.h"

namespace qm {

// A moment in time, counted in UTC (what a Date header or a DKIM time stamp
// denotes). The wall-clock time in the system's zone (TZ honoured) is a
// TqmLocalDateTime; convert with UtcToLocal and LocalToUtc.
using TqmDateTime = std::chrono::sys_seconds;
using TqmLocalDateTime = std::chrono::local_seconds;

// A date or time text that cannot be read.
class EqmConvertError : public EqmError {
 public:
  using EqmError::EqmError;
};

inline constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local zone's offset from UTC at the given moment, as "+hhmm" or "-hhmm".
std::string GetTimeZoneText(
    TqmDateTime at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
// "+hhmm" / "-hhmm" (at least 5 characters), or a zone name of RFC 5322
// (UT, GMT, EST, ...). Anything else gives 0.
std::chrono::minutes TimeZoneToOffset(std::string_view text);
// "h:mm[:ss]" with an optional AM/PM. Raises EqmConvertError.
std::chrono::seconds ParseTime(std::string_view text);

struct TqmParsedDate {
  TqmDateTime DateTime;
  std::chrono::minutes ZoneOffset;  // as written in the text
};

// A mail date such as "Tue, 1 Dec 2026 10:00:00 +0100". Two-digit years: 11..99
// are 19xx, 00..10 are 20xx. A missing zone counts as UTC. Raises
// EqmConvertError for a text it cannot read, rather than guess a date.
TqmParsedDate ParseDate(std::string_view text);

TqmLocalDateTime UtcToLocal(TqmDateTime utc);
// A wall-clock time that occurs twice or never (DST change) is resolved as
// the C library's mktime does.
TqmDateTime LocalToUtc(TqmLocalDateTime local);

}  // namespace qm
