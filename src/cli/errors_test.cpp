/*
 * Pins down how failures map to exit codes, names, advice and printed text, largely with tables of
 * cases run through one loop. Errors are built with the program's own makers, then read back
 * through classifyRemote, ExitCode and BuildErrorEnvelope. Tests that print catch both streams in
 * a CaptureIO and share the global opts, so they set it to defaults first, and those that turn on
 * JSON put it back at the end. terminalSafe and the cmdExitCodes command are covered as well.
 */
#include "cli/errors.h"

#include <gtest/gtest.h>

#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {
namespace {

TEST(Errors, ExitCodeForAPIErrorTable) {
  struct Case {
    int status;
    const char* code;
    const char* msg;
    int want;
  };
  // Apple's fields keep their defaults here, so the engine's code, the message words and the
  // status decide, in that order. UNAUTHORIZED with 400 exits 12 and not 2, because the code comes
  // first; "team is required" exits 15 with 400 but 1 with 500.
  std::vector<Case> cases = {
      {404, "NOT_FOUND", "no such cert", 3},
      {500, " Conflict ", "", 4},
      {400, "validation_error", "", 2},
      {502, "", "", 9},
      {400, "ERROR", "team is required", 15},
      {409, "", "选择团队", 15},
      {500, "ERROR", "team is required", 1},
      // "team" with another status skips the password rule and falls to the status.
      {401, "", "team: invalid password", 12},
      {200, "", "Two-Factor needed", 10},
      {500, "", "需要双重认证", 10},
      {403, "", "accept the agreement", 7},
      {418, "", "bad credentials given", 11},
      {422, "", "", 2},
      {408, "", "", 14},
      {504, "", "", 14},
      {429, "", "", 8},
      {501, "", "", 5},
      {503, "", "", 9},
      {418, "", "", 1},
      {400, "UNAUTHORIZED", "", 12},
      {400, "capability_not_supported", "", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exitCodeForAPIError(APIError{c.status, c.code, c.msg}), c.want) << c.status << " " << c.code << " " << c.msg;
  }
}

TEST(Errors, ClassifyRemoteAndExitCode) {
  struct Case {
    Error err;
    int want;
  };
  // The first row is settled by the engine reply, the second by the time-out flag, the plain
  // errors by words in their text. "something odd" matches no word, so classifyRemote hands it
  // back unchanged and ExitCode supplies the 1.
  std::vector<Case> cases = {
      {makeAPIError({404, "NOT_FOUND", "x"}), 3},
      {makeNetError("GET \"x\": timeout awaiting response", true), 14},
      {Error::New("dial tcp 127.0.0.1:8480: connect: connection refused"), 9},
      {Error::New("context deadline exceeded"), 14},
      {Error::New("需要双重认证"), 10},
      {Error::New("请先登录"), 12},
      {Error::New("resource not found"), 3},
      {Error::New("bundle already exists"), 4},
      {Error::New("permission denied"), 6},
      {Error::New("something odd"), 1},
  };
  for (const auto& c : cases) {
    auto classified = classifyRemote(c.err);
    EXPECT_EQ(ExitCode(classified), c.want) << c.err.message();
    // Adding a code must not alter the text the user reads.
    EXPECT_EQ(classified.message(), c.err.message());
  }
  // A network failure without any known words still exits 9 through ExitCode.
  EXPECT_EQ(ExitCode(classifyRemote(makeNetError("weird transport failure", false))), 9);
  // A code once given is kept.
  auto e = ExitError(14, Error::New("not found"));
  // By its words this text would exit 3; the 14 already in the chain stops the search.
  EXPECT_EQ(ExitCode(classifyRemote(e)), 14);
  EXPECT_FALSE(classifyRemote(Error()));
  // The outermost exit code wins; the API error stays visible beneath.
  auto nested = ExitError(4, ExitError(3, makeAPIError({404, "", "gone"})));
  EXPECT_EQ(ExitCode(nested), 4);
  ASSERT_TRUE(asAPIError(nested));
  EXPECT_EQ(asAPIError(nested)->Status, 404);
  EXPECT_EQ(ExitCode(ErrHelp), 0);
  EXPECT_EQ(ExitCode(base::Wrapf("wrapped: {}", ErrHelp)), 0);
  EXPECT_EQ(ExitCode(Error()), 0);
}

TEST(Errors, APIErrorText) {
  EXPECT_EQ(makeAPIError({500, "", ""}).message(), "HTTP 500");
  EXPECT_EQ(makeAPIError({404, "NOT_FOUND", "gone"}).message(), "gone");
}

TEST(Errors, IsConflict) {
  EXPECT_TRUE(isConflictErr(makeAPIError({409, "", ""})));
  // Found beneath the ExitError, and by its code in another letter case, although the status is
  // 400.
  EXPECT_TRUE(isConflictErr(ExitError(4, makeAPIError({400, "CONFLICT", ""}))));
  // Words alone do not count here, though classifyRemote would give this same error exit 4.
  EXPECT_FALSE(isConflictErr(Error::New("conflict")));
}

TEST(Errors, Envelope) {
  struct Case {
    Error err;
    const char* code;
    int exit;
    bool retry;
    const char* next;
  };
  // The two 404 replies show the word test: "account" in the message switches the advice from
  // checking the ID to signing in. NOT_FOUND keeps the engine's spelling, while the 502 reply has
  // an empty code and takes its name from the table. 77 has no row there, so it ends as
  // internal_error with the default advice.
  std::vector<Case> cases = {
      {classifyRemote(makeAPIError({404, "NOT_FOUND", "no such cert"})), "NOT_FOUND", 3, false,
       "verify the resource ID with the corresponding list command"},
      {classifyRemote(makeAPIError({404, "NOT_FOUND", "account not found"})), "NOT_FOUND", 3, false,
       "vellumar login --api-key-file <AuthKey.json>"},
      {classifyRemote(makeNetError("dial tcp 127.0.0.1:8480: connect: connection refused", false)),
       "upstream_error", 9, true, "vellumar web --no-open"},
      {classifyRemote(makeAPIError({502, "", "apple said no"})), "upstream_error", 9, true, "vellumar doctor"},
      {Error::New("strange"), "internal_error", 1, false, "vellumar doctor --verbose"},
      {usageErr("bad flag"), "bad_input", 2, false, "run command with --help to check flags"},
      {validationErr("needs --yes"), "bad_input", 2, false, "re-run the command with --yes"},
      {ExitErrorf(130, "操作已取消"), "interrupted", 130, false, "re-run the command with --yes if intended"},
      {ExitErrorf(15, "x"), "team_required", 15, true, "vellumar team list && vellumar team activate <team_id>"},
      {ExitErrorf(77, "x"), "internal_error", 77, false, "vellumar doctor --verbose"},
  };
  for (const auto& c : cases) {
    auto env = BuildErrorEnvelope(c.err);
    EXPECT_FALSE(env.OK);
    EXPECT_EQ(env.Detail.Code, c.code) << c.err.message();
    EXPECT_EQ(env.Detail.ExitCode, c.exit) << c.err.message();
    EXPECT_EQ(env.Detail.Retryable, c.retry) << c.err.message();
    EXPECT_EQ(env.Detail.NextAction, c.next) << c.err.message();
    EXPECT_EQ(env.Detail.Message, c.err.message());
  }
}

// The engine answers every refusal of App Store Connect's with 502 and
// passes Apple's own status beside it: that status decides the exit code,
// its name, whether a retry can help and what to do next.
TEST(Errors, AppStoreConnectStatusDecidesTheExit) {
  struct Case {
    const char* name;
    APIError e;
    int exit;
    const char* code;
    bool retry;
    const char* next;
  };
  // The engine's status is fixed at 502, which alone exits 9, so a case that expects another exit
  // proves that Apple's fields or the engine's code were read.
  auto apple = [](const char* code, int appleStatus, const char* appleCode = "", int retryAfter = -1,
                  const char* outcome = "") {
    APIError e{502, code, "App Store Connect refused"};
    e.AppleStatus = appleStatus;
    e.AppleCode = appleCode;
    e.RetryAfter = retryAfter;
    e.Outcome = outcome;
    return e;
  };
  // A lower-case name comes from the exit-code table, an upper-case one is the engine's own. In
  // "two-factor wins" Apple's 401 alone would exit 11, but NEEDS_2FA makes that step give way, so
  // the exit is 10 and the name stays as sent. "bad key" goes the other way: UNAUTHORIZED alone
  // would exit 12, and Apple's 401 makes it 11.
  std::vector<Case> cases = {
      {"rate limited, with its wait", apple("UPSTREAM_ERROR", 429, "RATE_LIMIT_EXCEEDED", 37), 8, "rate_limited", true,
       "wait 37s and retry the command"},
      {"rate limited, no Retry-After", apple("UPSTREAM_ERROR", 429), 8, "rate_limited", true,
       "wait 60s and retry the command"},
      {"missing role", apple("UPSTREAM_ERROR", 403, "FORBIDDEN_ERROR"), 6, "forbidden", false, "vellumar whoami"},
      {"agreement", apple("UPSTREAM_ERROR", 403, "FORBIDDEN.REQUIRED_AGREEMENTS_MISSING_OR_EXPIRED"), 7,
       "agreement_required", true, "vellumar agreement accept"},
      {"duplicate", apple("UPSTREAM_ERROR", 409, "ENTITY_ERROR.ATTRIBUTE.INVALID.DUPLICATE"), 4, "conflict", false,
       "use the existing resource or increment version/build number"},
      // The key itself is refused: signing in again with it cannot help.
      {"bad key", apple("UNAUTHORIZED", 401, "NOT_AUTHORIZED"), 11, "bad_credentials", false,
       "vellumar login --api-key-file <AuthKey.json> (check the key ID, the issuer ID and the .p8 first)"},
      // The engine's sign-in check, which names the refusal itself.
      {"key refused at sign-in", APIError{401, "BAD_CREDENTIALS", "Apple 上游凭证校验未通过: HTTP 401"}, 11,
       "BAD_CREDENTIALS", false,
       "vellumar login --api-key-file <AuthKey.json> (check the key ID, the issuer ID and the .p8 first)"},
      {"session ran out", APIError{401, "UNAUTHORIZED", "请先登录账号"}, 12, "UNAUTHORIZED", true,
       "vellumar login --api-key-file <AuthKey.json>"},
      {"bad input", apple("UPSTREAM_ERROR", 422, "ENTITY_ERROR.ATTRIBUTE.INVALID"), 2, "bad_input", false,
       "run command with --help to check flags"},
      {"gone", apple("", 404, "NOT_FOUND"), 3, "not_found", false,
       "verify the resource ID with the corresponding list command"},
      {"Apple down", apple("UPSTREAM_ERROR", 503), 9, "upstream_error", true, "vellumar doctor"},
      {"Apple slow", apple("UPSTREAM_ERROR", 504), 14, "wait_timeout", true, "vellumar build wait --timeout 30m"},
      {"outcome unknown", apple("UPSTREAM_ERROR", 0, "", -1, "unknown"), 9, "upstream_error", true,
       "re-run the command: the change is looked up on App Store Connect before it is made again"},
      // Without Apple's status the engine's own answer decides, as before.
      {"no Apple status", APIError{502, "", "apple said no"}, 9, "upstream_error", true, "vellumar doctor"},
      {"engine's own conflict", APIError{409, "CONFLICT", "exists"}, 4, "CONFLICT", false,
       "use the existing resource or increment version/build number"},
      {"two-factor wins", apple("NEEDS_2FA", 401), 10, "NEEDS_2FA", true, "vellumar login --mode app --2fa-code <code>"},
  };
  for (const auto& c : cases) {
    auto env = BuildErrorEnvelope(classifyRemote(makeAPIError(c.e)));
    EXPECT_EQ(env.Detail.ExitCode, c.exit) << c.name;
    EXPECT_EQ(env.Detail.Code, c.code) << c.name;
    EXPECT_EQ(env.Detail.Retryable, c.retry) << c.name;
    EXPECT_EQ(env.Detail.NextAction, c.next) << c.name;
  }
}

TEST(Errors, EmitError) {
  opts = Options{};
  {
    CaptureIO io;
    EmitError(usageErr("参数 {} 缺少取值", "--engine"));
    EXPECT_EQ(io.err, "error: 参数 --engine 缺少取值\n");
    EXPECT_EQ(io.out, "");
  }
  {
    // Stays on through the next block, which so shows that help and a null error print nothing
    // even with --json.
    opts.JSON = true;
    CaptureIO io;
    EmitError(makeAPIError({404, " NOT_FOUND ", "a <b>"}));
    EXPECT_EQ(io.out,
              "{\"ok\":false,\"error\":{\"code\":\"NOT_FOUND\",\"exit_code\":3,\"message\":\"a \\u003cb\\u003e\","
              "\"retryable\":false,\"next_action\":\"verify the resource ID with the corresponding list command\"}}\n");
    EXPECT_EQ(io.err, "");
  }
  {
    CaptureIO io;
    EmitError(ErrHelp);
    EmitError(Error());
    EXPECT_EQ(io.out + io.err, "");
  }
  opts = Options{};
}

TEST(TerminalSafe, DropsControlCharactersOnly) {
  struct Case {
    // A std::string, so that a case can hold a NUL byte: the last one passes its length, 8, since
    // a plain literal would end after "nul".
    std::string in;
    // With true, line breaks and tabs are kept, but a carriage return without a line feed is
    // dropped.
    bool multi;
    std::string want;
  } cases[] = {
      {"plain 文字 ok", false, "plain 文字 ok"},
      {"\x1b]0;owned\x07title", false, "]0;ownedtitle"},
      {"red\x1b[31m\x1b[2Jgone", false, "red[31m[2Jgone"},
      {"a\nb\tc\r\nd\re", true, "a\nb\tc\r\nd" "e"},
      {"a\nb\tc", false, "abc"},
      {"csi\xc2\x9b" "31m and nel\xc2\x85", true, "csi31m and nel"},
      {"\xc2\xa0nbsp \xc2", false, "\xc2\xa0nbsp \xc2"},
      {std::string("nul\0del\x7f", 8), false, "nuldel"},
  };
  // Control characters vanish but the printable rest of a sequence stays, so "red\x1b[31m" leaves
  // "red[31m". The two-byte controls U+009B and U+0085 go whole, while U+00A0 and a lone lead byte
  // at the end are kept.
  for (const auto& c : cases) EXPECT_EQ(terminalSafe(c.in, c.multi), c.want) << c.in;
}

TEST(Errors, EmitErrorPrintsEngineTextWithoutEscapes) {
  opts = Options{};
  CaptureIO io;
  // EmitError asks for the multi-line form, so the escape and bell characters go but the line
  // break in the engine's message stays.
  EmitError(makeAPIError({400, "BAD", "bad \x1b]0;pwned\x07name\x1b[2K\nsecond line"}));
  EXPECT_EQ(io.err, "error: bad ]0;pwnedname[2K\nsecond line\n");
}

TEST(Errors, UsageErrKeepsHelpAndCause) {
  auto cause = Error::New("flag provided but not defined: -x");
  auto e = usageErr("{}", cause);
  EXPECT_EQ(e.message(), cause.message());
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_EQ(ExitCode(e), 2);
  // Given exit 2 like other usage errors, a help request would fail; as ErrHelp itself it exits 0.
  EXPECT_TRUE(base::Is(usageErr("{}", ErrHelp), ErrHelp));
}

TEST(Errors, ExitCodesCommand) {
  opts = Options{};
  {
    CaptureIO io;
    EXPECT_FALSE(cmdExitCodes({}));
    // One line for each row: codes 0 to 12, then 14, 15 and 130 make 16.
    EXPECT_EQ(std::count(io.out.begin(), io.out.end(), '\n'), 16);
    EXPECT_EQ(io.out.substr(0, io.out.find('\n') + 1), "0   ok                   命令成功完成\n");
    EXPECT_NE(io.out.find("5   capability_not_supported 当前账号或模式不支持该能力\n"), std::string::npos);
    // The blank in the search text matters: the line for 130 holds "130 ", which does not contain
    // "13 ".
    EXPECT_EQ(io.out.find("13 "), std::string::npos);
  }
  {
    opts.JSON = true;
    opts.Quiet = true;  // does not silence the table
    CaptureIO io;
    EXPECT_FALSE(cmdExitCodes({}));
    auto v = json::Parse(io.out);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v->isArray());
    EXPECT_EQ(v->asArray()->size(), 16u);
    // The table is printed indented, unlike EmitError's one-line object, and has to start at the
    // very beginning of the output.
    EXPECT_EQ(io.out.find("[\n  {\n    \"code\": 0,\n    \"name\": \"ok\","), 0u) << io.out.substr(0, 80);
  }
  opts = Options{};
}

}  // namespace
}  // namespace vellumar::cli
