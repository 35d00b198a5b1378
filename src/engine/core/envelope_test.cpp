/*
 * Pins down the JSON replies the engine writes, the rules that turn an error into a status, code,
 * reason and field, the decoding of request bodies, and a few static tables. Most tests loop over
 * rows of cases: a writer gets a fresh net::ResponseRecorder for each row, a plain function is
 * called directly, and exact text or parsed members are compared. The reason tests climb from the
 * text lookup alone, through the error writers, to real handlers behind a harness. One test also
 * reads a JSON file from the frontend source tree, so it depends on the folder layout.
 */
#include "engine/core/envelope.h"

#include <gtest/gtest.h>

#include <set>

#include "base/file.h"
#include "engine/core/error_reasons.h"
#include "engine/core/static_tables.h"
#include "engine/engine_testutil.h"
#include "json/value.h"

namespace vellumar::engine {
namespace {

struct CodeCase {
  int status;
  const char* message;
  const char* code;
};

// An empty fixture that only carries the parameter. Each row becomes a test of its own, numbered
// from 0, so one bad row fails alone and the others still run.
class DeriveErrorCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(DeriveErrorCode, WordsBeforeStatus) {
  const auto& c = GetParam();
  EXPECT_EQ(deriveErrorCode(c.status, c.message), c.code) << c.status << " " << c.message;
}

// Rows with a known word come first and show the word beating the status: 500 with "invalid
// password" is BAD_CREDENTIALS, and even 200 with "2FA code missing" is NEEDS_2FA. The team
// wording is weaker: "choose a team first" gives TEAM_REQUIRED at 409 but NOT_FOUND at 404. The
// text "x" holds no known word, so there the status decides alone: 503 is UPSTREAM_ERROR, 599
// falls to INTERNAL_ERROR and 418 to plain ERROR.
INSTANTIATE_TEST_SUITE_P(
    Table, DeriveErrorCode,
    ::testing::Values(CodeCase{400, "需要双重认证", "NEEDS_2FA"}, CodeCase{200, "2FA code missing", "NEEDS_2FA"},
                      CodeCase{401, "Two-Factor needed", "NEEDS_2FA"},
                      CodeCase{502, "Apple: the Program License Agreement changed", "AGREEMENT_REQUIRED"},
                      CodeCase{400, "请同意协议", "AGREEMENT_REQUIRED"},
                      CodeCase{500, "invalid password", "BAD_CREDENTIALS"},
                      CodeCase{400, "Bad Credentials", "BAD_CREDENTIALS"},
                      CodeCase{400, "密码错误", "BAD_CREDENTIALS"},
                      CodeCase{401, "请先登录账号", "SESSION_EXPIRED"},
                      CodeCase{502, "Session Expired", "SESSION_EXPIRED"},
                      CodeCase{409, "choose a team first", "TEAM_REQUIRED"},
                      CodeCase{400, "缺少团队", "TEAM_REQUIRED"},
                      CodeCase{404, "choose a team first", "NOT_FOUND"},
                      CodeCase{400, "bad body", "BAD_REQUEST"}, CodeCase{422, "x", "BAD_REQUEST"},
                      CodeCase{401, "x", "UNAUTHORIZED"}, CodeCase{403, "x", "FORBIDDEN"},
                      CodeCase{404, "x", "NOT_FOUND"}, CodeCase{408, "x", "WAIT_TIMEOUT"},
                      CodeCase{504, "x", "WAIT_TIMEOUT"}, CodeCase{409, "x", "CONFLICT"},
                      CodeCase{429, "x", "RATE_LIMITED"}, CodeCase{501, "x", "UNSUPPORTED"},
                      CodeCase{502, "x", "UPSTREAM_ERROR"}, CodeCase{503, "x", "UPSTREAM_ERROR"},
                      CodeCase{418, "teapot", "ERROR"}, CodeCase{500, "teapot", "INTERNAL_ERROR"},
                      CodeCase{599, "x", "INTERNAL_ERROR"}));

// Uses EXPECT because the ASSERT macros return without a value and so work only in void functions.
// After a parse failure it hands back a default Value instead of dereferencing the failed result,
// and the test is already marked as failed.
json::Value bodyOf(const net::ResponseRecorder& rec) {
  auto v = json::Parse(rec.BodyText());
  EXPECT_TRUE(v.ok()) << rec.BodyText();
  return v.ok() ? *v : json::Value();
}

TEST(Envelope, DataWritesCompactJSONWithLineFeed) {
  net::ResponseRecorder rec;
  // An empty list must be written as [] and not as null, so a client can loop over data without a
  // null check.
  writeData(rec, 200, std::vector<std::string>{});
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.BodyText(), "{\"data\":[]}\n");
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");

  net::ResponseRecorder rec2;
  json::Object o;
  o["b"] = "<&>";
  o["a"] = 1.5;
  writeData(rec2, 201, json::Value(o));
  EXPECT_EQ(rec2.Code(), 201);
  EXPECT_EQ(rec2.BodyText(), "{\"data\":{\"a\":1.5,\"b\":\"\\u003c\\u0026\\u003e\"}}\n");

  net::ResponseRecorder rec3;
  // A null value still gets its data member; the envelope never shrinks to an empty object.
  writeData(rec3, 200, json::Value());
  EXPECT_EQ(rec3.BodyText(), "{\"data\":null}\n");
}

TEST(Envelope, ErrorCodesAndLogs) {
  // A blank code, whether empty or only spaces, is replaced by the one derived from the status:
  // 404 gives NOT_FOUND, 400 gives BAD_REQUEST. A code such as MY_CODE passes through unchanged.
  // Empty logs leave the member out. The text "gone" matches no known refusal, so no reason or
  // field appears in these exact strings; a text that does match would add them.
  struct Case {
    int status;
    const char* code;
    std::vector<std::string> logs;
    const char* want;
  } cases[] = {{404, "", {}, "{\"code\":\"NOT_FOUND\",\"error\":\"gone\",\"message\":\"gone\"}\n"},
               {400, "   ", {}, "{\"code\":\"BAD_REQUEST\",\"error\":\"gone\",\"message\":\"gone\"}\n"},
               {409, "CONFLICT", {"a", "b", "c"},
                "{\"code\":\"CONFLICT\",\"error\":\"gone\",\"logs\":[\"a\",\"b\",\"c\"],\"message\":\"gone\"}\n"},
               {500, "MY_CODE", {}, "{\"code\":\"MY_CODE\",\"error\":\"gone\",\"message\":\"gone\"}\n"}};
  for (const auto& c : cases) {
    net::ResponseRecorder rec;
    writeErrCodeWithLogs(rec, c.status, c.code, "gone", c.logs);
    EXPECT_EQ(rec.Code(), c.status);
    EXPECT_EQ(rec.BodyText(), c.want);
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Envelope, RepliesLeaveOutTheDataFolderWhicheverSeparatorFollowsIt) {
  // The separator after the folder goes with it, so what remains is a path relative to the data
  // folder and not one that starts with a slash.
  EXPECT_EQ(withoutFolder("write /data/v/state.json.tmp: disk full", "/data/v"), "write state.json.tmp: disk full");
  EXPECT_EQ(withoutFolder("open C:\\Users\\a\\.vellumar\\files\\f_1.ipa: denied", "C:\\Users\\a\\.vellumar"),
            "open files\\f_1.ipa: denied");
  // A Windows folder may be followed by a forward slash. That slash is dropped too, while the
  // separators further along the path stay as they were.
  EXPECT_EQ(withoutFolder("open C:\\v/files/f_1.ipa: denied", "C:\\v"), "open files/f_1.ipa: denied");
  // Here the folder is the whole path and no separator follows. The space before it goes as well,
  // or the reply would read "mkdir : denied".
  EXPECT_EQ(withoutFolder("mkdir C:\\v: denied", "C:\\v"), "mkdir: denied");
  // An empty folder needs a rule of its own, because a search for an empty string succeeds at
  // position 0 of every text.
  EXPECT_EQ(withoutFolder("as it is", ""), "as it is");
}

TEST(Envelope, AppleErrorsMapSentinelsToStatuses) {
  const base::Error upstream = base::Error::New("HTTP 500 from Apple");
  // A sentinel error keeps its own status and its text gets no prefix, even when it arrives
  // wrapped as in the first row. An error that is no sentinel becomes 502 with the prefix in
  // front. The code is still drawn from the words, so the agreement row stays at 502 but carries
  // AGREEMENT_REQUIRED rather than UPSTREAM_ERROR.
  struct Case {
    base::Error err;
    int status;
    std::string message;
    const char* code;
  } cases[] = {
      // Its text names the accounts-and-teams page, so the word rule gives TEAM_REQUIRED.
      {base::Wrapf("get client: {}", errNoASCKey), 400, "get client: " + errNoASCKey.message(), "TEAM_REQUIRED"},
      {errNotLoggedIn, 401, errNotLoggedIn.message(), "SESSION_EXPIRED"},
      {errFreeUnsupported, 403, errFreeUnsupported.message(), "FORBIDDEN"},
      {errNoPortalSession, 400, errNoPortalSession.message(), "BAD_REQUEST"},
      {errFreeNotSignedIn, 400, errFreeNotSignedIn.message(), "BAD_REQUEST"},
      {upstream, 502, "Apple 证书列表同步失败：HTTP 500 from Apple", "UPSTREAM_ERROR"},
      {base::Error::New("you must accept the agreement"), 502, "Apple 证书列表同步失败：you must accept the agreement",
       "AGREEMENT_REQUIRED"},
  };
  for (const auto& c : cases) {
    net::ResponseRecorder rec;
    writeAppleErrWithLogs(rec, "Apple 证书列表同步失败：", c.err, {"l1"});
    EXPECT_EQ(rec.Code(), c.status) << c.message;
    auto v = bodyOf(rec);
    EXPECT_EQ(v["message"].stringOr(""), c.message);
    EXPECT_EQ(v["error"].stringOr(""), c.message);
    EXPECT_EQ(v["code"].stringOr(""), c.code);
    ASSERT_NE(v.find("logs"), nullptr);
  }
  // A default Error means that nothing failed, so the writer must leave the reply untouched. The
  // status of 0 shows that not even a header was sent.
  net::ResponseRecorder none;
  writeAppleErrWithLogs(none, "p", base::Error(), {});
  EXPECT_EQ(none.Status(), 0);
  net::ResponseRecorder plain;
  writeAppleErrWithLogs(plain, "", upstream, {});
  EXPECT_EQ(bodyOf(plain)["message"].stringOr(""), "HTTP 500 from Apple");
  EXPECT_EQ(bodyOf(plain).find("logs"), nullptr);
}

// The refusal texts as the engine's own helpers and sentinels write them,
// and texts no form can act on, which carry no reason.
TEST(ErrorReasons, KnownRefusalsCarryTheirReasonAndField) {
  // The field is set only when the text clearly names one member. "locale and name are required"
  // splits at the first space into "locale" and " and name", both halves pass, and locale is
  // taken. "name, bundle_id and sku" fails because the first word is "name," with its comma, and
  // "title or body" fails because " or " is not " and ". "file name" holds a space, so it is no
  // member name. The bare "version" lacks the " already exists" ending that its table entry
  // demands.
  struct Case {
    std::string message;
    const char* reason;
    const char* field;
  } cases[] = {
      {textTooLong("name", std::string(300, 'x')), "text_too_long", "name"},
      {textTooLong("name", std::string(70, 'x'), 64) + " (it is the common name)", "text_too_long", "name"},
      {textTooLong("file name", std::string(300, 'x')), "text_too_long", ""},
      {"locale is required", "required", "locale"},
      {"locale and name are required", "required", "locale"},
      {"name, bundle_id and sku are required", "required", ""},
      {"title or body is required", "required", ""},
      {"version 1.2.0 already exists", "version_taken", "version_string"},
      {"sku already exists: DEMO001", "sku_taken", "sku"},
      {"decode p12: pkcs12: decryption password incorrect", "p12_password_incorrect", "password"},
      {"invalid p12 password: decode p12: pkcs12: decryption password incorrect", "p12_password_incorrect", "password"},
      {"未在 USA 地区找到匹配价格 3.33 的 App Store 价格等级", "no_matching_price", "price_point"},
      {"get client: " + errNoASCKey.message(), "no_api_key", ""},
      {"未配置翻译服务：请设置 VELLUMAR_TRANSLATE_URL / VELLUMAR_TRANSLATE_KEY", "translation_unconfigured", ""},
      {errNotLoggedIn.message(), "not_signed_in", ""},
      {errFreeUnsupported.message(), "free_team_unsupported", ""},
      {errNoPortalSession.message(), "no_portal_session", ""},
      {errFreeNotSignedIn.message(), "free_team_not_signed_in", ""},
      {errAppleCredentialCheck.message(), "credential_check_failed", ""},
      {"app not found", "", ""},
      {"version", "", ""},
      {"Apple 证书列表同步失败：asc GET /v1/certificates HTTP 500: {\"errors\":[]}", "", ""},
      {"", "", ""},
  };
  // allErrorReasons returns a reference to one static vector, so begin and end from two separate
  // calls belong together. If it returned a copy, they would point into two different vectors.
  std::set<std::string_view> known(allErrorReasons().begin(), allErrorReasons().end());
  for (const auto& c : cases) {
    auto got = reasonOf(c.message);
    EXPECT_EQ(got.reason, c.reason) << c.message;
    EXPECT_EQ(got.field, c.field) << c.message;
    // Rows without a reason are skipped, since the empty string is not in the list. For the others
    // this catches a reason the lookup can give but the list leaves out.
    if (*c.reason) EXPECT_TRUE(known.count(got.reason)) << got.reason;
  }
}

TEST(ErrorReasons, TheEnvelopeCarriesThemBesideTheMessage) {
  net::ResponseRecorder rec;
  writeErr(rec, 400, "invalid UDID");
  EXPECT_EQ(rec.BodyText(),
            "{\"code\":\"BAD_REQUEST\",\"error\":\"invalid UDID\",\"field\":\"udid\",\"message\":\"invalid "
            "UDID\",\"reason\":\"invalid_udid\"}\n");

  // A reason without a field names none; one the handler names wins over
  // the table.
  net::ResponseRecorder bare;
  writeErr(bare, 401, errNotLoggedIn.message());
  EXPECT_EQ(bodyOf(bare)["reason"].stringOr(""), "not_signed_in");
  // find tells a missing member from an empty one; stringOr("") would read the same for both.
  EXPECT_EQ(bodyOf(bare).find("field"), nullptr);
  net::ResponseRecorder named;
  // By its text alone "locale is required" would give the field locale. Getting from_version_id
  // back shows that the handler's choice was kept, while the code is still derived from status
  // 400.
  writeErrReason(named, 400, reasons::kRequired, "from_version_id", "locale is required");
  auto v = bodyOf(named);
  EXPECT_EQ(v["code"].stringOr(""), "BAD_REQUEST");
  EXPECT_EQ(v["reason"].stringOr(""), "required");
  EXPECT_EQ(v["field"].stringOr(""), "from_version_id");
  EXPECT_EQ(v["message"].stringOr(""), "locale is required");
}

// Refusals of real handlers, as a form in the console meets them: a handler
// that rewords its text must keep its reason.
TEST(ErrorReasons, HandlersRefuseWithTheirReasons) {
  store::State st;
  // The one stored app serves two kinds of row. The sku row sends "taken1" against the stored
  // TAKEN1, so the clash must be found without regard to case. The app_1 paths need an app that
  // exists, while app_9 does not and yields a 404 with no reason.
  st.Apps.push_back({});
  st.Apps.back().ID = "app_1";
  st.Apps.back().SKU = "TAKEN1";
  // Declared before the harness, which is given its store, so that it is destroyed after the
  // harness.
  testing::TestStore ts(st);
  testing::Harness h({.store = ts.get(), .demo = true});
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* reason;
    const char* field;
  } cases[] = {
      {"POST", "/api/account/bundles", R"({"identifier":"not a bundle"})", 400, "invalid_bundle_id", "identifier"},
      {"POST", "/api/account/bundles", R"({"identifier":"com.example.ok","name":")" + std::string(300, 'n') + "\"}",
       400, "text_too_long", "name"},
      {"POST", "/api/account/devices", R"({"name":"Phone","udid":"zz"})", 400, "invalid_udid", "udid"},
      {"POST", "/api/account/apps", R"({"name":"A","bundle_id":"com.example.a","sku":"taken1"})", 409, "sku_taken",
       "sku"},
      {"POST", "/api/account/apps/app_1/beta-groups", R"({"name":"Beta","type":"PUBLIC"})", 400, "invalid_group_type",
       "type"},
      {"POST", "/api/account/apps/app_1/custom-pages", R"({"name":"  "})", 400, "required", "name"},
      {"PUT", "/api/settings/network/proxy", R"({"proxy":"not a url"})", 400, "invalid_proxy_url", "proxy"},
      {"GET", "/api/account/apps/app_9", "", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto rep = c.body.empty() ? h.call(c.method, c.path) : h.send(c.method, c.path, c.body);
    EXPECT_EQ(rep.status, c.status) << c.path << " " << rep.body;
    auto v = rep.json();
    EXPECT_EQ(v["reason"].stringOr(""), c.reason) << c.path << " " << rep.body;
    EXPECT_EQ(v["field"].stringOr(""), c.field) << c.path << " " << rep.body;
  }
}

// The console words every reason in both languages; its list of them is
// this one, so a reason added here without its words fails there.
TEST(ErrorReasons, TheConsoleKnowsEveryReason) {
  // Climbs three folders up from the engine's test data, so moving either tree breaks the path.
  // The assertion below then prints the path it tried.
  std::string path = std::string(VELLUMAR_ENGINE_TESTDATA) + "/../../../frontend/src/lib/error-reasons.json";
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok()) << path;
  auto v = json::Parse(*text);
  ASSERT_TRUE(v.ok());
  std::vector<std::string> listed;
  // A missing or mistyped "reasons" member leaves the list empty, and the comparison then fails,
  // because the engine's list is never empty.
  if (const json::Value* r = v->find("reasons"); r && r->isArray())
    for (const auto& x : *r->asArray()) listed.push_back(x.stringOr(""));
  std::vector<std::string> want(allErrorReasons().begin(), allErrorReasons().end());
  // Order counts as well as content: allErrorReasons sorts its list and holds each reason once, so
  // the JSON file must be sorted the same way and free of repeats.
  EXPECT_EQ(listed, want);
}

TEST(Envelope, AuthErrors) {
  net::ResponseRecorder a, b;
  // The sentinel is wrapped, so the writer has to look through the chain of causes and not compare
  // only the outermost error.
  writeAuthErr(a, base::Wrapf("check: {}", errAppleCredentialCheck));
  EXPECT_EQ(a.Code(), 401);
  // A refused key or password is named as such: not a session to renew.
  EXPECT_EQ(bodyOf(a)["code"].stringOr(""), "BAD_CREDENTIALS");
  // An error that is not the credential sentinel is treated as bad input, with 400 instead of 401.
  writeAuthErr(b, base::Error::New("key file is not PEM"));
  EXPECT_EQ(b.Code(), 400);
  EXPECT_EQ(bodyOf(b)["code"].stringOr(""), "BAD_REQUEST");
}

struct Target {
  std::string name;
  int64_t count = 0;
  // Ties each JSON name to its member. Names in the body that are not listed here, such as "extra"
  // in the rows below, are passed over without an error.
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Target::name), json::Field("count", &Target::count)};
  }
};
VELLUMAR_JSON_DECLARE(Target);
// Target lives in an unnamed namespace, where the compiler can warn about a function that nothing
// calls. The attribute keeps that warning quiet.
[[maybe_unused]] VELLUMAR_JSON_DEFINE(Target);

// Takes the body by value and moves it on, so the caller with the huge body can hand it over
// without a copy.
net::Request requestWith(std::string body) {
  auto r = net::Request::Make("POST", "/x");
  EXPECT_TRUE(r.ok());
  r->body = net::StringBody(std::move(body));
  return std::move(r).value();
}

TEST(DecodeJSON, ReadsTheFirstValueOnly) {
  // Whatever follows the first value is ignored, be it garbage or a second object. Names match
  // without regard to case, so NAME fills name. The "}" inside a string in the first row must not
  // be taken for the end of the object. An input that stops early, or holds only white space,
  // reports EOF; the two rows of the wrong type leave errorPart empty, so only the failure itself
  // is checked.
  struct Case {
    const char* body;
    bool ok;
    const char* name;
    const char* errorPart;
  } cases[] = {{"{\"name\":\"a\",\"count\":3,\"extra\":[1,{\"x\":\"}\"}]}", true, "a", ""},
               {"  {\"NAME\":\"folded\"} trailing garbage {", true, "folded", ""},
               {"{\"name\":\"b\"}{\"name\":\"c\"}", true, "b", ""},
               {"", false, "", "EOF"},
               {"   \n", false, "", "EOF"},
               {"{\"name\":\"a\"", false, "", "EOF"},
               {"{\"name\":5}", false, "", ""},
               {"[1,2]", false, "", ""}};
  for (const auto& c : cases) {
    auto r = requestWith(c.body);
    Target t;
    auto err = decodeJSON(r, t);
    EXPECT_EQ(!err, c.ok) << c.body << ": " << err.message();
    // The target is compared only after success, so these rows promise nothing about what it holds
    // after a failed decode.
    if (c.ok) {
      EXPECT_EQ(t.name, c.name);
    }
    if (!c.ok && *c.errorPart) {
      EXPECT_NE(err.message().find(c.errorPart), std::string::npos) << err.message();
    }
  }
}

// Text that is not UTF-8 is refused, naming its first bad byte, and never
// read with characters replaced: what would be stored is what was sent.
TEST(DecodeJSON, RefusesTextThatIsNotUTF8) {
  struct Case {
    std::string body;
    std::string refusal;  // part of the error; empty when the body is read
  };
  // Positions count bytes from 1: {"name":" takes nine, "CI " three more, so 0xFF is byte 13. For
  // the cut character the byte named is its lead byte, number 10, not the quote where the sequence
  // breaks off. When adding rows, mind that \x in a C++ literal swallows every hex digit after it,
  // so a letter from a to f cannot directly follow such a byte.
  const std::vector<Case> cases = {
      {"{\"name\":\"CI \xe2\x80\x94 Shop\"}", ""},  // an em dash, three bytes
      {"{\"name\":\"\xef\xbf\xbd\"}", ""},            // a real U+FFFD is text like any
      {"{\"name\":\"CI \xff\xfe Shop\"}", "第 13 字节 0xFF"},
      {"{\"name\":\"\xc3\"}", "第 10 字节 0xC3"},       // cut in the middle of a character
      {"{\"name\":\"\xed\xa0\x80\"}", "0xED"},        // a surrogate's bytes
      {"\"\xc0\xaf\"", "第 2 字节 0xC0"},                 // an overlong form, a bare string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = requestWith(c.body);
    auto text = readFirstJSONValue(r);
    if (c.refusal.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().message();
      // The text comes back byte for byte, with its escapes and characters as they were sent.
      EXPECT_EQ(*text, c.body);
      continue;
    }
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().message().find("请求正文 不是 UTF-8 文本"), std::string::npos) << text.error().message();
    EXPECT_NE(text.error().message().find(c.refusal), std::string::npos) << text.error().message();
    // Decoding gets a request of its own, since readFirstJSONValue has already read from the first
    // one.
    auto again = requestWith(c.body);
    Target t;
    EXPECT_TRUE(decodeJSON(again, t));
    // The refusal comes before anything is stored, so the target keeps its default.
    EXPECT_EQ(t.name, "");
  }
}

TEST(DecodeJSON, RefusesABodyOneBytePast32MiB) {
  for (int64_t extra : {0, 1}) {
    // One JSON string value that fills the body exactly.
    std::string body = "{\"name\":\"";
    // The opening part is 9 bytes and the closing quote and brace are 2, so the filler is
    // kMaxJSONBody + extra - 11 characters long. The size is read before the append changes it.
    body.append(static_cast<size_t>(kMaxJSONBody + extra - static_cast<int64_t>(body.size()) - 2), 'x');
    body += "\"}";
    // Guards the sum above: a slip of one byte would test the wrong side of the limit.
    ASSERT_EQ(static_cast<int64_t>(body.size()), kMaxJSONBody + extra);
    auto r = requestWith(std::move(body));
    Target t;
    auto err = decodeJSON(r, t);
    if (extra == 0) {
      // The limit is inclusive: a body of exactly kMaxJSONBody bytes is still read.
      EXPECT_FALSE(err) << err.message();
    } else {
      // Both the identity of the error and its exact text are pinned, so code that branches on
      // either keeps working.
      EXPECT_TRUE(base::Is(err, net::ErrBodyTooLarge)) << err.message();
      EXPECT_EQ(err.message(), "http: request body too large");
    }
  }
}

TEST(StaticTables, RowsAndPatterns) {
  // Sizes are checked with ASSERT before any indexing, because reading past the end would be
  // undefined behaviour and not a clean test failure.
  ASSERT_EQ(screenshotTargets.size(), 8u);
  EXPECT_EQ(screenshotTargets[0].Title, "iPhone 6.7\"/6.9\"");
  EXPECT_EQ(screenshotTargets[3].Key, "IPAD_PRO_3GEN_129");
  ASSERT_EQ(screenshotDisplaySpecRows.size(), 12u);
  EXPECT_EQ(screenshotDisplaySpecs.size(), 12u);
  // The shared size is offered once, by the first row.
  int offered = 0;
  for (const auto& t : screenshotTargets)
    if (t.Width == 2048 && t.Height == 2732) offered++;
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(screenshotDisplaySpecs.at("IPAD_PRO_12_9").Dimensions[0].W, 2048);
  EXPECT_FALSE(screenshotDisplaySpecs.at("DESKTOP").AllowRotated);
  EXPECT_EQ(screenshotDisplaySpecs.at("WATCH_ULTRA").Dimensions.size(), 6u);
  ASSERT_EQ(agreementLinks.size(), 4u);
  EXPECT_EQ(agreementLinks[2].URL, "https://developer.apple.com/support/terms/");
  ASSERT_EQ(territoryList.size(), 73u);
  EXPECT_EQ(territoryList[0].Code, "ALL");
  EXPECT_EQ(territoryList[0].Name, "All territories");
  EXPECT_EQ(territoryList[1].Code, "USA");
  EXPECT_EQ(territoryList[72].Code, "UZB");
  EXPECT_EQ(territoryAliases.size(), 73u);
  EXPECT_EQ(territoryAliases.at("UK"), "GBR");
  EXPECT_EQ(territoryAliases.at("GB"), "GBR");
  // Alias keys are upper case and the lookup is exact, so a caller has to fold its input to upper
  // case first.
  EXPECT_EQ(territoryAliases.count("uk"), 0u);

  // Each row refers to the table's own pattern instead of copying it. The misses sit close to the
  // hits: nine characters instead of ten for a team ID, a bundle ID with no dot, one digit after
  // the colon in "0:5", three digits before it in "100:05", and an artwork name without the "bb".
  struct Case {
    const pattern& p;
    const char* text;
    bool match;
  } cases[] = {{teamIDPattern, "ABCDE12345", true},
               {teamIDPattern, "abcde12345", false},
               {teamIDPattern, "ABCDE1234", false},
               {bundleIDPattern, "a", false},
               {bundleIDPattern, ".com.x", false},
               {bundleIDPattern, "com.x-", false},
               {bundleIDPattern, "com.example.my-app", true},
               {previewTimeCodePattern, "0:05", true},
               {previewTimeCodePattern, "00:00:05", true},
               {previewTimeCodePattern, "1:02:03:04", true},
               {previewTimeCodePattern, "5", false},
               {previewTimeCodePattern, "100:05", false},
               {previewTimeCodePattern, "0:5", false},
               {artworkSizePattern, "https://x/img/512x512bb.jpg", true},
               {artworkSizePattern, "https://x/img/512x512.jpg", false}};
  for (const auto& c : cases) EXPECT_EQ(c.p.Match(c.text), c.match) << c.p.Expr() << " " << c.text;
}

}  // namespace
}  // namespace vellumar::engine
