/*
 * Tests qmDateUtils. ParseDate must turn date text into a UTC moment plus the offset written in
 * the text, and must raise on malformed text. TimeZoneToOffset maps numeric or named zones to
 * minutes. The conversions between local time and UTC are tested under a fixed TZ, which the
 * LocalZone fixture sets and then restores for the rest of the run.
 */
#include "text/qmDateUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qm {
namespace {

using namespace std::chrono;

// Runs the test in a fixed zone (a POSIX rule, so no zone database is needed).
class LocalZone : public testing::Test {
 protected:
  // saved_ records whether TZ was set at all, so TearDown can unset it instead of setting it
  // empty. tzset makes the C library reread TZ.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // The rule is UTC+1 as CET, and CEST at UTC+2 from the last Sunday of March to the last Sunday
    // of October, ending at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// utc is the moment in UTC and zone is the offset as written, so local time is utc + zone. For
// example, 10:00 at +0100 is 09:00 UTC.
struct DateCase {
  const char* name;
  std::string text;
  sys_seconds utc;
  minutes zone;
};

class ParseDateTest : public testing::TestWithParam<DateCase> {};

TEST_P(ParseDateTest, ReadsMoment) {
  const TqmParsedDate parsed = ParseDate(GetParam().text);
  EXPECT_EQ(parsed.DateTime, GetParam().utc);
  EXPECT_EQ(parsed.ZoneOffset, GetParam().zone);
}

constexpr sys_seconds At(year_month_day date, hours h, minutes m = {}, seconds s = {}) {
  return sys_days(date) + h + m + s;
}

// 22:30:15 at -03:30 is 22:30:15 + 3:30 = 02:00:15 UTC on the next day, which is also the next
// year. Two-digit years map 99 to 1999, 05 to 2005, 10 to 2010 and 11 to 1911. 12:05AM is 00:05
// and 1:05 PM is 13:05.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDateTest,
    testing::Values(
        DateCase{"PositiveZone", "Tue, 1 Dec 2026 10:00:00 +0100", At(2026y / 12 / 1, 9h), 60min},
        DateCase{"NegativeZoneCrossesDay", "Mon, 31 Dec 2029 22:30:15 -0330",
                 At(2030y / 1 / 1, 2h, 0min, 15s), -210min},
        DateCase{"NoWeekdayNoZone", " 5 jan 2020 07:08 ", At(2020y / 1 / 5, 7h, 8min), 0min},
        DateCase{"CommaWithoutBlank", "Sat,2 Feb 2030 00:00:00 GMT", At(2030y / 2 / 2, 0h), 0min},
        DateCase{"NamedZone", "2 Feb 2030 00:00:00 EST", At(2030y / 2 / 2, 5h), -300min},
        DateCase{"ZoneComment", "2 Feb 2030 00:00:00 +0000 (UTC)", At(2030y / 2 / 2, 0h), 0min},
        DateCase{"TwoDigitYear99", "1 Mar 99 12:00:00 +0000", At(1999y / 3 / 1, 12h), 0min},
        DateCase{"TwoDigitYear05", "1 Mar 05 12:00:00 +0000", At(2005y / 3 / 1, 12h), 0min},
        DateCase{"TwoDigitYear11", "1 Mar 11 12:00:00 +0000", At(1911y / 3 / 1, 12h), 0min},
        DateCase{"TwoDigitYear10", "1 Mar 10 12:00:00 +0000", At(2010y / 3 / 1, 12h), 0min},
        DateCase{"AfternoonMarker", "1 Mar 2024 1:05 PM +0000", At(2024y / 3 / 1, 13h, 5min), 0min},
        DateCase{"MidnightMarker", "1 Mar 2024 12:05AM +0000", At(2024y / 3 / 1, 0h, 5min), 0min}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseDateTest, UnreadableTextRaises) {
  // Each text fails one check, among them a missing time, an unknown month, day 32, 29 February in
  // the non-leap year 2025, hour 25, minute 60, bad zone digits, zone minutes of 75 and a leading
  // word that is not a weekday.
  for (const char* text :
       {"", "Tue, 1 Dec 2026", "Tue, 1 Dek 2026 10:00:00 +0100", "32 Dec 2026 10:00:00",
        "29 Feb 2025 10:00:00", "1 Dec 20x6 10:00:00", "1 Dec 2026 25:00:00", "1 Dec 2026 10:60:00",
        "1 Dec 2026 10", "1 Dec 2026 10:00:00 +01x0", "1 Dec 2026 10:00:00 +0175",
        "x 1 Dec 2026 10:00:00"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ParseDate(text), EqmConvertError);
  }
}

// Short offsets, non-numeric offsets and unknown names give 0 instead of raising. CEST gives 0
// while PDT gives -7 hours.
TEST(TimeZoneTest, TextToOffset) {
  EXPECT_EQ(TimeZoneToOffset("+0130"), 90min);
  EXPECT_EQ(TimeZoneToOffset("-0800"), -480min);
  EXPECT_EQ(TimeZoneToOffset("+01"), 0min);
  EXPECT_EQ(TimeZoneToOffset("+ab00"), 0min);
  EXPECT_EQ(TimeZoneToOffset("PDT"), -420min);
  EXPECT_EQ(TimeZoneToOffset("CEST"), 0min);
}

TEST_F(LocalZone, ZoneTextFollowsDaylightTime) {
  // January is standard time (+0100) and July is daylight time (+0200).
  EXPECT_EQ(GetTimeZoneText(At(2026y / 1 / 15, 12h)), "+0100");
  EXPECT_EQ(GetTimeZoneText(At(2026y / 7 / 15, 12h)), "+0200");
}

TEST_F(LocalZone, ParsedDateInLocalTime) {
  const TqmParsedDate parsed = ParseDate("Tue, 1 Dec 2026 10:00:00 +0100");
  EXPECT_EQ(UtcToLocal(parsed.DateTime), local_days(2026y / 12 / 1) + 10h);
}

TEST_F(LocalZone, LocalAndUtcRoundTrip) {
  // In July, 12:34:56 UTC is 14:34:56 local (+2 h). Local 00:59:59 on 1 January 1970 at +1 h is
  // 23:59:59 UTC on the previous day, one second before the epoch.
  const sys_seconds summer = At(2026y / 7 / 15, 12h, 34min, 56s);
  EXPECT_EQ(UtcToLocal(summer), local_days(2026y / 7 / 15) + 14h + 34min + 56s);
  EXPECT_EQ(LocalToUtc(UtcToLocal(summer)), summer);
  EXPECT_EQ(LocalToUtc(local_days(1970y / 1 / 1) + 0h + 59min + 59s), sys_seconds(-1s));
}

}  // namespace
}  // namespace qm
