/*
 * Turns a timestamp text into a UTC instant by trying fixed layouts in turn. parseRemoteTime trims
 * the text and offers it to parseISO, then to parseMonthName. Both walk a cursor over the text and
 * accept it only when the layout fits to the last character. They set out only on success, so a
 * failed first try leaves nothing behind for the second.
 */
#include "engine/core/remote_time.h"

#include <array>
#include <cctype>

#include "base/strings.h"

namespace vellumar::engine {

namespace {

// A cursor over the text; every reader consumes only on success.
struct cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i == s.size(); }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      i++;
      return true;
    }
    return false;
  }
  // Exactly n digits.
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; k++) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // Neither out nor the position changes until n digits have been read, so a caller may retry
    // with another width from the same place.
    out = v;
    i += n;
    return true;
  }
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool validDate(int y, int m, int d) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  // The month was checked above, so the index stays within the table. February 2024 gives 28 + 1 =
  // 29, February 1900 stays at 28.
  int max = days[m - 1] + (m == 2 && isLeap(y) ? 1 : 0);
  return d <= max;
}

// "2006-01-02", then optionally "T15:04:05[.fff][Z|±hh:mm|±hhmm]".
bool parseISO(std::string_view text, base::Time& out) {
  cursor c{text};
  int y, mo, d;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return false;
  if (!validDate(y, mo, d)) return false;
  if (c.done()) {
    out = base::Time::Date(y, mo, d, 0, 0, 0);
    return true;
  }
  int h, mi, sec;
  if (!c.lit('T') || !c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, sec))
    return false;
  if (h > 23 || mi > 59 || sec > 59) return false;
  int nsec = 0;
  if (c.lit('.')) {
    int n = 0;
    while (!c.done() && std::isdigit(static_cast<unsigned char>(c.s[c.i]))) {
      // Digits past the ninth are counted but not added, which keeps nsec within an int; the count
      // then refuses the text below.
      if (n < 9) nsec = nsec * 10 + (c.s[c.i] - '0');
      n++;
      c.i++;
    }
    if (n == 0 || n > 9) return false;
    // Scales the fraction to nanoseconds: ".5" reads as 5 with n = 1 and is multiplied by ten
    // eight times, giving 500000000.
    for (int k = n; k < 9; k++) nsec *= 10;
  }
  int offset = 0;
  // Z leaves the offset at 0. A time with neither Z nor an offset is refused below rather than
  // taken as UTC.
  if (c.lit('Z')) {
  } else if (!c.done() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    int sign = c.s[c.i] == '-' ? -1 : 1;
    c.i++;
    int oh, om;
    if (!c.digits(2, oh)) return false;
    // The result is ignored on purpose: the colon is optional, so "+05:30" and "+0530" read alike.
    c.lit(':');
    if (!c.digits(2, om) || oh > 23 || om > 59) return false;
    // In seconds east of UTC: "-07:30" gives -(25200 + 1800) = -27000.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return false;
  }
  if (!c.done()) return false;
  out = base::Time::Date(y, mo, d, h, mi, sec, nsec, offset).UTC();
  return true;
}

// "Jan 2, 2006" and "Jan 02, 2006".
bool parseMonthName(std::string_view text, base::Time& out) {
  static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() < 3) return false;
  int mo = 0;
  // Only three letters are compared, but a space must follow them, so "January 2, 2006" is
  // refused.
  for (int k = 0; k < 12; k++)
    if (base::EqualFold(text.substr(0, 3), months[k])) mo = k + 1;
  if (mo == 0) return false;
  cursor c{text, 3};
  int d, y;
  if (!c.lit(' ')) return false;
  // Two digits are tried first; with one digit first, "12," would read as 1 and then fail at the
  // comma.
  if (!c.digits(2, d) && !c.digits(1, d)) return false;
  if (!c.lit(',') || !c.lit(' ') || !c.digits(4, y) || !c.done()) return false;
  if (!validDate(y, mo, d)) return false;
  out = base::Time::Date(y, mo, d, 0, 0, 0);
  return true;
}

}  // namespace

base::Time parseRemoteTime(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  base::Time out;
  if (t.empty()) return out;
  if (parseISO(t, out) || parseMonthName(t, out)) return out;
  return base::Time();
}

}  // namespace vellumar::engine
