/*
 * Checks time and duration handling through the public functions, mostly by parsing or building a
 * value and comparing its formatted text. The tables name the text under test with SCOPED_TRACE,
 * so a failure shows which row it came from. They cover the limits of the year range, offsets on
 * both sides of UTC, calendar overflow, saturation and the exact wording of duration errors.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace vellumar::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, RoundTripsRFC3339) {
  struct Case {
    const char* text;
    int64_t unixSec;
    int nsec;
    int offset;
  };
  // The seconds are UTC instants, so the offset is already taken off: 12:30:45 at +08:00 is
  // 04:30:45 UTC. Fractions are written without trailing zeros, as Format must give back the very
  // same text.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", -62135596800LL, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799LL, 999999999, 0},
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-02-29T12:30:45.5+08:00", 1709181045LL, 500000000, 8 * 3600},
      {"2024-03-01T00:00:00.000000001-05:30", 1709271000LL, 1, -(5 * 3600 + 1800)},
      {"2000-12-31T23:59:59.12Z", 978307199LL, 120000000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::Parse(c.text);
    // Stops the test here on failure, since the lines below read the parsed value.
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->UnixSeconds(), c.unixSec);
    EXPECT_EQ(t->Nanosecond(), c.nsec);
    EXPECT_EQ(t->Offset(), c.offset);
    EXPECT_EQ(t->Format(), c.text);
  }
}

TEST(TimeTest, FractionWrittenWithoutTrailingZeros) {
  auto t = Time::Parse("2023-05-06T07:08:09.120000Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Format(), "2023-05-06T07:08:09.12Z");
  auto u = Time::Parse("2023-05-06T07:08:09.000Z");
  ASSERT_TRUE(u.ok());
  // A fraction of zeros only leaves no dot behind.
  EXPECT_EQ(u->Format(), "2023-05-06T07:08:09Z");
}

TEST(TimeTest, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Format(), "0001-01-01T00:00:00Z");
  auto p = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p.ok());
  // A parsed year 1 start cannot be told from a time that was never set.
  EXPECT_TRUE(p->IsZero());
  EXPECT_FALSE(Time::Now().IsZero());
}

TEST(TimeTest, OffsetKeptButInstantCompared) {
  auto a = Time::Parse("2024-01-01T08:00:00+08:00");
  auto b = Time::Parse("2024-01-01T00:00:00Z");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->Equal(*b));
  // The operator also compares the offset, so the same instant written in two zones is equal by
  // Equal but not by ==.
  EXPECT_FALSE(*a == *b);
  EXPECT_EQ(a->UTC().Format(), "2024-01-01T00:00:00Z");
}

TEST(TimeTest, RejectsMalformed) {
  // Each text breaks one rule, among them a leap day in a common year, second 60, ten fraction
  // digits, an offset without its colon and years outside 1 to 9999. The five-digit year fails
  // because its fifth character is not a dash.
  const char* bad[] = {
      "",
      "2024-01-01",
      "2024-01-01 00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",
      "2024-01-01T00:00:00",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00.1234567891Z",
      "2024-01-01T00:00:00+0800",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00Zjunk",
      "0000-01-01T00:00:00Z",
      "10000-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto t = Time::Parse(b);
    EXPECT_FALSE(t.ok());
    if (!t.ok()) { EXPECT_NE(t.error().message().find("parsing time"), std::string::npos); }
  }
}

TEST(TimeTest, CalendarArithmeticCarriesOverflow) {
  auto jan31 = Time::Date(2023, 1, 31, 10, 0, 0);
  // 2023 has no 31 February; the three days beyond the 28th carry into March. In the leap year
  // below only two do.
  EXPECT_EQ(jan31.AddDate(0, 1, 0).Format(), "2023-03-03T10:00:00Z");
  EXPECT_EQ(Time::Date(2024, 1, 31, 0, 0, 0).AddDate(0, 1, 0).Format(), "2024-03-02T00:00:00Z");
  EXPECT_EQ(Time::Date(2024, 12, 31, 23, 59, 59).Add(1s).Format(), "2025-01-01T00:00:00Z");
  EXPECT_EQ(Time::Date(2024, 13, 1, 0, 0, 0).Format(), "2025-01-01T00:00:00Z");
  // Day 0 is the day before the first of the month.
  EXPECT_EQ(Time::Date(2024, 3, 0, 0, 0, 0).Format(), "2024-02-29T00:00:00Z");
  auto plus8 = Time::Date(2024, 5, 1, 23, 30, 0, 0, 8 * 3600);
  // The date moves by the local calendar and the offset survives, although 23:30 at +08:00 is
  // 15:30 in UTC.
  EXPECT_EQ(plus8.AddDate(0, 0, 1).Format(), "2024-05-02T23:30:00+08:00");
  EXPECT_EQ(plus8.Add(-24h).Format(), "2024-04-30T23:30:00+08:00");
  EXPECT_EQ(Time::Date(2024, 1, 1, 0, 0, 0).Sub(Time::Date(2023, 12, 31, 0, 0, 0)), Duration(24h));
}

TEST(TimeTest, SubSaturates) {
  auto far = Time::Date(9999, 1, 1, 0, 0, 0);
  Time zero;
  // Nearly ten thousand years lie between the two, while int64 nanoseconds reach about 292, so
  // both directions end at a limit.
  EXPECT_EQ(far.Sub(zero), Duration::max());
  EXPECT_EQ(zero.Sub(far), Duration::min());
}

TEST(TimeTest, CivilFields) {
  // The fields must come back as given, showing that they are read in the time's own offset of one
  // hour and not in UTC.
  auto c = Time::Date(2024, 2, 29, 13, 14, 15, 16, 3600).ToCivil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 2);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 13);
  EXPECT_EQ(c.weekday, 4);  // a Thursday
  // 31 days of January plus 29 of February.
  EXPECT_EQ(c.yearday, 60);
}

TEST(DurationTest, Parses) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // Equal lengths in different spellings, such as "1h30m" and "1.5h", must give the same count.
  // The last compound one is 7200 + 2700 + 10.5 seconds.
  const Case cases[] = {
      {"0", 0},
      {"90s", 90'000'000'000LL},
      {"1h30m", 5'400'000'000'000LL},
      {"1.5h", 5'400'000'000'000LL},
      {"300ms", 300'000'000LL},
      {"-1m", -60'000'000'000LL},
      {"+2s", 2'000'000'000LL},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"2h45m10.5s", 9'910'500'000'000LL},
      {".5s", 500'000'000LL},
      {"7ns", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->count(), c.ns);
  }
}

TEST(DurationTest, RejectsBadTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The messages are compared whole, so rewording one in ParseDuration breaks this test. "h" fails
  // for want of a leading number, ".s" for a dot without digits, and the huge hour count for
  // exceeding int64 nanoseconds.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"h", "time: invalid duration \"h\""},
      {"1h-2m", "time: unknown unit \"h-\" in duration \"1h-2m\""},
      {"99999999999h", "time: invalid duration \"99999999999h\""},
      {".s", "time: invalid duration \".s\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(DurationTest, Formats) {
  EXPECT_EQ(FormatDuration(Duration::zero()), "0s");
  EXPECT_EQ(FormatDuration(90s), "1m30s");
  // The zero seconds stay in the text once a larger unit is present.
  EXPECT_EQ(FormatDuration(5400s), "1h30m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
  // Below a second the unit is chosen by size, so 1500 microseconds come out as milliseconds.
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
  EXPECT_EQ(FormatDuration(Duration(999)), "999ns");
  EXPECT_EQ(FormatDuration(-90s), "-1m30s");
}

}  // namespace
}  // namespace vellumar::base
