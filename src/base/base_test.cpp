/*
 * Exercises the base library from errors, results and contexts through text, encodings, URLs, ids
 * and environment lookups to files, paths and the worker group. Text functions are mostly checked
 * against tables of input and expected output. File tests work on real files in a fresh temporary
 * folder, with platform branches where Windows and POSIX differ. Context and worker tests run real
 * threads, so they count in atomics or under a lock, and they use sleeps, a condition variable or
 * polling to bring about the overlap they need.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/console.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/uuid.h"
#include "base/worker_group.h"
#include "testutil/no_home.h"
#include "testutil/temp_dir.h"

namespace vellumar::base {
namespace {

using namespace std::chrono_literals;

// Is compares identity and not text, so the tests must share this one object; a second error with
// the same text would not match it.
const Error ErrSentinelForTest = Error::Sentinel("sentinel");

TEST(ErrorTest, IsSeesThroughWrapping) {
  Error inner = Wrapf("read state: {}", ErrSentinelForTest);
  Error outer = Wrapf("open store: {}", inner);
  EXPECT_EQ(outer.message(), "open store: read state: sentinel");
  EXPECT_TRUE(Is(outer, ErrSentinelForTest));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(Error::New("sentinel"), ErrSentinelForTest));  // same text, other identity
  EXPECT_FALSE(Is(Errorf("{}", ErrSentinelForTest.message()), ErrSentinelForTest));
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
}

TEST(ErrorTest, PayloadSurvivesWrappingAndKeepsIdentity) {
  // The sentinel is the cause here, not part of the text: the message stays "needs code", yet Is
  // still finds the sentinel and Payload finds the string, also through the Wrapf below.
  Error carried = Error::WithPayload("needs code", ErrSentinelForTest, std::string("session-1"));
  Error outer = Wrapf("sign in: {}", carried);
  EXPECT_EQ(outer.message(), "sign in: needs code");
  EXPECT_TRUE(Is(outer, ErrSentinelForTest));
  ASSERT_NE(outer.Payload<std::string>(), nullptr);
  EXPECT_EQ(*outer.Payload<std::string>(), "session-1");
  EXPECT_EQ(outer.Payload<int>(), nullptr);  // other type
  EXPECT_EQ(Error::New("plain").Payload<std::string>(), nullptr);
  EXPECT_EQ(Error().Payload<std::string>(), nullptr);
}

Result<int> half(int v) {
  if (v % 2) return Errorf("odd: {}", v);
  return v / 2;
}

// TRY yields the value or returns the error from the enclosing function. quarter(8) goes 8, 4, 2;
// quarter(6) gets 3 from the first step, and the second step fails with "odd: 3".
Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

// The same TRY in a function that returns a bare Error: the value is dropped, and an empty Error
// means success.
Error checkEven(int v) {
  TRY(half(v));
  return {};
}

TEST(ResultTest, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd: 3");
  EXPECT_TRUE(checkEven(2).ok());
  EXPECT_EQ(checkEven(3).message(), "odd: 3");
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context mid = root.WithCancel();
  Context leaf = mid.WithTimeout(1h);
  mid.Cancel();
  EXPECT_TRUE(leaf.Done());
  // The leaf has an hour left on its own timer, so the error must name the parent's cancel and not
  // a deadline.
  EXPECT_TRUE(Is(leaf.Err(), ErrCanceled));
  EXPECT_FALSE(root.Done());
  Context late = mid.WithCancel();  // made after the cancel
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineEndsSleepAndIsInherited) {
  Context c = Context::Background().WithTimeout(20ms);
  Context child = c.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // A child can't outlive its parent: the hour asked for is cut to the parent's 20 ms, which is
  // also what ends the one-hour Sleep below.
  EXPECT_EQ(*child.Deadline(), *c.Deadline());
  Error e = child.Sleep(1h);
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, CancelWakesSleeperAndRunsCallbacks) {
  Context c = Context::Background().WithCancel();
  std::atomic<int> calls{0};
  auto reg = c.OnCancel([&] { calls++; });
  // The thread may reach Sleep before or after the Cancel below. Both orders must give
  // ErrCanceled, so the test needs no handshake.
  std::thread t([&] { EXPECT_TRUE(Is(c.Sleep(1h), ErrCanceled)); });
  c.Cancel();
  // The second Cancel must change nothing: the callback has run once and calls stays at 1.
  c.Cancel();
  t.join();
  EXPECT_EQ(calls.load(), 1);
  auto late = c.OnCancel([&] { calls++; });  // already cancelled: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(StringsTest, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(TrimSpace("\xE2\x80\x83\xE2\x80\xA8"), "");
  EXPECT_EQ(TrimSpace("\xFFx\xFF"), "\xFFx\xFF");  // invalid bytes are not space
  // Blank text counts as empty when choosing, but the chosen item comes back untrimmed.
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), " b ");
  EXPECT_EQ(FirstNonEmpty({" ", ""}), "");
}

TEST(StringsTest, QuoteMatchesPercentQ) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\"\xE4\xB8\xAD\xE6\x96\x87\""},
      {"\xFF", R"("\xff")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(StringsTest, SplitJoinFields) {
  // Split keeps empty parts, so empty text gives one empty part and not an empty list. Fields
  // below drops them.
  EXPECT_EQ(Split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_TRUE(EqualFold("Bundle_ID", "bundle_id"));
  EXPECT_FALSE(EqualFold("bundle_id", "bundle_ids"));
}

TEST(EncodingTest, Base64StandardIsStrictButSkipsNewlines) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(*Base64Decode("Zg=="), "f");
  EXPECT_EQ(*Base64Decode(""), "");
  // Covers missing, short and surplus padding, blanks inside or after the data, data after the
  // padding, and the URL alphabet. "Zh==" has the right shape but is refused for its leftover
  // bits: h is 33, binary 100001, and its low four bits belong to no byte and must be zero, as
  // they are in g (32).
  for (const char* bad : {"Zg", "Zg=", "Zm9v=", "Zm 9v", "Zm9v\t", "Z===", "Zh==", "Zg==Zg==", "Zm-_"}) {
    SCOPED_TRACE(bad);
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) { EXPECT_NE(r.error().message().find("illegal base64 data"), std::string::npos); }
  }
}

TEST(EncodingTest, Base64URLUnpadded) {
  std::string bytes = "\xfb\xff\xfe";
  // The three bytes split into the 6-bit values 62, 63, 63, 62. These are the two places where the
  // URL alphabet differs, with - and _ instead of + and /.
  EXPECT_EQ(Base64URLEncode(bytes), "-__-");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(*Base64URLDecode("Zg"), "f");
  EXPECT_EQ(*Base64URLDecode("-__-"), bytes);
  EXPECT_FALSE(Base64URLDecode("Zg==").ok());
  // A lone character carries 6 bits, too few for one byte.
  EXPECT_FALSE(Base64URLDecode("Z").ok());
  EXPECT_FALSE(Base64URLDecode("ab+/").ok());
}

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(HexEncodeUpper("\x01\xab"), "01AB");
  EXPECT_EQ(*HexDecode("01aB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
}

TEST(URLTest, Escaping) {
  struct Case {
    std::string in, path, query;
  };
  // A space becomes %20 in a path but + in a query, so a literal + must be escaped in a query and
  // may stay in a path. Likewise & and = separate query pairs and are plain characters in a path.
  // Both columns must decode back to the input.
  const Case cases[] = {
      {"a b", "a%20b", "a+b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"x=1&y", "x=1&y", "x%3D1%26y"},
      {"~._-", "~._-", "~._-"},
      {"\xE4\xB8\xAD", "%E4%B8%AD", "%E4%B8%AD"},
      {"100%", "100%25", "100%25"},
      {"a+b", "a+b", "a%2Bb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(*PathUnescape(c.path), c.in);
    EXPECT_EQ(*QueryUnescape(c.query), c.in);
  }
  EXPECT_EQ(QueryUnescape("%zz").error().message(), R"(invalid URL escape "%zz")");
  // An escape cut off by the end of the text is an error, not literal text.
  EXPECT_FALSE(PathUnescape("abc%4").ok());
  EXPECT_FALSE(PathUnescape("%").ok());
}

TEST(URLTest, QueryEncodesSorted) {
  Query q;
  q.Add("limit", "200");
  q.Add("filter[bundleId]", "com.a b");
  q.Add("fields", "x");
  q.Add("fields", "y");
  // Keys come out sorted whatever the order of the Add calls, while the two values of "fields"
  // keep the order in which they were added.
  EXPECT_EQ(q.Encode(), "fields=x&fields=y&filter%5BbundleId%5D=com.a+b&limit=200");
  auto p = Query::Parse("a=1&b=x+y&a=2&c");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Get("b"), "x y");
  EXPECT_EQ(p->Values("a")->size(), 2u);
  // A key without "=" still counts as present.
  EXPECT_TRUE(p->Has("c"));
  EXPECT_FALSE(Query::Parse("a=%G1").ok());
}

// Stands for a random source that can't deliver; the id makers must then return an error and not a
// guessable id.
bool failingSource(void*, size_t) { return false; }

TEST(UUIDTest, FormatAndFailingSource) {
  auto u = NewUUID();
  ASSERT_TRUE(u.ok());
  ASSERT_EQ(u->size(), 36u);
  // In the 8-4-4-4-12 layout index 14 opens the third group and holds the version, 4. Index 19
  // opens the fourth group, whose top two bits are the variant 10, which leaves only the digits 8,
  // 9, a and b.
  EXPECT_EQ((*u)[14], '4');
  EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
  EXPECT_NE(*u, *NewUUID());
  auto id = NewLocalID("cert");
  ASSERT_TRUE(id.ok());
  // Five characters of "cert_" and eight of the id itself.
  EXPECT_EQ(id->size(), 13u);
  EXPECT_EQ(id->substr(0, 5), "cert_");

  testing_hooks::SetRandomSource(&failingSource);
  auto bad = NewUUID();
  auto badID = NewLocalID("x");
  // The normal source is put back before anything is checked, so that later tests get real random
  // bytes.
  testing_hooks::SetRandomSource(nullptr);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(badID.ok());
}

TEST(EnvTest, CompatOrderAndTrimming) {
  ::setenv("VELLUMAR_ZZ_TEST", "   ", 1);
  ::setenv("BRINDLECART_ZZ_TEST", " old ", 1);
  // A blank value under the first prefix counts as unset, so the lookup goes on to the second
  // prefix and trims what it finds. The raw variant stops at the first variable that is set, even
  // a blank one. The untrimmed variant chooses like the first but returns the value with its
  // spaces.
  EXPECT_EQ(getenvCompat("ZZ_TEST"), "old");
  EXPECT_EQ(getenvCompatRaw("ZZ_TEST"), "   ");
  EXPECT_EQ(getenvCompatUntrimmed("ZZ_TEST"), " old ");
  ::setenv("VELLUMAR_ZZ_TEST", " new", 1);
  EXPECT_EQ(getenvCompat("ZZ_TEST"), "new");
  EXPECT_EQ(getenvCompatUntrimmed("ZZ_TEST"), " new");
  ::unsetenv("VELLUMAR_ZZ_TEST");
  ::unsetenv("BRINDLECART_ZZ_TEST");
  EXPECT_EQ(getenvCompat("ZZ_TEST"), "");
}

// Makes a new folder per call; a test keeps the path it got and removes the folder itself.
std::string tempDir() { return testutil::NewTestDir("base"); }

TEST(FileTest, AtomicWriteReplacesWithMode) {
  std::string dir = tempDir();
  std::string path = dir + "/state.json";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on these calls means that
  // the write succeeded. The last argument names the temporary file, which must be gone after the
  // replace.
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0600, path + ".tmp"));
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0600, path + ".tmp"));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_FALSE(FileExists(path + ".tmp"));
  ASSERT_FALSE(WriteFileAtomic(dir + "/other", "x", 0644));
#ifndef _WIN32  // Windows has no such modes; the profile folder's ACL keeps others out
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  // The file holds three bytes and the limit is two: ReadFile fails rather than return a cut-off
  // text.
  EXPECT_FALSE(ReadFile(path, 2).ok());
  auto missing = ReadFile(dir + "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(MkdirAll(dir + "/a/b/c", 0700));
  EXPECT_TRUE(IsDir(dir + "/a/b/c"));
  // A trailing separator names the same folder, made or already there (the
  // system's temporary folder is given so on Windows).
  for (const char* tail : {"/", "//"}) {
    EXPECT_FALSE(MkdirAll(dir + "/a/b/c" + tail, 0700)) << tail;
    EXPECT_FALSE(MkdirAll(dir + "/a/d" + tail, 0700)) << tail;
    EXPECT_TRUE(IsDir(dir + "/a/d"));
  }
#ifdef _WIN32
  EXPECT_FALSE(MkdirAll(dir + "\\a\\b\\", 0700));
  EXPECT_FALSE(MkdirAll(dir + "\\a\\e\\", 0700));
  EXPECT_TRUE(IsDir(dir + "/a/e"));
#endif
  EXPECT_TRUE(MkdirAll(path + "/", 0700)) << "a file is no folder";
  EXPECT_FALSE(RemoveAll(dir));
  EXPECT_FALSE(FileExists(dir));
}

// Every replace lands, also when the target exists and is replaced many
// times in a row, and every byte reads back as written (no text-mode
// translation of \r\n, ^Z or NUL).
TEST(FileTest, RepeatedReplacesLandAndBytesReadBackExactly) {
  std::string dir = tempDir();
  std::string path = dir + "/state.json";
  for (int i = 0; i < 50; ++i) {
    // The length 9 counts the NUL in the middle, at which the literal would otherwise end. The NUL
    // pushed below puts one at the very end too, where code that relies on C strings would lose
    // it.
    std::string data = "save " + std::to_string(i) + std::string("\r\n\n\x1a\0tail", 9);
    data.push_back('\0');
    ASSERT_FALSE(WriteFileAtomic(path, data, 0600, path + ".tmp")) << i;
    auto back = ReadFile(path);
    ASSERT_TRUE(back.ok()) << i;
    ASSERT_EQ(*back, data) << i;
  }
  std::string big(300000, '\n');
  // Keeps the low byte of i. As 7 shares no factor with 256, each of the 256 byte values turns up,
  // scattered among newlines that a text-mode write would change on Windows.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  ASSERT_FALSE(WriteFileAtomic(path, big, 0600));
  EXPECT_EQ(*ReadFile(path), big);
  EXPECT_EQ(*FileSize(path), big.size());
  EXPECT_FALSE(RemoveAll(dir));
}

TEST(FileTest, PathsWithNonAsciiNamesWork) {
  std::string dir = JoinPath(tempDir(), "用户/张伟/.vellumar");
  ASSERT_FALSE(MkdirAll(dir, 0700));
  EXPECT_TRUE(IsDir(dir));
  std::string path = dir + "/状态.json";
  ASSERT_FALSE(WriteFileAtomic(path, "一", 0600));
  ASSERT_FALSE(WriteFileAtomic(path, "二", 0600));
  EXPECT_EQ(*ReadFile(path), "二");
  auto made = MakeTempDir(dir, "临时");
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(IsDir(*made));
  // Two steps up from .vellumar is the 用户 folder, so the whole non-ASCII chain goes at once.
  EXPECT_FALSE(RemoveAll(DirName(DirName(dir))));
  EXPECT_FALSE(FileExists(dir));
}

TEST(FileTest, AtomicWriteFailureLeavesOldContent) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no folder write bit to take away";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
#endif
  std::string dir = tempDir();
  std::string path = dir + "/f";
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));
  ::chmod(dir.c_str(), 0500);
  Error e = WriteFileAtomic(path, "new", 0600);
  ::chmod(dir.c_str(), 0700);
  // With mode 0500 the folder accepts neither a new entry nor a rename, so the write must fail and
  // leave the old file whole. The mode was set back to 0700 right after the attempt, as RemoveAll
  // needs write permission to delete what is inside.
  EXPECT_TRUE(static_cast<bool>(e));
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_FALSE(RemoveAll(dir));
}

// A data folder deep enough that every path in it passes the old
// 260-character limit of Windows: each helper works there as anywhere.
TEST(FileTest, LongPathsWorkThroughEveryHelper) {
  std::string dir = tempDir();
  // The three names alone come to over 330 bytes, while each stays below the 255 bytes that common
  // file systems allow for a single name.
  std::string deep = JoinPath(JoinPath(JoinPath(dir, std::string(120, 'a')), std::string(120, 'b')),
                              std::string(90, 'c') + " 深");
  ASSERT_GT(deep.size(), 300u);
  ASSERT_FALSE(MkdirAll(deep, 0700));
  EXPECT_TRUE(IsDir(deep));
  EXPECT_TRUE(FileExists(deep));
  std::string file = JoinPath(deep, "state.json");
  ASSERT_FALSE(WriteFileAtomic(file, "one", 0600, file + ".tmp"));
  ASSERT_FALSE(WriteFileAtomic(file, "two", 0600, file + ".tmp"));
  // value_or turns a failed read into a plain mismatch with "?", where * would need a result that
  // is ok.
  EXPECT_EQ(ReadFile(file).value_or("?"), "two");
  EXPECT_EQ(FileSize(file).value_or(0), 3u);
  EXPECT_FALSE(IsDir(file));
  ASSERT_FALSE(WriteFile(file + ".new", "three", 0600));
  // MoveReplace, RenamePath and RemoveFile return an errno number with 0 for success, unlike the
  // writers above, which return an Error.
  EXPECT_EQ(MoveReplace(file + ".new", file), 0);
  EXPECT_EQ(ReadFile(file).value_or("?"), "three");
  EXPECT_FALSE(FileExists(file + ".new"));
  int fd = OpenFile(file, O_RDONLY);
  ASSERT_GE(fd, 0) << ErrnoText(errno);
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
  ::close(fd);
  auto made = MakeTempDir(deep, "upload");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_TRUE(IsDir(*made));
  // The temporary folder's name can't be known beforehand; a fixed one lets the listing below be
  // compared exactly.
  EXPECT_EQ(RenamePath(*made, JoinPath(deep, "renamed")), 0);
  auto entries = ListDir(deep);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  // A set, so that the order in which the folder is listed does not matter.
  std::set<std::pair<std::string, bool>> names;
  for (const auto& e : *entries) names.insert({e.name, e.dir});
  EXPECT_EQ(names, (std::set<std::pair<std::string, bool>>{{"renamed", true}, {"state.json", false}}));
  EXPECT_EQ(RemoveFile(file), 0);
  EXPECT_FALSE(FileExists(file));
  EXPECT_FALSE(RemoveAll(dir));
  EXPECT_FALSE(FileExists(dir));
}

TEST(FileTest, MoveReplaceReplacesAndRenamePathDoesNotOnWindows) {
  std::string dir = tempDir();
  std::string a = JoinPath(dir, "a"), b = JoinPath(dir, "b");
  ASSERT_FALSE(WriteFile(a, "old", 0600));
  ASSERT_FALSE(WriteFile(b, "new", 0600));
  EXPECT_EQ(MoveReplace(b, a), 0);
  EXPECT_EQ(ReadFile(a).value_or("?"), "new");
  EXPECT_FALSE(FileExists(b));
  EXPECT_EQ(MoveReplace(b, a), ENOENT) << "nothing to move";
  // A read-only target (a file copied off a read-only medium) is replaced too.
  ASSERT_FALSE(WriteFile(b, "newer", 0600));
  // On POSIX a rename needs write permission on the folder and not on the target. Windows refuses
  // to replace a read-only file unless its attribute is dealt with first.
  ASSERT_EQ(::chmod(a.c_str(), 0400), 0);
  EXPECT_EQ(MoveReplace(b, a), 0);
  EXPECT_EQ(ReadFile(a).value_or("?"), "newer");
#ifdef _WIN32
  ASSERT_FALSE(WriteFile(b, "x", 0600));
  // Here RenamePath refuses an existing target and leaves its content alone; replacing is left to
  // MoveReplace.
  EXPECT_EQ(RenamePath(b, a), EEXIST);
  EXPECT_EQ(ReadFile(a).value_or("?"), "newer");
#endif
  EXPECT_FALSE(RemoveAll(dir));
}

// What reaches a file or a pipe is the UTF-8 written, byte for byte, also
// when a character is split between two writes.
TEST(ConsoleTest, FilesAndPipesGetTheBytesWritten) {
  std::string dir = tempDir();
  std::string path = JoinPath(dir, "out");
  int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string text = "未知命令 \"x\"\r\n✓ done\n";
  EXPECT_EQ(WriteText(fd, std::string_view(text).substr(0, 4)), 0);  // "未" and the first byte of "知"
  EXPECT_EQ(WriteText(fd, std::string_view(text).substr(4)), 0);
  // An empty write is a success and adds nothing to the file.
  EXPECT_EQ(WriteText(fd, ""), 0);
  ::close(fd);
  EXPECT_EQ(ReadFile(path).value_or("?"), text);
  EXPECT_NE(WriteText(fd, "closed"), 0) << "a closed descriptor is an error";
  EXPECT_FALSE(RemoveAll(dir));
}

TEST(PathTest, AbsolutePathIsLexical) {
  // The path is worked out from the text alone, so none of these folders has to exist. A ".." too
  // many stops at the root: /a/b/../../.. gives / and not an error.
  struct Case {
    const char *in, *want;
  } cases[] = {
#ifdef _WIN32
      {"C:\\a\\..\\b\\", "C:\\b"}, {"C:/a/./b//c", "C:\\a\\b\\c"}, {"C:\\", "C:\\"},
      {"C:\\a\\b\\..\\..\\..", "C:\\"}, {"\\\\server\\share\\x\\", "\\\\server\\share\\x"},
#else
      {"/a/../b/", "/b"}, {"/a/./b//c", "/a/b/c"}, {"/", "/"}, {"/a/b/../../..", "/"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(AbsolutePath(c.in), c.want) << c.in;
  // Relative to the working folder, which need not hold the path.
  std::string here = AbsolutePath(".");
  // The separator is read off the result itself, which lets one check serve both platforms.
  std::string sep = here.find('\\') != std::string::npos ? "\\" : "/";
  EXPECT_EQ(AbsolutePath("not-there/x/.."), here + sep + "not-there");
}

TEST(PathTest, Parts) {
  EXPECT_EQ(DirName("a/b/c"), "a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("/c"), "/");
  EXPECT_EQ(BaseName("a/b/c/"), "c");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  // Slashes at the seam shrink to one, and a root made of several slashes stays a root. An empty
  // part adds no separator: "" with "state.json" must stay relative, as "/state.json" would point
  // to the root folder.
  struct Case {
    const char *a, *b, *want;
  } cases[] = {{"/data", "state.json", "/data/state.json"}, {"/data//", "files", "/data/files"},
               {"/", "x", "/x"},  {"//", "x", "/x"}, {"", "state.json", "state.json"},
               {"rel", "", "rel"}, {"a", "b/c", "a/b/c"}};
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// Without a home folder the caller must hear so: a guess such as "/" put a
// user's files into the wrong place.
TEST(FileTest, HomeDirFailsWhenNoHomeIsKnown) {
  // The number tells the outcomes apart: 1 when a home was found after all, 2 when the error has
  // another text, 0 when all is well. One more value means that the setup isn't possible here,
  // which skips the test.
  int got = testutil::RunWithoutHome([] {
    auto home = HomeDir();
    if (home.ok()) return 1;
    return home.error().message().find("home folder unknown") == 0 ? 0 : 2;
  });
  if (got == testutil::kCannotLoseHome) GTEST_SKIP() << "cannot become a user without a home here";
  EXPECT_EQ(got, 0);
}

TEST(StringsTest, ParseIntWholeTextAndRange) {
  // A sign is part of the syntax only where the range reaches below zero. With a minimum of 0,
  // "-1", "-0" and "+80" are therefore invalid numbers and not out of range. Leading zeros are
  // allowed, so "00080" is 80. The limits of int64_t parse exactly, and one more than the maximum
  // is a range error instead of a wrapped value.
  struct Case {
    const char* in;
    int64_t min, max;
    bool ok;
    int64_t want;
    const char* err;
  } cases[] = {
      {"0", INT64_MIN, INT64_MAX, true, 0, ""},
      {"-42", INT64_MIN, INT64_MAX, true, -42, ""},
      {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN, ""},
      {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0, "number \"9223372036854775808\" out of range"},
      {"9999999999999999999", 0, INT64_MAX, false, 0, "number \"9999999999999999999\" out of range"},
      {"65536", 0, 65535, false, 0, "number \"65536\" out of range"},
      {"-1", 0, 65535, false, 0, "invalid number \"-1\""},
      {"-0", 0, 65535, false, 0, "invalid number \"-0\""},
      {"+80", 0, 65535, false, 0, "invalid number \"+80\""},
      {"0", 1, 65534, false, 0, "number \"0\" out of range"},
      {"00080", 1, 65534, true, 80, ""},
      {"", INT64_MIN, INT64_MAX, false, 0, "invalid number \"\""},
      {"-", INT64_MIN, INT64_MAX, false, 0, "invalid number \"-\""},
      {"+1", INT64_MIN, INT64_MAX, true, 1, ""},
      {"+", INT64_MIN, INT64_MAX, false, 0, "invalid number \"+\""},
      {"--1", INT64_MIN, INT64_MAX, false, 0, "invalid number \"--1\""},
      {" 1", INT64_MIN, INT64_MAX, false, 0, "invalid number \" 1\""},
      {"1 ", INT64_MIN, INT64_MAX, false, 0, "invalid number \"1 \""},
      {"12a", INT64_MIN, INT64_MAX, false, 0, "invalid number \"12a\""},
      {"0x10", INT64_MIN, INT64_MAX, false, 0, "invalid number \"0x10\""},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in, c.min, c.max);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) EXPECT_EQ(*r, c.want) << c.in;
    else {
      EXPECT_EQ(r.error().message(), c.err);
      // The expected kind follows from the expected text: messages that begin with "invalid" go
      // with the syntax error, the others with the range error.
      EXPECT_TRUE(Is(r.error(), std::string_view(c.err).starts_with("invalid") ? ErrNumberSyntax : ErrNumberRange));
    }
  }
}

TEST(WorkerGroupTest, BoundsConcurrency) {
  WorkerGroup g(3);
  std::atomic<int> inFlight{0}, peak{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    g.Go([&](const Context&) {
      int now = ++inFlight;
      int p = peak.load();
      // Raises peak to now unless another task has already stored more. A failed exchange reloads
      // p, so with now 2 and a peak just raised to 3 the loop ends without lowering it.
      while (now > p && !peak.compare_exchange_weak(p, now)) {}
      // Holds the task long enough for others to overlap with it; tasks that ended at once might
      // never show a breach of the limit.
      std::this_thread::sleep_for(2ms);
      --inFlight;
      ++done;
      return Error();
    });
  }
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.load(), 3);
}

TEST(WorkerGroupTest, CancelOnFirstError) {
  // The last argument makes the first error cancel the group's context. Two workers are needed:
  // with one, the sleeper would hold it for its 10 s before "boom" could run.
  WorkerGroup g(2, Context::Background(), true);
  std::atomic<int> started{0};
  std::atomic<bool> sawCancel{false};
  g.Go([&](const Context& ctx) {
    ++started;
    Error e = ctx.Sleep(10s);
    sawCancel = Is(e, ErrCanceled);
    return e;
  });
  g.Go([&](const Context&) {
    ++started;
    return Error::New("boom");
  });
  // The failure above cancels the group: tasks offered afterwards never run.
  while (!g.context().Done()) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) g.Go([&](const Context&) { ++started; return Error(); });
  Error e = g.Wait();
  // The sleeper ends with an error of its own, ErrCanceled, but later. Wait reports the first one.
  EXPECT_EQ(e.message(), "boom");
  EXPECT_TRUE(sawCancel.load());
  EXPECT_EQ(started.load(), 2);
}

TEST(WorkerGroupTest, WithoutCancelEveryTaskFinishes) {
  WorkerGroup g(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the task may run after the loop has moved on; a reference
    // would read a changed or dead variable.
    g.Go([&, i](const Context& ctx) {
      ++done;
      return i == 0 ? Error::New("first") : Error();
    });
  }
  EXPECT_EQ(g.Wait().message(), "first");
  EXPECT_EQ(done.load(), 6);
}

// A build upload may hand over tens of thousands of chunks: the group runs
// them on at most `limit` threads and never queues far ahead of them.
TEST(WorkerGroupTest, ManyTasksRunOnAFixedSetOfThreads) {
  constexpr size_t kLimit = 4;
  constexpr int kTasks = 10000;
  WorkerGroup g(kLimit);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> started{0};
  // Only the offering thread touches this, so it needs no lock, unlike ids, which the tasks fill
  // under mu.
  int maxAhead = 0;
  for (int i = 0; i < kTasks; ++i) {
    g.Go([&](const Context&) {
      ++started;
      std::lock_guard lk(mu);
      ids.insert(std::this_thread::get_id());
      return Error();
    });
    maxAhead = std::max(maxAhead, i + 1 - started.load());
  }
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(started.load(), kTasks);
  EXPECT_LE(ids.size(), kLimit);
  // When Go returns, at most 4 tasks wait in the queue and 4 more may have been taken by a thread
  // that has not yet counted them, which makes 8. An unbounded queue would let the loop run
  // thousands ahead.
  EXPECT_LE(maxAhead, static_cast<int>(2 * kLimit));
  // The group can be used again after Wait.
  g.Go([&](const Context&) { ++started; return Error(); });
  EXPECT_TRUE(g.Wait().ok());
  EXPECT_EQ(started.load(), kTasks + 1);
}

TEST(WorkerGroupTest, QueuedTasksAreDroppedByTheFirstError) {
  WorkerGroup g(1, Context::Background(), true);
  std::atomic<int> started{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  g.Go([&](const Context&) {
    ++started;
    std::unique_lock lk(mu);
    // Keeps the only worker busy until the second task has been offered, so that task is surely
    // still queued when the error comes. The predicate also covers a notify that arrives before
    // the wait begins.
    cv.wait(lk, [&] { return release; });
    return Error::New("first fails");
  });
  // Queued behind the running task (the queue holds one).
  g.Go([&](const Context&) { ++started; return Error(); });
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(g.Wait().message(), "first fails");
  // Only the failing task ran; the queued one was dropped.
  EXPECT_EQ(started.load(), 1);
}

TEST(WorkerGroupTest, ExceptionBecomesTheError) {
  WorkerGroup g(2);
  // The return type must be written out, as a body that only throws would be deduced as void. The
  // group has to catch the exception on its worker, since one that leaves a thread's function ends
  // the whole process.
  g.Go([](const Context&) -> Error { throw std::runtime_error("bad"); });
  EXPECT_EQ(g.Wait().message(), "task failed: bad");
}

}  // namespace
}  // namespace vellumar::base
