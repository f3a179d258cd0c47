/*
 * Reads and writes mail dates and zone offsets, and converts between UTC and local wall-clock time
 * with the C library's local-time functions. ParseDate splits the text into fields, hands the
 * clock part to ParseTime and the zone to TimeZoneToOffset, then subtracts the offset to get UTC.
 * Each reading failure is raised as EqmConvertError, and Number adds the name of the field.
 */
#include "text/qmDateUtils.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "text/qmUtils.h"

namespace qm {

using namespace std::chrono;

namespace {

// Digits only, the whole text; false for anything else.
bool ParseNumber(std::string_view text, int& value) {
  // At most nine digits are taken, so any accepted value fits an int without overflow.
  if (text.empty() || text.size() > 9) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Signs are refused even where from_chars would accept them, leaving digits only.
  return error == std::errc() && end == text.data() + text.size() && text.front() != '-' &&
         text.front() != '+';
}

int Number(std::string_view text, std::string_view what) {
  int value = 0;
  if (!ParseNumber(text, value)) {
    throw EqmConvertError("Invalid " + std::string(what) + " '" + std::string(text) + "'");
  }
  return value;
}

// The C library reads TZ once unless asked again.
// No tzset() here: it looks at the zone file on every call, twice per loaded
// message; localtime_r reads the zone once, and a program that changes TZ
// calls tzset() itself, as POSIX has it.
std::tm LocalTm(TqmDateTime utc) {
  const std::time_t t = system_clock::to_time_t(utc);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) throw EqmConvertError("Date out of range");
  return tm;
}

bool IsNumericZone(std::string_view text) {
  // Only the sign and the length are checked here; the caller checks the digits.
  return text.size() >= 5 && (text[0] == '+' || text[0] == '-');
}

}  // namespace

std::string GetTimeZoneText(TqmDateTime at) {
  // tm_gmtoff is in seconds: -18000 becomes -300 minutes and prints as "-0500".
  const long offset = LocalTm(at).tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[48];
  std::snprintf(text, sizeof text, "%c%02ld%02ld", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return text;
}

minutes TimeZoneToOffset(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kNamedZones[] = {
      {"UT", 0},     {"GMT", 0},    {"Z", 0},      {"EST", -300}, {"EDT", -240}, {"CST", -360},
      {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};
  for (const auto& [name, offset] : kNamedZones) {
    if (SameText(text, name)) return minutes(offset);
  }
  int hours = 0;
  int mins = 0;
  if (!IsNumericZone(text) || !ParseNumber(text.substr(1, 2), hours) ||
      !ParseNumber(text.substr(3, 2), mins) || mins > 59) {
    // A malformed numeric zone yields a zero offset rather than an error.
    return minutes(0);
  }
  // "+0530" gives 5 * 60 + 30 = 330 minutes; "-0130" gives -90.
  const minutes offset(hours * 60 + mins);
  return text[0] == '-' ? -offset : offset;
}

seconds ParseTime(std::string_view text) {
  const size_t am = RTextPos("AM", text);
  const size_t pm = RTextPos("PM", text);
  // The result is npos when neither marker occurs, because min keeps the smaller position. The
  // clock text ends where the marker begins.
  const size_t cut = std::min(am, pm);
  const std::string_view clock = TrimView(text.substr(0, cut));
  const TqmStrings parts = SplitText(clock, ":");
  if (parts.size() < 2 || parts.size() > 3) {
    throw EqmConvertError("Invalid time '" + std::string(text) + "'");
  }
  int h = Number(parts[0], "hour");
  const int m = Number(parts[1], "minute");
  const int s = parts.size() == 3 ? Number(parts[2], "second") : 0;
  if (cut != npos) {
    if (h < 1 || h > 12) throw EqmConvertError("Invalid hour '" + std::string(text) + "'");
    // "2:05 PM" becomes 14:05, "12:30 AM" becomes 00:30, and "12:00 PM" stays at 12.
    if (cut == pm && h < 12) h += 12;
    if (cut == am && h == 12) h = 0;
  }
  if (h > 23 || m > 59 || s > 60) throw EqmConvertError("Invalid time '" + std::string(text) + "'");
  return hours(h) + minutes(m) + seconds(s);
}

TqmParsedDate ParseDate(std::string_view text) {
  std::string_view rest = TrimView(text);
  // The weekday and its comma.
  if (const size_t comma = rest.find(','); comma != npos) rest = TrimView(rest.substr(comma + 1));
  const TqmStrings words = SplitText(rest, " ");
  TqmStrings fields;
  for (const auto& word : words) {
    if (!word.empty()) fields.push_back(word);
  }
  if (fields.size() < 4) throw EqmConvertError("Invalid date '" + std::string(text) + "'");

  const int day = Number(fields[0], "day");
  int month = 0;
  while (month < 12 && !SameText(fields[1], kMonthNames[month])) ++month;
  if (month == 12) throw EqmConvertError("Invalid month '" + fields[1] + "'");
  int yearNumber = Number(fields[2], "year");
  // 26 becomes 1926 and 05 becomes 2005; four-digit years pass unchanged.
  if (yearNumber < 100) yearNumber += yearNumber > 10 ? 1900 : 2000;
  const year_month_day date{year(yearNumber), std::chrono::month(month + 1),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month lacks, such as 31 Apr, or 29 Feb in a common year.
  if (!date.ok()) throw EqmConvertError("Invalid date '" + std::string(text) + "'");

  std::string timeText = fields[3];
  size_t next = 4;
  // A separate AM or PM word is joined to the time, so ParseTime sees "10:00PM".
  if (next < fields.size() && (SameText(fields[next], "AM") || SameText(fields[next], "PM"))) {
    timeText += fields[next++];
  }
  const seconds timeOfDay = ParseTime(timeText);

  minutes offset(0);
  if (next < fields.size()) {
    const std::string& zone = fields[next];
    offset = TimeZoneToOffset(zone);
    if (zone[0] == '+' || zone[0] == '-') {
      int digits = 0;
      // TimeZoneToOffset accepts any length of five or more and returns 0 for bad digits, so here
      // a numeric zone must be exactly five characters with minutes of 59 or less. An unknown zone
      // name still gives 0 silently.
      if (zone.size() != 5 || !ParseNumber(zone.substr(1), digits) || digits % 100 > 59) {
        throw EqmConvertError("Invalid time zone '" + zone + "'");
      }
    }
  }
  // "1 Dec 2026 10:00:00 +0100" gives 09:00:00 UTC with an offset of 60 minutes.
  return {sys_days(date) + timeOfDay - offset, offset};
}

TqmLocalDateTime UtcToLocal(TqmDateTime utc) {
  // The offset used is the one in force at the UTC moment itself.
  return TqmLocalDateTime((utc + seconds(LocalTm(utc).tm_gmtoff)).time_since_epoch());
}

TqmDateTime LocalToUtc(TqmLocalDateTime local) {
  const auto dayPoint = floor<days>(local);
  const year_month_day date{dayPoint};
  const hh_mm_ss<seconds> clock{local - dayPoint};
  std::tm tm{};
  tm.tm_year = static_cast<int>(date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  tm.tm_hour = static_cast<int>(clock.hours().count());
  tm.tm_min = static_cast<int>(clock.minutes().count());
  tm.tm_sec = static_cast<int>(clock.seconds().count());
  // Lets mktime decide whether daylight saving applies.
  tm.tm_isdst = -1;
  tm.tm_wday = -1;  // mktime sets it on success; -1 alone is a valid result
  // Rereads TZ, so a zone changed since the last call is used.
  tzset();
  const std::time_t t = std::mktime(&tm);
  if (tm.tm_wday == -1) {
    throw EqmConvertError("Date out of range");
  }
  return time_point_cast<seconds>(system_clock::from_time_t(t));
}

}  // namespace qm
