/*
 * Holds the non-template half of the record codec: error texts, key matching and encoding, and
 * time decoding. The header's decodeRecord falls back to keyEqualFold when no key matches exactly,
 * and passes a failed field's error through fieldError.
 */
#include "json/record.h"

#include <string>

namespace vellumar::json {

namespace {
constexpr std::string_view kPrefix = "json: ";

std::string_view stripPrefix(std::string_view m) {
  // substr clamps to the length, so a text shorter than the prefix compares unequal and stays
  // whole.
  if (m.substr(0, kPrefix.size()) == kPrefix) m.remove_prefix(kPrefix.size());
  return m;
}
}  // namespace

namespace detail {

base::Error typeError(std::string_view got, std::string_view want) {
  return base::Errorf("json: cannot read {} as {}", got, want);
}

// Each record level the failure passes through puts its name and key in
// front: "json: State.accounts: Account.last_used_at: cannot read number as time".
base::Error fieldError(std::string_view record, std::string_view key, const base::Error& inner) {
  return base::Error::Wrap(
      fmt::format("json: {}.{}: {}", record, key, stripPrefix(inner.message())), inner);
}

bool keyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Only A-Z folds ('I' 73 becomes 'i' 105); without the range test '[' would equal '{', also 32
    // apart.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string encodeKey(std::string_view key) {
  std::string out;
  Writer::AppendString(out, key);
  out.push_back(':');
  return out;
}

}  // namespace detail

base::Error Codec<base::Time>::decode(const Node& n, base::Time& out) {
  if (n.isNull()) {
    out = base::Time();
    return {};
  }
  std::string_view s;
  if (!n.getString(s)) return detail::typeError(n.kindName(), "time");
  auto t = base::Time::Parse(s);
  if (!t) return base::Wrapf("json: cannot read time: {}", t.error());
  // Reached only after a successful parse, so a bad text leaves out unchanged.
  out = *t;
  return {};
}

}  // namespace vellumar::json
