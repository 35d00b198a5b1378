/*
 * Appends compact JSON to a caller's string as values are announced. The commas come from
 * separate(), which every value and key calls before writing; it consults a stack with one flag
 * per open container and a mark left by the last key. Begin and End calls must therefore pair up,
 * and each key must be followed by one value. A non-finite number records an error and writing
 * goes on, so error() has to be read at the end.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/utf8.h"
#include "json/value.h"

namespace vellumar::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that may be copied into a string literal unchanged: printable ASCII
// except the quote, the backslash and the three HTML-sensitive characters.
constexpr auto kSafe = [] {
  // The table starts out all false, which leaves control bytes and everything from 0x80 up to the
  // slower paths in AppendString.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

}  // namespace

// Unchanged bytes are not copied one at a time: the run from start to i is held back and appended
// in one piece when something needs escaping, or at the end. Each escape must therefore flush the
// run first and then move start past the bytes it replaced.
void Writer::AppendString(std::string& out, std::string_view sv) {
  const auto* s = reinterpret_cast<const unsigned char*>(sv.data());
  const size_t n = sv.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      out.append(sv.data() + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: {
          char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(buf, 6);
        }
      }
      start = ++i;
      continue;
    }
    size_t len = detail::utf8Sequence(s, n, i);
    if (len == 0) {
      out.append(sv.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript sources; keep them escaped.
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(sv.data() + start, i - start);
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(sv.data() + start, n - start);
  out.push_back('"');
}

// Returns false for NaN and infinities, before anything has been appended to out.
bool Writer::AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  // 1e20 prints as 100000000000000000000 and 1e21 as 1e+21; 0.000001 stays plain while 1e-7 does
  // not. Zero is excluded because it is below 1e-6 too.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // The shortest digits that read back come from the scientific form; the
  // plain form is then laid out from them, so large values end in zeros
  // (12345678901234567000) rather than in the exact binary expansion.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t len = static_cast<size_t>(res.ptr - buf);
  if (sci) {
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return true;
  }
  std::string_view text(buf, len);
  size_t epos = text.find('e');
  std::string_view mant = text.substr(0, epos);
  int exp = 0;
  // from_chars does not accept a leading plus, so it is stepped over; a minus is kept.
  std::from_chars(text.data() + epos + 1 + (text[epos + 1] == '+'), text.data() + len, exp);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  // The sign has already been written, so negative zero comes out as -0.
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
    return true;
  }
  if (exp >= 0) {
    // The exponent gives the digits before the point: 100 is 1e+02, so three, made of the digit 1
    // and two zeros. For 2.5 it is one of two digits, and the point goes between them.
    size_t intDigits = static_cast<size_t>(exp) + 1;
    if (intDigits >= nd) {
      out.append(digits, nd);
      out.append(intDigits - nd, '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    out.append("0.");
    // 0.00015 is 1.5e-04, so three zeros go between the point and the digits 15.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
  return true;
}

// In [1,2] the 1 only clears the flag and the 2 writes the comma. A value after a key uses up
// afterKey_ instead, since the key already dealt with the comma.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_.push_back(',');
  }
}

void Writer::BeginObject() {
  separate();
  out_.push_back('{');
  // Pushed after separate(), so that the comma is decided by the enclosing container's flag and
  // not the new one's.
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::Key(std::string_view k) {
  separate();
  AppendString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}

// Nothing is added to k, so it has to bring its own quotes, escapes and colon.
void Writer::EncodedKey(std::string_view k) {
  separate();
  out_.append(k);
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  separate();
  AppendString(out_, s);
}

void Writer::Number(double d) {
  separate();
  if (!AppendNumber(out_, d)) {
    // Keep the output well-formed; the recorded error makes the write fail.
    out_.append("null");
    // Only the first failure is kept; later ones do not overwrite it.
    if (!err_) {
      const char* what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      err_ = base::Errorf("json: unsupported value: {}", what);
    }
  }
}

void Writer::Int(int64_t i) {
  separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::Uint(uint64_t i) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::Bool(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::Null() {
  separate();
  out_.append("null");
}

// The text is copied unchecked and counts as a single value for the commas, so it must be one
// complete JSON value.
void Writer::Raw(std::string_view json) {
  separate();
  out_.append(json);
}

void Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: Null(); break;
    case Value::Kind::Bool: Bool(*v.asBool()); break;
    case Value::Kind::Number:
      // Integers bypass the double, which would round them beyond 2^53. One that does not fit
      // int64_t must be held as unsigned, so the asUint64 read has a value.
      if (!v.isInteger()) Number(*v.asNumber());
      else if (auto i = v.asInt64()) Int(*i);
      else Uint(*v.asUint64());
      break;
    case Value::Kind::String: String(*v.asString()); break;
    case Value::Kind::Array:
      BeginArray();
      for (const auto& e : *v.asArray()) Write(e);
      EndArray();
      break;
    case Value::Kind::Object:
      BeginObject();
      for (const auto& [k, e] : *v.asObject()) {
        Key(k);
        Write(e);
      }
      EndObject();
      break;
  }
}

}  // namespace vellumar::json
