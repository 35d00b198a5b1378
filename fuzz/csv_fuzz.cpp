// The CSV reader of device imports on arbitrary bytes, with "," and tab.
// Invariants: nothing crashes; a text that reads yields no empty record
// (blank lines are skipped), and re-quoting every field reads back to the
// same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/csv.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string quoted(const std::vector<std::vector<std::string>>& records, char sep) {
  std::string out;
  for (const auto& rec : records) {
    for (size_t i = 0; i < rec.size(); i++) {
      if (i) out.push_back(sep);
      out.push_back('"');
      for (char c : rec[i]) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (char sep : {',', '\t'}) {
    auto got = vellumar::base::ReadCSV(text, sep);
    if (!got.ok()) continue;
    for (const auto& rec : *got) check(!rec.empty());
    auto again = vellumar::base::ReadCSV(quoted(*got, sep), sep);
    check(again.ok() && *again == *got);
  }
  return 0;
}
