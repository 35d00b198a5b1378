// Parser front, writer, indenter and record reader on arbitrary bytes.
// Invariants: nothing crashes; whatever parses writes, and the written text
// parses back to an equal value; from the second writing on the text no
// longer changes (the first may still turn -0 read from "-0" into 0, as the
// parsed tape keeps no sign of an integer zero); the indented form reads as
// the same value; a record that reads writes and reads back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace json = vellumar::json;

namespace {

struct Inner {
  std::string Name;
  std::vector<int64_t> Counts;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Inner::Name),
                      json::Field("counts", &Inner::Counts, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(Inner);
VELLUMAR_JSON_DEFINE(Inner)

struct Outer {
  std::string ID;
  int32_t Small = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  bool Flag = false;
  vellumar::base::Time At;
  std::optional<bool> Maybe;
  std::optional<Inner> Child;
  std::vector<Inner> Children;
  std::map<std::string, std::string> Labels;
  json::Value Extra;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Outer::ID),
                      json::Field("small", &Outer::Small, json::OmitEmpty),
                      json::Field("big", &Outer::Big, json::OmitEmpty),
                      json::Field("ratio", &Outer::Ratio, json::OmitEmpty),
                      json::Field("flag", &Outer::Flag),
                      json::Field("at", &Outer::At),
                      json::Field("maybe", &Outer::Maybe, json::OmitEmpty),
                      json::Field("child", &Outer::Child, json::OmitEmpty),
                      json::Field("children", &Outer::Children, json::OmitEmpty),
                      json::Field("labels", &Outer::Labels, json::OmitEmpty),
                      json::Field("extra", &Outer::Extra, json::OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(Outer);
VELLUMAR_JSON_DEFINE(Outer)

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = json::Parse(text);
  if (v.ok()) {
    auto w1 = json::Write(*v);
    check(w1.ok());
    auto v2 = json::Parse(*w1);
    check(v2.ok());
    check(*v2 == *v);
    auto w2 = json::Write(*v2);
    check(w2.ok());
    auto v4 = json::Parse(*w2);
    check(v4.ok() && *v4 == *v);
    auto w3 = json::Write(*v4);
    check(w3.ok() && *w3 == *w2);

    auto ind = json::Indent(text);
    check(ind.ok());
    auto v3 = json::Parse(*ind);
    check(v3.ok() && *v3 == *v);
  } else {
    check(!json::Indent(text).ok());
  }

  auto rec = json::Unmarshal<Outer>(text);
  if (rec.ok()) {
    auto m1 = json::Marshal(*rec);
    check(m1.ok());
    auto back = json::Unmarshal<Outer>(*m1);
    check(back.ok());
    auto m2 = json::Marshal(*back);
    check(m2.ok());
    auto again = json::Unmarshal<Outer>(*m2);
    check(again.ok());
    auto m3 = json::Marshal(*again);
    check(m3.ok() && *m3 == *m2);
  }
  return 0;
}
