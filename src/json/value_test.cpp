/*
 * Tests the JSON value type together with the parser, the writer, Indent and the Node reader. Most
 * tests run a table of cases, with SCOPED_TRACE naming the input that failed. Parsing is largely
 * judged by writing the result back and comparing text, so a change in the writer's escapes or
 * number layout can fail the parse tests too. ASSERT guards each result before it is dereferenced.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "json/node.h"

namespace vellumar::json {
namespace {

TEST(ParseTest, RoundTripSortsKeysAndKeepsValues) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x"],"B":2})", R"({"B":2,"a":[true,null,"x"],"b":1})"},
      {" \n\t[ 1 , 2.50 , -0.0 , 1E2 , 1e-7 ]\r\n", "[1,2.5,-0,100,1e-7]"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n")", "\"\xc3\xa9\xf0\x9f\x98\x80/\\u0008\\u000c\\n\""},
      {R"("\u003c&")", R"("\u003c\u0026")"},
      {R"({"a":{"b":{"c":[[],{}]}}})", R"({"a":{"b":{"c":[[],{}]}}})"},
      // A duplicate key: the last one wins.
      {R"({"k":1,"k":2})", R"({"k":2})"},
      // Integers within 64 bits (signed or unsigned) stay exact.
      {"12345678901234567890", "12345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Integers beyond 64 bits read as floats, among them what the writer
      // itself prints for 1e20.
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"[100000000000000000000,-9223372036854775809,18446744073709551615]",
       "[100000000000000000000,-9223372036854776000,18446744073709551615]"},
      {R"({"n":18446744073709551616,"s":"100000000000000000000"})",
       R"({"n":18446744073709552000,"s":"100000000000000000000"})"},
      {"[\"\\ud800\",1.1234567890123456789012345,2E-1234567890123456789012,"
       "100000000000000000000e0,123456789012345678901234]",
       "[\"\xef\xbf\xbd\",1.1234567890123457,0,100000000000000000000,1.2345678901234569e+23]"},
      // Broken text inside strings reads as U+FFFD.
      {"[\"a\xff" "b\"]", "[\"a\xef\xbf\xbd" "b\"]"},
      {"\"\xed\xa0\x80\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\ud800\u0041")", "\"\xef\xbf\xbd" "A\""},
      {R"("\udc00x\ud83d\ude00")", "\"\xef\xbf\xbdx\xf0\x9f\x98\x80\""},
      {R"({"\udbff":1})", "{\"\xef\xbf\xbd\":1}"},
      {"null", "null"},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << v.error().message();
    auto out = Write(*v);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, c.want);
  }
}

TEST(ParseTest, MalformedInputFailsWithJsonError) {
  // The cases are std::string and not const char*, so that the one ending in a NUL byte keeps its
  // length of 4.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "[1 2]",
      "1 2",
      "{} x",
      R"({"a" 1})",
      R"({"a":1,})",
      R"({a:1})",
      "tru",
      "nul",
      "\"abc",
      "\"tab\there\"",
      "'single'",
      "01",
      "1.",
      "-",
      "NaN",
      "Infinity",
      "1e400",
      "[\xff]",
      "[100000000000000000000,]",
      "[01234567890123456789012]",
      "[\"\\ud800\",]",
      R"("\x41")",
      std::string(100000, '['),
      std::string("[1]\0", 4),
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 bytes because one case is 100000 brackets long.
    SCOPED_TRACE(c.substr(0, 40));
    auto v = Parse(c);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message().rfind("json: ", 0), 0u) << v.error().message();
    // The prefix "json: " is six characters, so a longer message proves that some reason follows
    // it.
    EXPECT_GT(v.error().message().size(), 6u);
  }
}

// A syntax error says where it is, so a hand-edited file can be mended.
TEST(ValueTest, SyntaxErrorsNameTheirPlace) {
  // Columns count from 1 and bytes from 0. In {"a":1,} the closing brace is byte 7, hence column
  // 8. In the two-line case the second line starts at byte 2, so the t of tru at byte 9 is column
  // 8.
  struct Case {
    std::string text, where;
  } cases[] = {
      {R"({"a":1,})", " at line 1, column 8 (byte 7)"},
      {R"({"a" 1})", " at line 1, column 6 (byte 5)"},
      {"[1,2", " at line 1, column 5 (byte 4)"},
      {"{\"a\":\"x\ty\"}", " at line 1, column 8 (byte 7)"},  // a raw tab inside a string
      {"{\n  \"a\": tru\n}", " at line 2, column 8 (byte 9)"},
      {"[1] x", " at line 1, column 5 (byte 4)"},
      {"", " at line 1, column 1 (byte 0)"},
      {"[01]", " at line 1, column 3 (byte 2)"},
      {R"({"a":"\x"})", " at line 1, column 7 (byte 6)"},
      // What the reader mends elsewhere does not hide the real fault.
      {"[\"\xff\", 100000000000000000000, \"\\ud800\" 1]", " at line 1, column 39 (byte 38)"},
  };
  // In the last case the stray 1 sits at byte 38 of the original text. An offset taken after the
  // broken byte \xff had grown into the three bytes of U+FFFD would come out larger.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_FALSE(v.ok());
    const std::string msg = v.error().message();
    // Without this check a message shorter than the expected ending would make the subtraction
    // below wrap around, and substr would throw.
    ASSERT_GE(msg.size(), c.where.size());
    EXPECT_EQ(msg.substr(msg.size() - c.where.size()), c.where) << msg;
  }
  // Refused for a reason that is not a place: no place is named.
  auto deep = Parse(std::string(5000, '[') + std::string(5000, ']'));
  // The 5000 brackets balance, so no single byte breaks the grammar; it is the nesting that is
  // refused.
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message().find(" at line "), std::string::npos) << deep.error().message();
}

TEST(ValueTest, AccessorsAndBuilders) {
  Value v;
  EXPECT_TRUE(v.isNull());
  v["name"] = "x";
  // The lookup inserts a null under the new key, and push_back then turns that null into an array.
  v["list"].push_back(1);
  v["list"].push_back("two");
  v["nested"]["deep"] = true;
  EXPECT_TRUE(v.isObject());
  ASSERT_NE(v.find("name"), nullptr);
  EXPECT_EQ(v.find("name")->stringOr(""), "x");
  EXPECT_EQ(v.find("missing"), nullptr);
  // A lookup in a number gives nullptr, the same answer as a missing key.
  EXPECT_EQ(Value(3).find("x"), nullptr);
  EXPECT_EQ(v.find("list")->asArray()->size(), 2u);
  EXPECT_TRUE(v.find("nested")->find("deep")->boolOr(false));
  // The string "x" is not converted, so the fallback 7 comes back.
  EXPECT_EQ(v.find("name")->numberOr(7), 7);
  // Members come out sorted by key and not in the order they were added: list, name, nested.
  EXPECT_EQ(*Write(v), R"({"list":[1,"two"],"name":"x","nested":{"deep":true}})");

  // operator[] and push_back replace a value of another kind.
  Value s("text");
  // The old text is dropped, and the array holds one null element.
  s.push_back(nullptr);
  EXPECT_EQ(*Write(s), "[null]");
  s["k"] = 1.5;
  EXPECT_EQ(*Write(s), R"({"k":1.5})");
}

// Types such as unsigned and short go through the templated constructor, which picks Int or Uint
// by signedness. 1u << 31 is 2147483648, which would come out negative if it were narrowed to a
// 32-bit int.
TEST(ValueTest, EveryIntegerTypeBuildsANumber) {
  unsigned u = 7;
  long long ll = -8;
  unsigned long long ull = 9;
  short sh = -10;
  size_t sz = 11;
  Array a{Value(u), Value(ll), Value(ull), Value(sh), Value(sz), Value(int64_t{-12}), Value(1u << 31)};
  EXPECT_EQ(*Write(Value(a)), "[7,-8,9,-10,11,-12,2147483648]");
  // bool is an integral type as well, so the template has to exclude it for true to stay a Bool.
  EXPECT_TRUE(Value(true).isBool());
}

TEST(ValueTest, EqualityIsDeep) {
  auto a = Parse(R"({"x":[1,{"y":"z"}]})");
  auto b = Parse(R"({ "x" : [ 1.0 , { "y" : "z" } ] })");
  auto c = Parse(R"({"x":[1,{"y":"w"}]})");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // The texts differ in spacing and in 1 against 1.0, yet compare equal because numbers compare by
  // value at every depth.
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
}

// 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992, so a digit lost on the
// way through a double shows up here. In the table, nullopt marks a type that cannot hold the
// number.
TEST(ValueTest, IntegersBeyondDoublePrecisionStayExact) {
  struct Case {
    const char* text;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  } cases[] = {
      {"9007199254740993", 9007199254740993, 9007199254740993u},
      {"-9007199254740993", -9007199254740993, std::nullopt},
      {"9223372036854775807", INT64_MAX, uint64_t{INT64_MAX}},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, uint64_t{1} << 63},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"0", 0, 0u},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_TRUE(v->isNumber() && v->isInteger()) << c.text;
    EXPECT_EQ(v->asInt64(), c.i) << c.text;
    EXPECT_EQ(v->asUint64(), c.u) << c.text;
    EXPECT_EQ(*Write(*v), c.text);
    // The double view stays for callers that read numbers as doubles.
    EXPECT_EQ(*v->asNumber(), std::strtod(c.text, nullptr)) << c.text;
  }
  EXPECT_EQ(*Write(Value(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(*Write(Value(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(*Write(Value(int64_t{9007199254740993})), "9007199254740993");

  // Comparison is by value and exact.
  EXPECT_EQ(Value(5), Value(5.0));
  EXPECT_EQ(Value(uint64_t{5}), Value(int64_t{5}));
  // Both integers have the same nearest double, so this fails if equality ever looks at the double
  // field.
  EXPECT_FALSE(Value(int64_t{9007199254740993}) == Value(int64_t{9007199254740992}));
  // UINT64_MAX also rounds to 2^64 as a double, but the exact values differ by one.
  EXPECT_FALSE(Value(UINT64_MAX) == Value(18446744073709551616.0));
  // The two have identical bits and differ only in representation.
  EXPECT_FALSE(Value(-1) == Value(UINT64_MAX));
  EXPECT_FALSE(Value(5) == Value(5.5));
  EXPECT_EQ(*Parse("[9007199254740993]"), Value(Array{Value(int64_t{9007199254740993})}));

  // Reals answer an integer only when whole and in range.
  EXPECT_EQ(Value(2.0).asInt64(), 2);
  EXPECT_EQ(Value(2.5).asInt64(), std::nullopt);
  // The value is whole but negative, so the unsigned read is refused.
  EXPECT_EQ(Value(-2.0).asUint64(), std::nullopt);
  EXPECT_EQ(Value(1e300).asInt64(), std::nullopt);
  // A whole real answers asInt64 but still counts as a real.
  EXPECT_FALSE(Value(2.0).isInteger());
  EXPECT_EQ(Value("2").asInt64(), std::nullopt);
}

// Reads go through Node directly, without building a Value. A typed read reports success through
// its return value and hands the result back in its argument. Integer reads check sign and range:
// -42 fails getUint, and 18446744073709551615 fails getInt.
TEST(NodeTest, TypedReads) {
  auto doc = Document::Parse(
      R"({"i":-42,"big":18446744073709551615,"f":1.5,"e":1e3,"s":"t\"x","b":true,"n":null,"a":[1,2,3],"o":{}})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  Node root = doc->root();
  EXPECT_EQ(root.kind(), Node::Kind::Object);
  EXPECT_EQ(root.size(), 9u);
  // The nodes are collected by key so that each can be read by name; doc stays in scope for as
  // long as they are used.
  std::map<std::string, Node, std::less<>> m;
  auto it = root.members();
  std::string_view k;
  Node n;
  while (it.next(k, n)) m[std::string(k)] = n;
  ASSERT_EQ(m.size(), 9u);

  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s;
  bool b = false;
  EXPECT_TRUE(m["i"].getInt(i));
  EXPECT_EQ(i, -42);
  EXPECT_FALSE(m["i"].getUint(u));
  EXPECT_FALSE(m["big"].getInt(i));
  EXPECT_TRUE(m["big"].getUint(u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(m["f"].getNumber(d));
  EXPECT_EQ(d, 1.5);
  EXPECT_FALSE(m["f"].getInt(i));
  EXPECT_FALSE(m["e"].getInt(i));  // 1e3 is not an integer literal
  EXPECT_TRUE(m["i"].getNumber(d));
  EXPECT_EQ(d, -42);
  EXPECT_TRUE(m["s"].getString(s));
  // The escape \" has been decoded, so the view holds three characters.
  EXPECT_EQ(s, "t\"x");
  EXPECT_FALSE(m["s"].getNumber(d));
  EXPECT_TRUE(m["b"].getBool(b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(m["n"].isNull());
  EXPECT_EQ(m["n"].kindName(), "null");
  EXPECT_EQ(m["a"].kindName(), "array");
  EXPECT_EQ(m["a"].size(), 3u);
  EXPECT_EQ(m["o"].size(), 0u);
  // For a string, size() is 0 and not its length; here it counts only members or elements.
  EXPECT_EQ(m["s"].size(), 0u);

  std::vector<int64_t> elems;
  auto ei = m["a"].elements();
  Node e;
  while (ei.next(e)) {
    ASSERT_TRUE(e.getInt(i));
    elems.push_back(i);
  }
  EXPECT_EQ(elems, (std::vector<int64_t>{1, 2, 3}));
  // Iterating the wrong kind yields nothing.
  auto none = m["s"].elements();
  EXPECT_FALSE(none.next(e));
  auto none2 = m["a"].members();
  EXPECT_FALSE(none2.next(k, e));

  // A Node never assigned reads as null and fails every typed read.
  Node empty;
  EXPECT_TRUE(empty.isNull());
  EXPECT_FALSE(empty.getBool(b));
  EXPECT_FALSE(empty.getString(s));
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.toValue().isNull());
}

// A Node must stay usable while its Document is moved, first by construction and then by
// assignment.
TEST(NodeTest, DocumentSurvivesMove) {
  auto doc = Document::Parse(R"({"k":["v"]})");
  ASSERT_TRUE(doc.ok());
  Document moved = std::move(*doc);
  Node root = moved.root();
  Document again;
  again = std::move(moved);
  // root was taken from moved, whose content now belongs to again, so a Node must not depend on
  // the address of the Document object it came from.
  EXPECT_EQ(*Write(root.toValue()), R"({"k":["v"]})");
  EXPECT_EQ(*Write(again.root().toValue()), R"({"k":["v"]})");
}

TEST(IndentTest, TwoSpaceOutput) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1", "1"},
      {R"("s")", R"("s")"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {R"({"b":1,"a":[1,2]})", "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {R"({"e":{},"l":[],"n":null})", "{\n  \"e\": {},\n  \"l\": [],\n  \"n\": null\n}"},
      {R"(["a,b:{[", "q\"}"])", "[\n  \"a,b:{[\",\n  \"q\\\"}\"\n]"},
      {"{\n    \"x\" :\t[ {\"y\":true} ]\n}", "{\n  \"x\": [\n    {\n      \"y\": true\n    }\n  ]\n}"},
      {R"({"t":"\u003c\\"})", "{\n  \"t\": \"\\u003c\\\\\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = Indent(c.in);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  // The indent string is repeated once per level, so the 1 at depth two follows two tabs.
  auto tab = Indent(R"({"a":[1]})", "\t");
  ASSERT_TRUE(tab.ok());
  EXPECT_EQ(*tab, "{\n\t\"a\": [\n\t\t1\n\t]\n}");
}

// Indent must refuse bad text and not reformat it, with the same "json: " prefix as Parse.
TEST(IndentTest, RejectsInvalidInput) {
  for (const char* in : {"", "{", R"({"a":})", "[1,]", "{} {}"}) {
    SCOPED_TRACE(in);
    auto out = Indent(in);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message().rfind("json: ", 0), 0u);
  }
}

}  // namespace
}  // namespace vellumar::json
