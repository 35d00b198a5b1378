// Points in time as records store them: seconds and nanoseconds since the
// Unix epoch plus the zone offset the time was written with. Years 1 to 9999.
// The zero value is 0001-01-01T00:00:00Z, meaning "not set".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace vellumar::base {

// The machine's zone offset (seconds east of UTC) at the Unix second t.
int LocalOffset(int64_t t);

class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();  // current time in UTC
  // Civil time in the given offset (seconds east of UTC). Out-of-range
  // fields carry over (month 13 is January of the next year, day 32 ...).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec = 0,
                   int offsetSeconds = 0);
  static Time Unix(int64_t sec, int64_t nsec = 0);

  // RFC 3339 with up to nine fractional digits (trailing zeros removed), "Z"
  // for UTC or the offset as ±hh:mm.
  std::string Format() const;
  // Parses RFC 3339 ("T" or "t", "Z"/"z" or ±hh:mm, any number of fraction
  // digits up to nine); the offset is kept.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const;
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNano() const;
  int32_t Offset() const { return offset_; }  // seconds east of UTC

  Time UTC() const { Time t = *this; t.offset_ = 0; return t; }
  Time In(int offsetSeconds) const { Time t = *this; t.offset_ = offsetSeconds; return t; }
  Time Add(Duration d) const;
  // Calendar arithmetic in the time's own offset; day overflow carries
  // (Jan 31 + 1 month = Mar 3 or Mar 2).
  Time AddDate(int years, int months, int days) const;
  Duration Sub(Time other) const;

  // Civil fields in the time's own offset.
  struct Civil {
    int year, month, day, hour, minute, second, nanosecond, weekday /*0=Sunday*/, yearday;
  };
  Civil ToCivil() const;

  // Comparison is by instant, not by offset.
  bool Before(Time o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(Time o) const { return o.Before(*this); }
  bool Equal(Time o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // Exact equality: same instant and same offset.
  bool operator==(const Time& o) const = default;

 private:
  // Seconds since 1970-01-01T00:00:00Z; the zero time is year 1.
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  static constexpr int64_t kZeroUnix = -62135596800LL;
};

// Go-style duration texts: "300ms", "1.5h", "2h45m", "-1m"; units ns, us, µs,
// ms, s, m, h. A bare "0" is zero.
Result<Duration> ParseDuration(std::string_view text);
// The Go form: "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace vellumar::base
