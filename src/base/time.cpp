/*
 * Converts between civil dates, Unix instants and text, for points in time and for durations. An
 * instant is held as seconds plus nanoseconds with a separate zone offset, which shifts the civil
 * fields but not the instant. Text goes through Parse into Date, which counts days, subtracts the
 * offset and lets Unix normalise the result; Format goes the other way through ToCivil. Rounding
 * down in floorDiv is what keeps times before 1970 correct on both paths. Durations are plain
 * nanosecond counts with their own parser and formatter.
 */
#include "base/time.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/strings.h"

namespace vellumar::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (any month/day values
// after normalising the month into 1..12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year is counted from 1 March, so a leap day falls at its end and January and February
  // belong to the year before. 2024-02-29 becomes year 2023, day 365 of that year, and the result
  // is 19782.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, over the same March-based years and 400-year eras of 146097 days. Day
// 19782 gives era 5, year 23 of the era, day 365 and so 2024-02-29.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 cannot run into the next year
  // on a leap year's last day: 8765 - 6 = 8759 gives 23, where 8765 / 365 would give 24.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February return to the calendar year they were moved out of.
  y += m <= 2;
}

// Division rounding toward negative infinity. C++ truncates, so -1 / 86400 would be 0 and put the
// last second of 1969 in the day of 1970-01-01; here it is -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be in 1..12, as it indexes the table directly.
int daysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at pos, with no sign or blank. The length is checked before any
// byte is read, and out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Needs v in 0..99; a larger value would produce a character that is no digit.
void put2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

int LocalOffset(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm lt{};
  // An instant the system cannot convert counts as UTC.
  if (!localtime_r(&tt, &lt)) return 0;
#ifdef _WIN32
  // Windows' struct tm has no tm_gmtoff: the local civil time read as UTC,
  // less the instant, is the offset.
  return static_cast<int>(_mkgmtime(&lt) - tt);
#else
  return static_cast<int>(lt.tm_gmtoff);
#endif
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return Unix(floorDiv(ns, 1000000000), ns - floorDiv(ns, 1000000000) * 1000000000);
}

// Brings nsec into 0..999999999 by moving whole seconds into sec: Unix(0, -1) becomes second -1
// with 999999999 ns. Each instant thus has one form, which Equal, Before and IsZero depend on. The
// carry must be added to sec before nsec is reduced.
Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  sec += floorDiv(nsec, 1000000000);
  nsec -= floorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, int offsetSeconds) {
  // Normalise month into 1..12, carrying into the year.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  int64_t y = year + floorDiv(m0, 12);
  // Month 13 gives m0 = 12, hence the next year's January; month 0 gives m0 = -1, hence the
  // previous year's December.
  m0 -= floorDiv(m0, 12) * 12;
  // Days are counted on from the first of the month, so day 0 or day 32 lands in the neighbouring
  // month without a special case.
  int64_t days = daysFromCivil(y, m0 + 1, 1) + (static_cast<int64_t>(day) - 1);
  int64_t total = days * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + sec;
  // The fields are local time, and east of UTC is ahead of it: 08:00 at +08:00 is 00:00 UTC.
  total -= offsetSeconds;
  Time t = Unix(total, nsec);
  t.offset_ = offsetSeconds;
  return t;
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

int64_t Time::UnixNano() const {
  // Outside about 1678..2262 the count does not fit; saturate.
  int64_t ns;
  if (__builtin_mul_overflow(sec_, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, int64_t{nsec_}, &ns)) {
    return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

Time::Civil Time::ToCivil() const {
  // Shifting by the offset first makes the day split below follow local midnight.
  int64_t local = sec_ + offset_;
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  Civil c{};
  int64_t y;
  civilFromDays(days, y, c.month, c.day);
  c.year = static_cast<int>(y);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder is negative for days before 1969-12-28: day -5 gives -1, which becomes 6, a
  // Saturday.
  if (wd < 0) wd += 7;
  c.weekday = static_cast<int>(wd);
  // Counted from 1, so 1 January is day 1.
  c.yearday = static_cast<int>(days - daysFromCivil(y, 1, 1) + 1);
  return c;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // The duration is split so that only a remainder below one second is added to nsec_; the sum
  // stays below two seconds and Unix carries it.
  Time t = Unix(sec_ + floorDiv(ns, 1000000000), nsec_ + (ns - floorDiv(ns, 1000000000) * 1000000000));
  // Unix returns offset 0, so the original one is put back.
  t.offset_ = offset_;
  return t;
}

Time Time::AddDate(int years, int months, int days) const {
  Civil c = ToCivil();
  // The wall-clock fields are kept and Date resolves the overflow: 2023-01-31 plus one month is 31
  // February, thirty days after 1 February, hence 3 March.
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond, offset_);
}

Duration Time::Sub(Time o) const {
  // Saturates at the largest or smallest duration, as times up to ~10000
  // years apart cannot be told in int64 nanoseconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ds = sec_ - o.sec_;  // cannot overflow within years 1..9999
  int64_t ns;
  // The nanosecond difference may be negative, which the signed addition takes care of. On
  // overflow the sign of ds tells which limit was passed.
  if (__builtin_mul_overflow(ds, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(nsec_ - o.nsec_), &ns)) {
    return Duration(ds < 0 ? kMin : kMax);
  }
  return Duration(ns);
}

std::string Time::Format() const {
  Civil c = ToCivil();
  std::string out;
  // Length of the longest usual form: 19 for date and time, 10 for the fraction, 6 for the offset.
  out.reserve(35);
  int y = c.year;
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  out.push_back(static_cast<char>('0' + y / 1000 % 10));
  out.push_back(static_cast<char>('0' + y / 100 % 10));
  put2(out, y % 100);
  out.push_back('-');
  put2(out, c.month);
  out.push_back('-');
  put2(out, c.day);
  out.push_back('T');
  put2(out, c.hour);
  out.push_back(':');
  put2(out, c.minute);
  out.push_back(':');
  put2(out, c.second);
  if (nsec_ != 0) {
    char frac[10];
    int v = nsec_;
    // Filled from the right so that leading zeros stay: 1 ns gives "000000001". Trailing zeros are
    // then cut, and as nsec_ is not 0 at least one digit remains.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(n));
  }
  if (offset_ == 0) {
    out.push_back('Z');
  } else {
    int off = offset_ / 60;  // minutes; seconds of an offset are not written
    // The sign is written before off is made positive, so hours and minutes both come from the
    // magnitude: -19800 s is -330 minutes, written "-05:30".
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    put2(out, off / 60);
    out.push_back(':');
    put2(out, off % 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Errorf("parsing time {}: {}", Quote(s), why);
  };
  int year, month, day, hour, minute, second;
  // The order matters: the size test must come before the fixed positions are indexed. Twenty is
  // the 19 characters of date and time plus at least one for the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad("not an RFC 3339 time");
  }
  if (year < 1) return bad("year out of range");
  if (month < 1 || month > 12) return bad("month out of range");
  // Relies on the month check above, since daysIn indexes by month.
  if (day < 1 || day > daysIn(year, month)) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");
  size_t pos = 19;
  int nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are counted but not added, so a long run cannot overflow v before it
      // is refused.
      if (pos - start < 9) v = v * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t n = pos - start;
    if (n == 0) return bad("missing fractional digits");
    if (n > 9) return bad("more than nine fractional digits");
    // Scales to nanoseconds: ".5" has n = 1 and becomes 500000000.
    for (size_t i = n; i < 9; ++i) v *= 10;
    nsec = static_cast<int>(v);
  }
  if (pos >= s.size()) return bad("missing zone offset");
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // Each part is bounds-checked before it is read, so a text cut off inside the offset is
    // refused.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad("bad zone offset");
    }
    if (oh > 23 || om > 59) return bad("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("bad zone offset");
  }
  if (pos != s.size()) return bad("extra text after the time");
  return Date(year, month, day, hour, minute, second, nsec, offset);
}

// --- durations ---------------------------------------------------------------

Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" also pass without a unit.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  // Accumulate in long double nanoseconds; bounds-check against int64.
  long double total = 0;
  // Each round takes one number with its unit and adds it to the total; units may come in any
  // order and repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    long double v = 0;
    size_t i = 0;
    bool anyDigit = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      anyDigit = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        anyDigit = true;
      }
    }
    if (!anyDigit) return invalid();
    // The unit runs to the next digit or dot, so a sign in the middle becomes part of it: "1h-2m"
    // fails on the unit "h-".
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration {}", Quote(text));
    // Nanoseconds per unit. Microseconds may be spelled with "u", the micro sign or the Greek
    // letter mu, the last two as UTF-8 bytes.
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(text));
    total += v * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // Rounding absorbs the small errors of decimal fractions, which binary floating point cannot
  // hold exactly.
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The smallest int64 has no positive counterpart, so one is added before negating and given back
  // in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, int prec, std::string& out) {
    // Writes v / 10^prec with the fraction's trailing zeros removed.
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    uint64_t whole = v / p, rest = v % p;
    out += std::to_string(whole);
    if (rest) {
      std::string f = std::to_string(rest);
      // Restores the zeros lost in the conversion: 1005 with prec 3 leaves rest 5, padded to "005"
      // for "1.005".
      f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
  };
  std::string out;
  // Below one second a single unit is used, the largest that leaves a nonzero whole part.
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      frac(u, 3, out);
      out += "\xC2\xB5s";
    } else {
      frac(u, 6, out);
      out += "ms";
    }
  } else {
    uint64_t h = u / 3600000000000ULL;
    u -= h * 3600000000000ULL;
    uint64_t m = u / 60000000000ULL;
    u -= m * 60000000000ULL;
    if (h) out += std::to_string(h) + "h";
    // Minutes are written even when 0 once there are hours, and seconds always follow: one hour is
    // "1h0m0s".
    if (h || m) out += std::to_string(m) + "m";
    frac(u, 9, out);
    out += "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace vellumar::base
