/*
 * Checks the JSON writer at three levels: the static append functions for strings and numbers, a
 * Writer driven call by call, and the free Write function over a Value tree. The first two tests
 * run tables of input and expected text. The others build a small document and compare the whole
 * output, so a misplaced comma or wrong escape shows up as a text difference. Each Writer appends
 * to a string owned by the test and keeps its failure in error().
 */
#include "json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/value.h"

namespace vellumar::json {
namespace {

std::string literal(std::string_view s) {
  std::string out;
  Writer::AppendString(out, s);
  return out;
}

TEST(WriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The embedded NUL needs the explicit length 8 (3 + 1 + 4 bytes), or the string would end at
  // "nul". The U+2028 case is split into adjacent literals because a hex escape takes in every hex
  // digit after it: \xa8 followed directly by b would be read as one number.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      // Backspace and form feed have no short form here.
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87", "\"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is kept as it is
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", R"("a\u2028b\u2029c")"},
      // Invalid UTF-8: every offending byte becomes one U+FFFD.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},        // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"ok\xc3", R"("ok\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(literal(c.in), c.want);
  }
}

TEST(WriterTest, NumbersInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  // 9007199254740993 is 2^53 + 1, which no double holds; it rounds to the even neighbour ending in
  // 2. In 12345678901234567890 the first 17 digits identify the double, so zeros fill the rest.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {4, "4"},
      {-17, "-17"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345678901234567890.0, "12345678901234567000"},
      {1e-6, "0.000001"},
      {-123.456, "-123.456"},
      {100, "100"},
      {0.5, "0.5"},
      {2.5, "2.5"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.2345e25, "1.2345e+25"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(Writer::AppendNumber(out, c.in));
    // Only this text comparison tells -0 from 0, as the two compare equal as doubles.
    EXPECT_EQ(out, c.want);
    // The text reads back as the same double.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.in);
  }
}

TEST(WriterTest, NonFiniteNumbersFailTheWrite) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string scratch;
    EXPECT_FALSE(Writer::AppendNumber(scratch, d));
    std::string out;
    Writer w(out);
    w.BeginArray();
    w.Number(1);
    // Writing goes on after the first failure, so later calls must be harmless and must not clear
    // the error.
    w.Number(d);
    w.Number(std::nan(""));
    w.EndArray();
    ASSERT_TRUE(w.error());
    // rfind with start 0 can match only at the beginning, so a result of 0 means the message has
    // this prefix.
    EXPECT_EQ(w.error().message().rfind("json: unsupported value: ", 0), 0u) << w.error().message();
    Object o;
    o["x"] = Value(d);
    EXPECT_FALSE(Write(Value(o)).ok());
  }
  std::string out;
  Writer w(out);
  w.Number(1);
  EXPECT_FALSE(w.error());
}

TEST(WriterTest, SeparatorsAndNesting) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  // Raw text counts as one element: it gets a comma before it, but its quotes are not escaped.
  w.Raw(R"({"pre":true})");
  w.EndArray();
  w.Key("b<");
  w.Bool(false);
  w.Key("c");
  w.String("x");
  w.Key("i");
  // Both integer limits must come out digit for digit, which a detour through double would round.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("u");
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.EndObject();
  EXPECT_EQ(out,
            R"({"a":[1,{},[],null,{"pre":true}],"b\u003c":false,"c":"x",)"
            R"("i":-9223372036854775808,"u":18446744073709551615})");
  EXPECT_FALSE(w.error());
}

TEST(WriterTest, AppendsToExistingText) {
  std::string out = "prefix:";
  Writer w(out);
  // The first element is known from the writer's own state, not from the text in out, so no comma
  // follows the prefix.
  w.BeginArray();
  w.String("a");
  w.String("b");
  w.EndArray();
  EXPECT_EQ(out, R"(prefix:["a","b"])");
}

TEST(WriterTest, ValueObjectsInByteOrderOfKeys) {
  Object o;
  o["b"] = 1;
  o["B"] = 2;
  o["a"] = Array{true, nullptr, "x"};
  o["\xc3\xa9"] = "e-acute";
  o["_"] = Object{};
  o["Z"] = Array{};
  // Bytes must compare as unsigned: B (42), Z (5a), _ (5f), a (61), b (62), then c3. As signed
  // chars, c3 would be negative and come first.
  auto text = Write(Value(o));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"B\":2,\"Z\":[],\"_\":{},\"a\":[true,null,\"x\"],\"b\":1,\"\xc3\xa9\":\"e-acute\"}");
}

}  // namespace
}  // namespace vellumar::json
