// The store: Open, View, Snapshot, Mutate with rollback, the folder lock,
// secrets, Reset and the default data folder.
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/log.h"
#include "base/file.h"
#include "json/record.h"
#include "store/durable.h"
#include "store/store.h"
#include "store/store_testutil.h"
#include "testutil/env.h"

namespace vellumar::store {
namespace {

using testing::Exists;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Save-failure injection: fails the named step of the durable write and
// counts the writes that were started.
std::atomic<int> gWrites{0};
std::string gFailStep;
base::Error hook(std::string_view step) {
  if (step == "open") gWrites++;
  if (!gFailStep.empty() && step == gFailStep) return base::Errorf("injected {} failure", step);
  return {};
}
struct FaultScope {
  explicit FaultScope(std::string step = "") {
    gFailStep = std::move(step);
    gWrites = 0;
    detail::SetFaultHookForTest(&hook);
  }
  ~FaultScope() {
    detail::SetFaultHookForTest(nullptr);
    gFailStep.clear();
  }
};


// Changes at every depth of the tree, each applied by a failing callback.
struct Change {
  const char* name;
  std::function<void(State&)> apply;
};
std::vector<Change> changes() {
  return {
      {"append top-level record", [](State& s) { s.Devices.push_back(model::Device{.ID = "device_new"}); }},
      {"clear a list", [](State& s) { s.Accounts.clear(); }},
      {"active account", [](State& s) { s.ActiveAccountID = "other"; }},
      {"screenshot file name",
       [](State& s) {
         s.Apps[0].Versions[0].Localizations[0].ScreenshotSets[0].Screenshots[0].FileName = "x.png";
       }},
      {"remove a screenshot set",
       [](State& s) { s.Apps[0].Versions[0].Localizations[0].ScreenshotSets.clear(); }},
      {"review attachment",
       [](State& s) { s.Apps[0].Versions[0].ReviewInfo->Attachments[0].Size = 99; }},
      {"drop review info", [](State& s) { s.Apps[0].Versions[0].ReviewInfo.reset(); }},
      {"build beta note", [](State& s) { s.Builds[0].BetaNotes["fr-FR"] = "essayez"; }},
      {"compliance answer", [](State& s) { s.Builds[0].UsesNonExemptEncryption.reset(); }},
      {"tester email", [](State& s) { s.BetaGroups[0].Testers[0].Email = "x@example.com"; }},
      {"review response", [](State& s) { s.CustomerReviews[0].Response->ResponseBody = "x"; }},
      {"team roles", [](State& s) { s.Teams[0].Roles.push_back("MEMBER"); }},
      {"certificate secret", [](State& s) { s.Certificates[0].P12Base64 = "changed"; }},
      {"profile content", [](State& s) { s.Profiles[0].ContentBase64.clear(); }},
      {"file path", [](State& s) { s.Files[0].Path = "/elsewhere"; }},
      {"settings nested free-form",
       [](State& s) { (*s.Settings.Advanced["nested"].asObject())["k"] = json::Value(1); }},
      {"demo mode", [](State& s) { s.Settings.DemoMode = false; }},
      {"whole state", [](State& s) { s = State{}; }},
  };
}

TEST(Mutate, CallbackErrorRollsBackAtEveryDepth) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const State before = s->Snapshot();
  const std::string file = ReadText(dir / "state.json");
  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    FaultScope count;
    const base::Error failure = base::Error::New("handler failed");
    base::Error got = s->Mutate([&](State& st) {
      c.apply(st);
      EXPECT_NE(st, before) << "the change must change something";
      return failure;
    });
    EXPECT_TRUE(got.SameAs(failure)) << "the very error comes back";
    EXPECT_EQ(s->Snapshot(), before);
    EXPECT_EQ(gWrites.load(), 0);
    EXPECT_EQ(ReadText(dir / "state.json"), file);
  }
}

// Readers key what they derive from the state on its revision: every
// change, at any depth, moves it, so does a Mutate that failed or changed
// nothing and a Reset, and within one View it holds still.
TEST(Mutate, EveryChangeMovesTheRevision) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    uint64_t before = s->Revision();
    ASSERT_FALSE(s->Mutate([&](State& st) {
      c.apply(st);
      return base::Error();
    }));
    EXPECT_GT(s->Revision(), before);
  }
  for (base::Error outcome : {base::Error::New("handler failed"), ErrNoStateChange}) {
    uint64_t before = s->Revision();
    (void)s->Mutate([&](State&) { return outcome; });
    EXPECT_NE(s->Revision(), before);
  }
  uint64_t seen = 0;
  ASSERT_FALSE(s->View([&](const State&) {
    seen = s->Revision();
    EXPECT_EQ(s->Revision(), seen);
    return base::Error();
  }));
  EXPECT_EQ(s->Revision(), seen);
  ASSERT_FALSE(s->Reset());
  EXPECT_NE(s->Revision(), seen);
}

TEST(Mutate, FailedSaveRollsBackAtEveryDepth) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const State before = s->Snapshot();
  const std::string file = ReadText(dir / "state.json");
  for (const char* step : {"open", "write", "sync", "close", "rename"}) {
    for (const auto& c : changes()) {
      SCOPED_TRACE(std::string(step) + ": " + c.name);
      FaultScope fail(step);
      base::Error got = s->Mutate([&](State& st) {
        c.apply(st);
        return base::Error();
      });
      ASSERT_TRUE(got);
      EXPECT_EQ(got.message(), std::string("injected ") + step + " failure");
      EXPECT_EQ(s->Snapshot(), before);
      EXPECT_EQ(ReadText(dir / "state.json"), file);
    }
  }
  // The store still works once saving works again.
  ASSERT_FALSE(s->Mutate([](State& st) {
    st.ActiveAccountID = "after";
    return base::Error();
  }));
  EXPECT_NE(ReadText(dir / "state.json").find("\"active_account_id\":\"after\""), std::string::npos);
}

// The backup of a change is the state the previous change committed: a
// failure after any number of earlier successes (and after failed saves)
// restores exactly the last committed state, at every depth.
TEST(Mutate, FailuresBetweenSuccessesRestoreTheLastCommittedState) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  State expected = s->Snapshot();
  int step = 0;
  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    ++step;
    auto commit = [&](State& st) {
      st.ActiveAccountID = "step " + std::to_string(step);
      st.Devices.push_back(model::Device{.ID = "device_" + std::to_string(step)});
    };
    ASSERT_FALSE(s->Mutate([&](State& st) {
      commit(st);
      return base::Error();
    }));
    commit(expected);
    EXPECT_EQ(s->Snapshot(), expected);
    EXPECT_TRUE(s->Mutate([&](State& st) {
      c.apply(st);
      return base::Error::New("handler failed");
    }));
    EXPECT_EQ(s->Snapshot(), expected);
    EXPECT_FALSE(s->Mutate([&](State& st) {
      c.apply(st);
      return ErrNoStateChange;
    }));
    EXPECT_EQ(s->Snapshot(), expected);
    {
      FaultScope fail("write");
      EXPECT_TRUE(s->Mutate([&](State& st) {
        c.apply(st);
        return base::Error();
      }));
    }
    EXPECT_EQ(s->Snapshot(), expected);
  }
  auto reread = Open(dir.path());
  ASSERT_FALSE(reread.ok()) << "the folder is still held";
  s.reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ((*again)->Snapshot(), expected);
}

// A document of many pieces (the save streams it as it is encoded) is the
// very text the encoder writes in one go.
TEST(Mutate, LargeDocumentIsWrittenWhole) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Mutate([](State& st) {
    for (int i = 0; i < 20000; ++i)
      st.Devices.push_back(model::Device{.ID = "device_" + std::to_string(i), .Name = std::string(60, 'n'),
                                         .UDID = "00008120-" + std::to_string(100000000 + i)});
    return base::Error();
  }));
  const std::string file = ReadText(dir / "state.json");
  ASSERT_GT(file.size(), size_t{3} << 20);
  auto doc = json::Unmarshal<persisted>(file);
  ASSERT_TRUE(doc.ok()) << doc.error().what();
  auto again = json::Marshal<persisted>(*doc);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*again == file) << "sizes " << again->size() << " and " << file.size();
  EXPECT_EQ(doc->Devices.size(), 20000u);

  // The next saves reuse the pieces' storage: a smaller document carries
  // nothing of the larger one before it.
  for (size_t keep : {size_t{700}, size_t{3}, size_t{0}}) {
    SCOPED_TRACE(keep);
    ASSERT_FALSE(s->Mutate([&](State& st) {
      st.Devices.resize(keep);
      st.Builds.push_back(model::Build{.ID = "build_" + std::to_string(keep)});
      return base::Error();
    }));
    const std::string smaller = ReadText(dir / "state.json");
    auto reread = json::Unmarshal<persisted>(smaller);
    ASSERT_TRUE(reread.ok()) << reread.error().what();
    EXPECT_EQ(reread->Devices.size(), keep);
    EXPECT_TRUE(json::Marshal<persisted>(*reread).value() == smaller);
  }
}

// A save encodes only the pieces whose records changed and takes the rest
// from the document it wrote before. After every kind of change, and after
// failed saves that leave kept pieces of a document never put in place,
// the file is what a fresh encoding of the state writes.
TEST(Mutate, UnchangedPiecesAreReusedAndTheFileStaysExact) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  auto device = [](int i, std::string_view name = "n") {
    return model::Device{.ID = "device_" + std::to_string(i), .Name = std::string(name),
                         .UDID = "00008120-" + std::to_string(100000000 + i)};
  };
  State expected = s->Snapshot();
  auto seed = [&](State& st) {
    st.Devices.clear();
    for (int i = 0; i < 1500; ++i) st.Devices.push_back(device(i));
    for (int i = 0; i < 1100; ++i) st.Builds.push_back(model::Build{.ID = "build_" + std::to_string(i)});
  };
  ASSERT_FALSE(s->Mutate([&](State& st) {
    seed(st);
    return base::Error();
  }));
  seed(expected);

  struct Step {
    const char* name;
    const char* fail;  // "" succeeds; "callback" or a save step fails
    std::function<void(State&)> apply;
  };
  const std::vector<Step> steps = {
      {"first record", "", [&](State& st) { st.Devices[0].Name = "first"; }},
      {"last record", "", [&](State& st) { st.Devices.back().Name = "last"; }},
      {"failed write of a middle record", "write", [&](State& st) { st.Devices[700].Name = "lost"; }},
      {"after the failed write", "", [&](State& st) { st.Builds[3].Version = "3"; }},
      {"failed rename of a written document", "rename", [&](State& st) { st.Devices[1].Name = "never"; }},
      {"after the failed rename", "", [&](State& st) { st.Devices[2].Name = "two"; }},
      {"failed callback", "callback", [&](State& st) { st.Devices[3].Name = "undone"; }},
      {"after the failed callback", "", [&](State& st) { st.Devices[4].Name = "four"; }},
      {"append", "", [&](State& st) { st.Devices.push_back(device(5000, "appended")); }},
      {"erase shifts the later pieces", "", [&](State& st) { st.Devices.erase(st.Devices.begin() + 600); }},
      {"cut at a piece boundary", "", [&](State& st) { st.Devices.resize(1024); }},
      {"one past the boundary", "", [&](State& st) { st.Devices.push_back(device(6000)); }},
      {"one short of the boundary", "", [&](State& st) { st.Devices.resize(1023); }},
      {"swap across pieces", "", [&](State& st) { std::swap(st.Devices[10], st.Devices[1000]); }},
      {"other field only", "", [&](State& st) { st.ActiveAccountID = "other"; }},
      {"list emptied", "", [&](State& st) { st.Builds.clear(); }},
      {"list back with other records", "",
       [&](State& st) {
         for (int i = 0; i < 900; ++i) st.Builds.push_back(model::Build{.ID = "again_" + std::to_string(i)});
       }},
      {"whole state", "", [&](State& st) { st = State{}; }},
      {"refilled", "", [&](State& st) { seed(st); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string fail = step.fail;
    base::Error err;
    {
      FaultScope scope(fail == "callback" ? "" : fail);
      err = s->Mutate([&](State& st) {
        step.apply(st);
        return fail == "callback" ? base::Error::New("handler failed") : base::Error();
      });
    }
    EXPECT_EQ(static_cast<bool>(err), !fail.empty());
    if (fail.empty()) step.apply(expected);
    // A secret saved between changes rewrites the document too.
    ASSERT_FALSE(s->SetAccountSecret("acct_1", model::AccountSecret{.P8PEM = std::string(step.name)}));

    const std::string file = ReadText(dir / "state.json");
    auto doc = json::Unmarshal<persisted>(file);
    ASSERT_TRUE(doc.ok()) << doc.error().what();
    EXPECT_TRUE(json::Marshal<persisted>(*doc).value() == file);
    EXPECT_EQ(doc->Devices, expected.Devices);
    EXPECT_EQ(doc->Builds, expected.Builds);
    EXPECT_EQ(doc->ActiveAccountID, expected.ActiveAccountID);
    EXPECT_EQ(s->Snapshot(), expected);
  }

  // A reset whose save fails keeps the state, and none of the pieces it
  // encoded for the fresh state reach a later document.
  {
    FaultScope fail("rename");
    EXPECT_TRUE(s->Reset());
  }
  EXPECT_EQ(s->Snapshot(), expected);
  ASSERT_FALSE(s->Mutate([](State& st) {
    st.Devices[0].Name = "after reset";
    return base::Error();
  }));
  expected.Devices[0].Name = "after reset";
  auto doc = json::Unmarshal<persisted>(ReadText(dir / "state.json"));
  ASSERT_TRUE(doc.ok()) << doc.error().what();
  EXPECT_EQ(static_cast<const State&>(*doc), expected);
}

std::vector<std::string> gLogLines;
void captureLog(std::string_view line) { gLogLines.emplace_back(line); }

TEST(Mutate, FolderFlushFailureAfterTheRenameIsLoggedNotReturned) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  gLogLines.clear();
  base::SetLogSink(&captureLog);
  {
    FaultScope fail("syncdir");
    // The new document is already in place when the folder flush fails, so
    // the change stands: memory and file agree.
    EXPECT_FALSE(s->SetAccountSecret("acct_1", model::AccountSecret{.P8PEM = "FRESH-SECRET"}));
  }
  base::SetLogSink(nullptr);
  EXPECT_EQ(s->AccountSecret("acct_1").P8PEM, "FRESH-SECRET");
  EXPECT_NE(ReadText(dir / "state.json").find("FRESH-SECRET"), std::string::npos);
  ASSERT_EQ(gLogLines.size(), 1u);
  EXPECT_NE(gLogLines[0].find("injected syncdir failure"), std::string::npos) << gLogLines[0];
  EXPECT_EQ(gLogLines[0].find("FRESH-SECRET"), std::string::npos);
}

TEST(Mutate, RealWriteFailureKeepsStateAndFile) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const State before = s->Snapshot();
  const std::string file = ReadText(dir / "state.json");
  // The temporary file's name is taken by a folder: the open fails for any
  // user, root included.
  ASSERT_EQ(::mkdir((dir / "state.json.tmp").c_str(), 0700), 0);
  base::Error got = s->Mutate([](State& st) {
    st.Apps.clear();
    return base::Error();
  });
  ASSERT_TRUE(got);
  EXPECT_NE(got.message().find("state.json.tmp"), std::string::npos) << got.what();
  EXPECT_TRUE(base::Is(got, ErrSaveFailed)) << "a failed save is told apart from a refused change";
  EXPECT_EQ(s->Snapshot(), before);
  EXPECT_EQ(ReadText(dir / "state.json"), file);

  // The callback's own refusal is returned as it is, never as a failed save.
  const base::Error refused = base::Error::New("app not found");
  base::Error back = s->Mutate([&](State&) { return refused; });
  EXPECT_TRUE(back.SameAs(refused));
  EXPECT_FALSE(base::Is(back, ErrSaveFailed));
}

// A failed save removes its temporary file at whatever step it failed:
// on a full disk the partial document would otherwise keep the disk full.
TEST(Mutate, AFailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const std::string file = ReadText(dir / "state.json");
  for (const char* step : {"write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    FaultScope fail(step);
    base::Error got = s->Mutate([](State& st) {
      st.Apps[0].Name = "changed";
      return base::Error();
    });
    ASSERT_TRUE(got);
    EXPECT_NE(got.message().find("injected"), std::string::npos) << got.what();
    EXPECT_FALSE(Exists(dir / "state.json.tmp"));
    EXPECT_EQ(ReadText(dir / "state.json"), file);
  }
}

// The same with a real write failure part way through the document: the
// file size limit stands in for a full disk (write fails with EFBIG after
// the first bytes went out).
#ifndef _WIN32
// These need what Windows lacks: a file size rlimit, FIFOs, symbolic links
// without privileges, and POSIX modes (the folder ACL takes their place).
TEST(Mutate, AWriteThatRunsOutOfRoomLeavesNoTemporaryFile) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const std::string file = ReadText(dir / "state.json");
  struct rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error got = s->Mutate([](State& st) {
    st.Apps[0].Name = std::string(1 << 20, 'n');
    return base::Error();
  });
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(got);
  EXPECT_NE(got.message().find("state.json.tmp: file too large"), std::string::npos) << got.what();
  EXPECT_FALSE(Exists(dir / "state.json.tmp"));
  EXPECT_EQ(ReadText(dir / "state.json"), file);
  EXPECT_EQ(s->Snapshot().Apps[0].Name, "A");
}

// Only a regular file is read as the state document; whatever else stands
// at its place is refused with the path and what to do, and left as it was.
TEST(Open, AStateFileThatIsNotARegularFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"named pipe", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "state.json").c_str(), 0600), 0); },
       "is a named pipe, not a regular file"},
      {"link to a device", [](const TempDir& d) { ASSERT_EQ(::symlink("/dev/null", (d / "state.json").c_str()), 0); },
       "is a symbolic link to /dev/null, a character device, not a regular file"},
      {"dangling link",
       [](const TempDir& d) { ASSERT_EQ(::symlink((d / "moved/state.json").c_str(), (d / "state.json").c_str()), 0); },
       "which does not exist: restore"},
      // Last: on a build without the check it would read without end.
      {"link to an endless device",
       [](const TempDir& d) { ASSERT_EQ(::symlink("/dev/zero", (d / "state.json").c_str()), 0); },
       "is a symbolic link to /dev/zero, a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    struct stat before{};
    ASSERT_EQ(::lstat((dir / "state.json").c_str(), &before), 0);
    auto opened = std::async(std::launch::async, [&] { return Open(dir.path()); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "Open did not return";
      // Give a reader blocked on the pipe its end of input so the test ends.
      int fd = ::open((dir / "state.json").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    auto s = opened.get();
    ASSERT_FALSE(s.ok());
    const std::string& msg = s.error().message();
    EXPECT_NE(msg.find("state file " + (dir / "state.json")), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    struct stat after{};
    ASSERT_EQ(::lstat((dir / "state.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
    EXPECT_FALSE(Exists(dir / "moved/state.json"));
    EXPECT_FALSE(Exists(dir / "state.json.tmp"));
  }
}

// A link to a regular file is read, and saves go to the file it names: the
// link stays a link.
TEST(Open, AStateFileLinkedElsewhereIsReadAndSavedThroughTheLink) {
  TempDir dir, elsewhere;
  WriteText(elsewhere / "kept.json", testing::kSmallDoc);
  ASSERT_EQ(::symlink((elsewhere / "kept.json").c_str(), (dir / "state.json").c_str()), 0);
  auto opened = Open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().what();
  EXPECT_EQ((*opened)->Snapshot().Apps.at(0).Name, "A");
  ASSERT_FALSE((*opened)->Mutate([](State& st) {
    st.Apps[0].Name = "renamed through the link";
    return base::Error();
  }));
  struct stat st{};
  ASSERT_EQ(::lstat((dir / "state.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(ReadText(elsewhere / "kept.json").find("renamed through the link"), std::string::npos);
  EXPECT_FALSE(Exists(elsewhere / "kept.json.tmp"));
  EXPECT_FALSE(Exists(dir / "state.json.tmp"));
}

// What a killed save or reset leaves behind is removed when the folder is
// opened next; what merely looks like it (a folder, a link, another name)
// is left alone, and so is everything the state refers to.
TEST(Open, RemovesWhatAKilledSaveOrResetLeftBehind) {
  TempDir dir, elsewhere;
  WriteText(dir / "state.json", testing::kSmallDoc);
  WriteText(dir / "state.json.tmp", "{\"half\": ");
  ASSERT_EQ(::mkdir((dir / "files.trash-1765000000123456789").c_str(), 0700), 0);
  WriteText(dir / "files.trash-1765000000123456789/file_1_a.ipa", "old upload");
  ASSERT_EQ(::mkdir((dir / "screenshots.trash-17").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "files.trash-mine").c_str(), 0700), 0);
  WriteText(elsewhere / "keep.txt", "not the store's");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "files.trash-42").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "files").c_str(), 0700), 0);
  WriteText(dir / "files/file_2_b.ipa", "a stored upload");
  {
    auto s = Open(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().what();
    EXPECT_EQ((*s)->Snapshot().Apps.at(0).Name, "A");
  }
  EXPECT_FALSE(Exists(dir / "state.json.tmp"));
  EXPECT_FALSE(Exists(dir / "files.trash-1765000000123456789"));
  EXPECT_FALSE(Exists(dir / "screenshots.trash-17"));
  EXPECT_TRUE(Exists(dir / "files.trash-mine"));
  EXPECT_TRUE(Exists(dir / "files.trash-42"));
  EXPECT_EQ(ReadText(elsewhere / "keep.txt"), "not the store's");
  EXPECT_EQ(ReadText(dir / "files/file_2_b.ipa"), "a stored upload");

  // A folder standing where the temporary file goes is not the store's to
  // remove (the next save names it instead).
  ASSERT_EQ(::mkdir((dir / "state.json.tmp").c_str(), 0700), 0);
  auto s = Open(dir.path());
  ASSERT_TRUE(s.ok()) << s.error().what();
  EXPECT_TRUE(Exists(dir / "state.json.tmp"));
  ::rmdir((dir / "state.json.tmp").c_str());
}

// An upload spooled by a run that was killed before it accepted the upload
// is removed; stored screenshots and attachments, and other hidden names,
// stay.
TEST(Open, RemovesUploadsSpooledByAKilledRun) {
  TempDir dir;
  WriteText(dir / "state.json", testing::kSmallDoc);
  for (const char* folder : {"screenshots", "review_attachments"})
    ASSERT_EQ(::mkdir((dir / folder).c_str(), 0700), 0);
  WriteText(dir / "screenshots/.upload-a1B2c3", "half an image");
  WriteText(dir / "review_attachments/.upload-Zz9y8X", "half a file");
  WriteText(dir / "screenshots/shot_1.png", "a stored screenshot");
  WriteText(dir / "review_attachments/revatt_1_a.pdf", "a stored attachment");
  WriteText(dir / "screenshots/.upload-notours", "another name");
  ASSERT_EQ(::mkdir((dir / "screenshots/.upload-dir123").c_str(), 0700), 0);
  {
    auto s = Open(dir.path());
    ASSERT_TRUE(s.ok()) << s.error().what();
  }
  EXPECT_FALSE(Exists(dir / "screenshots/.upload-a1B2c3"));
  EXPECT_FALSE(Exists(dir / "review_attachments/.upload-Zz9y8X"));
  EXPECT_EQ(ReadText(dir / "screenshots/shot_1.png"), "a stored screenshot");
  EXPECT_EQ(ReadText(dir / "review_attachments/revatt_1_a.pdf"), "a stored attachment");
  EXPECT_TRUE(Exists(dir / "screenshots/.upload-notours"));
  EXPECT_TRUE(Exists(dir / "screenshots/.upload-dir123"));
}

// Through a state file linked elsewhere, saves go beside the link's target,
// and so does the cleanup.
TEST(Open, RemovesTheStaleTemporaryBesideALinkedStateFile) {
  TempDir dir, elsewhere;
  WriteText(elsewhere / "kept.json", testing::kSmallDoc);
  WriteText(elsewhere / "kept.json.tmp", "half a save");
  ASSERT_EQ(::symlink((elsewhere / "kept.json").c_str(), (dir / "state.json").c_str()), 0);
  auto opened = Open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().what();
  EXPECT_FALSE(Exists(elsewhere / "kept.json.tmp"));
}

// World-traversable, unlike the scratch root of the tests.
constexpr const char* kReachableRoot = "/tmp";

// Runs the enclosing scope as an unprivileged user when the tests run as
// the superuser, whom folder permissions do not bind.
class Unprivileged {
 public:
  explicit Unprivileged(const std::string& dir) {
    if (::geteuid() != 0) return;
    if (::chown(dir.c_str(), kNobody, kNobody) != 0) return;
    if (::seteuid(kNobody) != 0) return;
    dropped_ = true;
  }
  ~Unprivileged() {
    if (dropped_) (void)::seteuid(0);
  }
  bool ok() const { return dropped_ || ::geteuid() != 0; }

 private:
  static constexpr uid_t kNobody = 65534;
  bool dropped_ = false;
};

TEST(Mutate, ReadOnlyFolderFailsTheSaveAtEveryDepth) {
  TempDir dir(kReachableRoot);
  WriteText(dir / "state.json", testing::kSmallDoc);
  ::chmod((dir / "state.json").c_str(), 0644);
  Unprivileged user(dir.path());
  if (!user.ok()) GTEST_SKIP() << "cannot run as an unprivileged user";
  auto opened = Open(dir.path());
  if (!opened.ok()) GTEST_SKIP() << "the test folder is not reachable unprivileged: " << opened.error().what();
  Store& s = **opened;
  const State before = s.Snapshot();
  const std::string file = ReadText(dir / "state.json");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  for (const auto& c : changes()) {
    SCOPED_TRACE(c.name);
    base::Error got = s.Mutate([&](State& st) {
      c.apply(st);
      return base::Error();
    });
    ASSERT_TRUE(got);
    EXPECT_NE(got.message().find("permission denied"), std::string::npos) << got.what();
    EXPECT_EQ(s.Snapshot(), before);
    EXPECT_EQ(ReadText(dir / "state.json"), file);
  }
  EXPECT_TRUE(s.SetPushSecret("push_channel_x", "OTHER"));
  EXPECT_EQ(s.PushSecret("push_channel_x"), "PUSHKEY");
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_FALSE(s.Mutate([](State&) { return base::Error(); }));
}

TEST(Open, DocumentWithoutReadPermissionNamesTheFileAndDoesNotSeed) {
  TempDir dir(kReachableRoot);
  WriteText(dir / "state.json", "{}");
  ::chmod((dir / "state.json").c_str(), 0000);
  Unprivileged user(dir.path());
  if (!user.ok()) GTEST_SKIP() << "cannot run as an unprivileged user";
  auto s = Open(dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("permission denied"), std::string::npos) << s.error().what();
  EXPECT_EQ(s.error().message().find("read state:"), std::string::npos);
  // It names the file and what to do about it.
  EXPECT_NE(s.error().message().find(dir / "state.json" + ": permission denied"), std::string::npos)
      << s.error().what();
  EXPECT_NE(s.error().message().find("fix its owner or mode"), std::string::npos) << s.error().what();
  EXPECT_FALSE(Exists(dir / "state.json.tmp"));
  EXPECT_EQ(testing::ModeOf(dir / "state.json"), 0u);
}

TEST(Open, ReadOnlyFolderNamesTheRefusedLockFileAndWhatToDo) {
  TempDir dir(kReachableRoot);
  WriteText(dir / "state.json", "{}");
  ASSERT_TRUE(base::MkdirAll(dir / "files", 0700).ok());
  Unprivileged user(dir.path());
  if (!user.ok()) GTEST_SKIP() << "cannot run as an unprivileged user";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  auto s = Open(dir.path());
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(s.ok());
  const std::string& msg = s.error().message();
  EXPECT_NE(msg.find(dir / "state.lock"), std::string::npos) << msg;
  EXPECT_NE(msg.find("permission denied"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("no such file"), std::string::npos) << "the refused creation is the cause: " << msg;
  EXPECT_NE(msg.find("make the data folder " + dir.path() + " writable"), std::string::npos) << msg;
}

TEST(Mutate, SaveIntoAReadOnlyFolderSaysWhatToDo) {
  TempDir dir(kReachableRoot);
  WriteText(dir / "state.json", testing::kSmallDoc);
  ::chmod((dir / "state.json").c_str(), 0644);
  Unprivileged user(dir.path());
  if (!user.ok()) GTEST_SKIP() << "cannot run as an unprivileged user";
  auto opened = Open(dir.path());
  ASSERT_TRUE(opened.ok()) << opened.error().what();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  base::Error got = (*opened)->Mutate([](State& st) {
    st.ActiveAccountID.clear();
    return base::Error();
  });
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(got);
  EXPECT_NE(got.message().find(dir / "state.json.tmp" + ": permission denied"), std::string::npos) << got.what();
  EXPECT_NE(got.message().find("writable by this user"), std::string::npos) << got.what();
}

TEST(Open, ExistingDataFolderBecomesPrivate) {
  TempDir dir;
  std::string data = dir / "wide";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  WriteText(data + "/state.json", "{}");
  auto s = Open(data);
  ASSERT_TRUE(s.ok()) << s.error().what();
  EXPECT_EQ(testing::ModeOf(data), 0700u);
}

#endif  // !_WIN32

// A state file another program keeps open (Windows cannot replace it
// then) is named as the cause, not the folder's permissions.
TEST(Mutate, AHeldStateFileIsNamedAsTheCause) {
  base::Error got = detail::Explain(base::Error::New("rename /d/state.json.tmp /d/state.json: device or resource busy"),
                                    EBUSY, "/d");
  EXPECT_NE(got.message().find("another program (a virus scanner, a backup or sync tool) kept the state file in the "
                               "data folder /d open"),
            std::string::npos)
      << got.what();
  EXPECT_EQ(got.message().find("writable"), std::string::npos) << got.what();
}

TEST(Mutate, ThrowingCallbackRollsBackAndReleasesTheLock) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const State before = s->Snapshot();
  base::Error got = s->Mutate([](State& st) -> base::Error {
    st.Apps.clear();
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(got);
  EXPECT_NE(got.message().find("boom"), std::string::npos);
  EXPECT_EQ(s->Snapshot(), before);
  // Lock released: both a reader and a writer get in.
  EXPECT_FALSE(s->View([](const State&) { return base::Error(); }));
  EXPECT_FALSE(s->Mutate([](State&) { return base::Error(); }));
  EXPECT_TRUE(s->View([](const State&) -> base::Error { throw 42; }));
  EXPECT_FALSE(s->Mutate([](State&) { return base::Error(); }));
}

TEST(Mutate, NoStateChangeUndoesAndWritesNothing) {
  const base::Error wrapped = base::Wrapf("nothing to strip: {}", ErrNoStateChange);
  for (const auto& sentinel : {ErrNoStateChange, wrapped}) {
    SCOPED_TRACE(sentinel.what());
    TempDir dir;
    auto s = testing::OpenDoc(dir);
    ASSERT_TRUE(s);
    const State before = s->Snapshot();
    FaultScope count;
    EXPECT_FALSE(s->Mutate([&](State& st) {
      st.Accounts.clear();
      return sentinel;
    }));
    EXPECT_EQ(s->Snapshot(), before);
    EXPECT_EQ(gWrites.load(), 0);
  }
}

TEST(Mutate, SuccessAlwaysWritesAndIsVisible) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  FaultScope count;
  EXPECT_FALSE(s->Mutate([](State&) { return base::Error(); }));
  EXPECT_EQ(gWrites.load(), 1);
  EXPECT_FALSE(s->Mutate([](State& st) {
    st.Builds[0].BetaNotes["de-DE"] = "probier es";
    return base::Error();
  }));
  EXPECT_EQ(s->Snapshot().Builds[0].BetaNotes.at("de-DE"), "probier es");
  s.reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Snapshot().Builds[0].BetaNotes.at("de-DE"), "probier es");
}

TEST(View, ReturnsTheCallbacksErrorItself) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const base::Error mine = base::Error::New("mine");
  EXPECT_TRUE(s->View([&](const State&) { return mine; }).SameAs(mine));
  std::string seen;
  EXPECT_FALSE(s->View([&](const State& st) {
    seen = st.ActiveAccountID;
    return base::Error();
  }));
  EXPECT_EQ(seen, "acct_1");
}

TEST(Snapshot, IsIndependentOfTheLiveState) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  State snap = s->Snapshot();
  snap.BetaGroups[0].Testers[0].Email = "changed@example.com";
  EXPECT_EQ(s->Snapshot().BetaGroups[0].Testers[0].Email, "t@example.com");
  State snap2 = s->Snapshot();
  ASSERT_FALSE(s->Mutate([](State& st) {
    st.CustomerReviews[0].Response->ResponseBody = "live";
    return base::Error();
  }));
  EXPECT_EQ(snap2.CustomerReviews[0].Response->ResponseBody, "thanks");
}

TEST(Open, SecondOpenOfTheSameFolderFailsAtOnce) {
  TempDir dir;
  auto first = testing::OpenDoc(dir);
  ASSERT_TRUE(first);
  auto second = Open(dir.path());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find(dir.path()), std::string::npos) << second.error().what();
  EXPECT_NE(second.error().message().find("in use"), std::string::npos);
  EXPECT_TRUE(second.error().Is(ErrInUse)) << "a desktop start tells a running one from a broken folder by it";
  first.reset();
  EXPECT_TRUE(Open(dir.path()).ok()) << "the lock goes with the store";
}

TEST(Open, UnreadableDocumentIsAReadErrorAndDoesNotSeed) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "state.json").c_str(), 0700), 0);
  auto s = Open(dir.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().find("read state:"), std::string::npos) << s.error().what();
  EXPECT_NE(s.error().message().find("state.json"), std::string::npos);
  EXPECT_FALSE(Exists(dir / "state.json.tmp"));
}

TEST(Open, CreatesPrivateFoldersAndFile) {
  TempDir dir;
  std::string data = dir / "nested/deeper";
  ASSERT_TRUE(base::MkdirAll(data, 0700).ok());
  WriteText(data + "/state.json", "{}");
  {
    // A leftover temporary file with a wide mode does not widen the document.
    WriteText(data + "/state.json.tmp", "junk");
    ::chmod((data + "/state.json.tmp").c_str(), 0644);
    auto s = Open(data);
    ASSERT_TRUE(s.ok()) << s.error().what();
    EXPECT_EQ((*s)->Dir(), data);
    EXPECT_EQ((*s)->FilesDir(), data + "/files");
    EXPECT_FALSE((*s)->Mutate([](State&) { return base::Error(); }));
  }
#ifndef _WIN32  // Windows has no such modes; the profile folder's ACL keeps others out
  EXPECT_EQ(testing::ModeOf(data + "/files"), 0700u);
  EXPECT_EQ(testing::ModeOf(data + "/state.json"), 0600u);
#endif
  EXPECT_FALSE(Exists(data + "/state.json.tmp"));
}

TEST(Open, OpenErrorForAFileInThePathIsReturned) {
  TempDir dir;
  WriteText(dir / "plain", "x");
  auto s = Open(dir / "plain");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("plain"), std::string::npos);
}

// --- secrets ------------------------------------------------------------------

TEST(Secrets, AccountSecretReplacesRemovesAndPersists) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AccountSecret("nobody"), model::AccountSecret{});

  ASSERT_FALSE(s->SetAccountSecret("acct_1", model::AccountSecret{.P8PEM = "NEWKEY"}));
  // Replaced, not merged: the cookies are gone.
  EXPECT_EQ(s->AccountSecret("acct_1"), model::AccountSecret{.P8PEM = "NEWKEY"});
  std::string doc = ReadText(dir / "state.json");
  EXPECT_NE(doc.find(R"("account_secrets":{"acct_1":{"p8":"NEWKEY"}})"), std::string::npos) << doc;

  ASSERT_FALSE(s->DeleteAccountSecret("acct_1"));
  EXPECT_EQ(s->AccountSecret("acct_1"), model::AccountSecret{});
  EXPECT_EQ(ReadText(dir / "state.json").find("account_secrets"), std::string::npos);

  ASSERT_FALSE(s->SetAccountSecret("acct_2", model::AccountSecret{.TrustTokens = "T"}));
  s.reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->AccountSecret("acct_2").TrustTokens, "T");
  EXPECT_EQ((*again)->PushSecret("push_channel_x"), "PUSHKEY");
}

TEST(Secrets, FailedSaveRestoresThePreviousEntry) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  const std::string file = ReadText(dir / "state.json");
  {
    FaultScope fail("rename");
    EXPECT_TRUE(s->SetPushSecret("push_channel_x", "OTHER"));
    EXPECT_TRUE(s->SetPushSecret("push_channel_new", "NEW"));
    EXPECT_TRUE(s->DeletePushSecret("push_channel_x"));
    EXPECT_TRUE(s->SetAccountSecret("acct_1", model::AccountSecret{.P8PEM = "X"}));
    EXPECT_TRUE(s->SetAccountSecret("acct_9", model::AccountSecret{.P8PEM = "X"}));
    EXPECT_TRUE(s->DeleteAccountSecret("acct_1"));
  }
  EXPECT_EQ(s->PushSecret("push_channel_x"), "PUSHKEY");
  EXPECT_EQ(s->PushSecret("push_channel_new"), "");
  EXPECT_EQ(s->AccountSecret("acct_1").P8PEM, "KEY");
  EXPECT_EQ(s->AccountSecret("acct_1").PortalCookies, "c=1");
  EXPECT_EQ(s->AccountSecret("acct_9"), model::AccountSecret{});
  EXPECT_EQ(ReadText(dir / "state.json"), file);
  // The next successful save writes exactly the restored maps.
  ASSERT_FALSE(s->SetPushSecret("push_channel_y", "Y"));
  std::string doc = ReadText(dir / "state.json");
  EXPECT_NE(doc.find(R"("push_secrets":{"push_channel_x":"PUSHKEY","push_channel_y":"Y"})"), std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("acct_9"), std::string::npos);
}

TEST(Secrets, NeverInErrorTexts) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  ASSERT_EQ(::mkdir((dir / "state.json.tmp").c_str(), 0700), 0);
  base::Error err = s->SetAccountSecret("acct_1", model::AccountSecret{.P8PEM = "TOP-SECRET-KEY"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("TOP-SECRET-KEY"), std::string::npos);
  EXPECT_EQ(err.message().find("KEY\""), std::string::npos);
}

// --- default data folder --------------------------------------------------------


TEST(DataDir, FollowsTheSettingsInOrder) {
  struct Case {
    const char* vellumar;
    const char* brindle;
    const char* home;
    const char* want;
  } cases[] = {
      {"  /data/with blanks ", "/other", "/home/u", "  /data/with blanks "},
      {"", "/legacy", "/home/u", "/legacy"},
      {nullptr, nullptr, "/home/u", "/home/u/.vellumar"},
      {nullptr, "", "/home/u/", "/home/u/.vellumar"},
      {nullptr, nullptr, nullptr, ".vellumar"},
      {"", "", "", ".vellumar"},
  };
  for (const auto& c : cases) {
    testutil::EnvGuard env{{"VELLUMAR_HOME", c.vellumar}, {"BRINDLECART_HOME", c.brindle}, {base::kHomeEnv, c.home}};
    EXPECT_EQ(DataDir(), c.want);
  }
}

// Each save replaces the document that the one before it wrote.
TEST(Mutate, FiftySavesInARowAllLand) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  for (int i = 0; i < 50; ++i) {
    base::Error err = s->Mutate([i](State& st) {
      model::Device d;
      d.ID = fmt::format("dev-{}", i);
      d.UDID = fmt::format("{:040}", i);
      st.Devices.push_back(d);
      return base::Error();
    });
    ASSERT_FALSE(err) << i << ": " << err.what();
  }
  s.reset();
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().what();
  auto snap = (*again)->Snapshot();
  int found = 0;
  for (const auto& d : snap.Devices) found += d.ID.rfind("dev-", 0) == 0;
  EXPECT_EQ(found, 50);
  EXPECT_FALSE(Exists(dir / "state.json.tmp"));
}

// The default data folder under a home whose path is not ASCII (a Chinese
// user name) is made, saved into and read back.
TEST(Open, DefaultFolderUnderANonAsciiHomeWorks) {
  TempDir dir;
  std::string home = dir / "Users/张伟";
  ASSERT_FALSE(base::MkdirAll(home, 0700));
  testutil::EnvGuard env{{"VELLUMAR_HOME", nullptr}, {"BRINDLECART_HOME", nullptr}, {base::kHomeEnv, home.c_str()}};
  EXPECT_EQ(DataDir(), home + "/.vellumar");
  {
    auto s = Open("");
    ASSERT_TRUE(s.ok()) << s.error().what();
    EXPECT_FALSE((*s)->Mutate([](State& st) {
      model::Device d;
      d.ID = "dev-中文";
      d.Name = "测试设备";
      st.Devices.push_back(d);
      return base::Error();
    }));
  }
  EXPECT_TRUE(Exists(home + "/.vellumar/state.json"));
  auto again = Open("");
  ASSERT_TRUE(again.ok()) << again.error().what();
  bool seen = false;
  for (const auto& d : (*again)->Snapshot().Devices) seen |= d.ID == "dev-中文" && d.Name == "测试设备";
  EXPECT_TRUE(seen);
}

TEST(Open, EmptyDirMeansTheDefaultFolder) {
  TempDir dir;
  std::string data = dir / "home-data";
  ASSERT_TRUE(base::MkdirAll(data, 0700).ok());
  WriteText(data + "/state.json", "{}");
  testutil::EnvGuard env{{"VELLUMAR_HOME", data.c_str()}};
  auto s = Open("");
  ASSERT_TRUE(s.ok()) << s.error().what();
  EXPECT_EQ((*s)->Dir(), data);
  EXPECT_TRUE(Exists(data + "/files"));
}

}  // namespace
}  // namespace vellumar::store

namespace vellumar::store {
namespace {

TEST(Reentry, NestedCallsAreRefusedOrServedWithoutDeadlock) {
  TempDir dir;
  auto s = testing::OpenDoc(dir);
  ASSERT_TRUE(s);
  base::Error nestedMutate, nestedView, nestedSecret;
  State nestedSnap;
  std::string nestedPush;
  base::Error outer = s->Mutate([&](State& st) {
    st.ActiveAccountID = "inside";
    nestedMutate = s->Mutate([](State&) { return base::Error(); });
    nestedView = s->View([](const State&) { return base::Error(); });
    nestedSecret = s->SetPushSecret("push_channel_x", "NESTED");
    nestedSnap = s->Snapshot();
    nestedPush = s->PushSecret("push_channel_x");
    return base::Error();
  });
  EXPECT_FALSE(outer);
  EXPECT_TRUE(nestedMutate);
  EXPECT_TRUE(nestedView);
  EXPECT_TRUE(nestedSecret);
  EXPECT_EQ(nestedSnap.ActiveAccountID, "inside");
  EXPECT_EQ(nestedPush, "PUSHKEY");
  EXPECT_EQ(s->PushSecret("push_channel_x"), "PUSHKEY");
  EXPECT_TRUE(s->View([&](const State&) { return s->Reset(); }));
  EXPECT_EQ(s->Snapshot().ActiveAccountID, "inside");
  // A second store is a different lock: calls on it from a callback work.
  TempDir other;
  auto s2 = testing::OpenDoc(other);
  ASSERT_TRUE(s2);
  EXPECT_FALSE(s->View([&](const State&) { return s2->Mutate([](State&) { return base::Error(); }); }));
}

TEST(Open, EmptyAccountSecretsAreDropped) {
  TempDir dir;
  auto s = testing::OpenDoc(dir, R"({"account_secrets":{"a":{},"b":null,"c":{"p8":"K"}}})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Mutate([](State&) { return base::Error(); }));
  EXPECT_NE(ReadText(dir / "state.json").find(R"("account_secrets":{"c":{"p8":"K"}})"), std::string::npos)
      << ReadText(dir / "state.json");
}

}  // namespace
}  // namespace vellumar::store

namespace vellumar::store {
namespace {

// A certificate's waiting private key travels in the secret side map, and
// only while it is set.
TEST(CertSecrets, WaitingKeyIsKeptAcrossReopenAndOnlyWhileSet) {
  TempDir dir;
  {
    auto s = testing::OpenDoc(dir);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->Mutate([](State& st) {
      model::Certificate waiting, plain;
      waiting.ID = "C1";
      waiting.Password = "pw";
      waiting.PendingKeyPEM = "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n";
      plain.ID = "C2";
      plain.Password = "pw2";
      st.Certificates = {waiting, plain};
      return base::Error();
    }));
  }
  std::string doc = ReadText(dir / "state.json");
  EXPECT_NE(doc.find(R"("C1":{"cer":"","key":"-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n","p12":"","password":"pw"})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("C2":{"cer":"","p12":"","password":"pw2"})"), std::string::npos);
  auto again = Open(dir.path());
  ASSERT_TRUE(again.ok());
  auto st = (*again)->Snapshot();
  ASSERT_EQ(st.Certificates.size(), 2u);
  EXPECT_EQ(st.Certificates[0].PendingKeyPEM, "-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY-----\n");
  EXPECT_TRUE(st.Certificates[1].PendingKeyPEM.empty());
}

}  // namespace
}  // namespace vellumar::store

namespace vellumar::store {
namespace {

// Three apps of the small document's shape (app_a, app_b, app_c, each with
// version ver_<x> and its localization), saved as the state of dir.
std::unique_ptr<Store> OpenThreeApps(const TempDir& dir) {
  auto s = testing::OpenDoc(dir);
  if (!s) return nullptr;
  EXPECT_FALSE(s->Mutate([](State& st) {
    for (const char* x : {"b", "c"}) {
      model::App app = st.Apps[0];
      app.ID = std::string("app_") + x;
      app.Versions[0].ID = std::string("ver_") + x;
      app.Versions[0].AppID = app.ID;
      app.Versions[0].Localizations[0].ID = std::string("loc_") + x;
      st.Apps.push_back(std::move(app));
    }
    return base::Error();
  }));
  return s;
}

// Two stores of the same three apps, the same file in each folder: one
// for changes without a scope, one for the same changes with theirs.
std::pair<std::unique_ptr<Store>, std::unique_ptr<Store>> OpenTwins(const TempDir& plainDir, const TempDir& scopedDir) {
  if (!OpenThreeApps(plainDir)) return {};
  WriteText(scopedDir / "state.json", ReadText(plainDir / "state.json"));
  auto plain = Open(plainDir.path()), scoped = Open(scopedDir.path());
  if (!plain.ok() || !scoped.ok()) return {};
  return {std::move(plain).value(), std::move(scoped).value()};
}

struct ScopedChange {
  const char* name;
  Scope scope;
  std::function<void(State&)> apply;
};

// Changes that stay inside the scope they declare.
std::vector<ScopedChange> honestChanges() {
  return {
      {"one localization's text", Scope::AppOfVersion("ver_b"),
       [](State& s) { s.Apps[1].Versions[0].Localizations[0].WhatsNew = "fixes"; }},
      {"a localization added", Scope::AppOfVersion("ver_c"),
       [](State& s) {
         model::Localization l = s.Apps[2].Versions[0].Localizations[0];
         l.ID = "loc_c2";
         l.Locale = "fr-FR";
         s.Apps[2].Versions[0].Localizations.push_back(l);
       }},
      {"a version's own member and a review secret", Scope::AppOfVersion("ver_a"),
       [](State& s) {
         s.Apps[0].Versions[0].Copyright = "2026 Me";
         s.Apps[0].Versions[0].ReviewInfo->DemoAccountPassword = "hunter2";
       }},
      {"an app's name", Scope::App("app_c"), [](State& s) { s.Apps[2].Name = "C renamed"; }},
      {"an app's id", Scope::App("app_b"), [](State& s) { s.Apps[1].ID = "app_b2"; }},
      {"two apps apart", Scope::App("app_a").AndApp("app_c"),
       [](State& s) {
         s.Apps[0].Status = "REMOVED";
         s.Apps[2].Versions[0].Localizations[0].Keywords = "k";
       }},
      {"a device added", Scope::Of(&State::Devices),
       [](State& s) { s.Devices.push_back(model::Device{.ID = "device_new", .UDID = "U1"}); }},
      {"settings and devices", Scope::Of(&State::Settings).And(&State::Devices),
       [](State& s) {
         s.Settings.Advanced["counter"] = json::Value(3);
         s.Devices.push_back(model::Device{.ID = "device_x"});
       }},
      {"an app added under the whole list", Scope::Of(&State::Apps),
       [](State& s) { s.Apps.push_back(model::App{.ID = "app_d"}); }},
      {"everything", Scope::All(), [](State& s) { s.Builds.clear(); }},
  };
}

// A scoped change is saved exactly as the same change without a scope: the
// same bytes on disk, the same state, before and after a reopen; a failed
// save of it puts everything back.
TEST(Scope, AScopedChangeSavesWhatAnUnscopedOneSaves) {
  for (const auto& c : honestChanges()) {
    SCOPED_TRACE(c.name);
    TempDir plainDir, scopedDir;
    auto [plain, scoped] = OpenTwins(plainDir, scopedDir);
    ASSERT_TRUE(plain && scoped);
    const State before = scoped->Snapshot();
    const std::string file = ReadText(scopedDir / "state.json");
    {
      FaultScope fail("sync");
      base::Error got = scoped->Mutate(c.scope, [&](State& st) {
        c.apply(st);
        return base::Error();
      });
      EXPECT_TRUE(base::Is(got, ErrSaveFailed)) << got.message();
      EXPECT_EQ(scoped->Snapshot(), before);
      EXPECT_EQ(ReadText(scopedDir / "state.json"), file);
    }
    ASSERT_FALSE(plain->Mutate([&](State& st) {
      c.apply(st);
      return base::Error();
    }));
    ASSERT_FALSE(scoped->Mutate(c.scope, [&](State& st) {
      c.apply(st);
      return base::Error();
    }));
    EXPECT_EQ(ReadText(scopedDir / "state.json"), ReadText(plainDir / "state.json"));
    EXPECT_EQ(scoped->Snapshot(), plain->Snapshot());
    EXPECT_NE(scoped->Snapshot(), before);
    scoped.reset();
    EXPECT_EQ(Open(scopedDir.path()).value()->Snapshot(), plain->Snapshot());
  }
}

// The same changes one after another on one store, scoped and beside the
// same changes unscoped on another: after each, the two files hold the same
// bytes, and each store reopened holds what it held (a scoped change leaves
// the pieces it did not look at as the next change needs them).
TEST(Scope, ScopedChangesInTurnSaveWhatUnscopedOnesSave) {
  TempDir plainDir, scopedDir;
  auto [plain, scoped] = OpenTwins(plainDir, scopedDir);
  ASSERT_TRUE(plain && scoped);
  auto changes = honestChanges();
  // Each twice over, so that a change meets the pieces every other one left.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      auto apply = [&, round](State& st) {
        c.apply(st);
        if (round == 1 && !st.Apps.empty()) st.Apps.back().Name += "+";
        return base::Error();
      };
      // The second round's extra edit is to the last app: the scoped store
      // declares it too.
      Scope scope = c.scope;
      if (round == 1) {
        std::string last;
        (void)scoped->View([&](const State& st) {
          if (!st.Apps.empty()) last = st.Apps.back().ID;
          return base::Error();
        });
        scope.AndApp(last);
      }
      base::Error p = plain->Mutate(apply), q = scoped->Mutate(scope, apply);
      ASSERT_EQ(bool(p), bool(q)) << p.message() << " / " << q.message();
      ASSERT_EQ(ReadText(scopedDir / "state.json"), ReadText(plainDir / "state.json"));
      ASSERT_EQ(scoped->Snapshot(), plain->Snapshot());
    }
  const State held = scoped->Snapshot();
  scoped.reset();
  EXPECT_EQ(Open(scopedDir.path()).value()->Snapshot(), held);
}

// A change that reaches outside the scope it declared would be saved in
// part; test builds catch it: it is refused as a failed save, and nothing
// of it stays, in the state or on disk.
TEST(Scope, AChangeOutsideItsScopeIsRefusedAndUndone) {
#ifdef NDEBUG
  GTEST_SKIP() << "scopes are checked in test builds only";
#endif
  const std::vector<ScopedChange> lies = {
      {"a device beside a localization", Scope::AppOfVersion("ver_a"),
       [](State& s) {
         s.Apps[0].Versions[0].Localizations[0].WhatsNew = "fixes";
         s.Devices.push_back(model::Device{.ID = "device_new"});
       }},
      {"the next app", Scope::App("app_a"), [](State& s) { s.Apps[1].Name = "B renamed"; }},
      {"an app between two declared", Scope::App("app_a").AndApp("app_c"),
       [](State& s) {
         s.Apps[0].Name = "A renamed";
         s.Apps[1].Versions[0].Localizations[0].Keywords = "k";
         s.Apps[2].Name = "C renamed";
       }},
      {"an app added", Scope::App("app_a"), [](State& s) { s.Apps.push_back(model::App{.ID = "app_d"}); }},
      {"a version of no app", Scope::AppOfVersion("ver_none"), [](State& s) { s.Apps[0].Name = "x"; }},
      {"settings beside devices", Scope::Of(&State::Devices),
       [](State& s) {
         s.Devices.clear();
         s.Settings.Proxy = "http://proxy";
       }},
      {"a certificate secret", Scope::Of(&State::Devices),
       [](State& s) { s.Certificates[0].P12Base64 = "changed"; }},
  };
  TempDir dir;
  auto s = OpenThreeApps(dir);
  ASSERT_TRUE(s);
  const State before = s->Snapshot();
  const std::string file = ReadText(dir / "state.json");
  for (const auto& c : lies) {
    SCOPED_TRACE(c.name);
    FaultScope count;
    base::Error got = s->Mutate(c.scope, [&](State& st) {
      c.apply(st);
      return base::Error();
    });
    EXPECT_TRUE(base::Is(got, ErrSaveFailed)) << got.message();
    EXPECT_NE(got.message().find("outside its declared scope"), std::string::npos) << got.message();
    EXPECT_EQ(gWrites.load(), 0);
    EXPECT_EQ(s->Snapshot(), before);
    EXPECT_EQ(ReadText(dir / "state.json"), file);
  }
  // The same store goes on saving honest changes.
  ASSERT_FALSE(s->Mutate(Scope::App("app_b"), [](State& st) {
    st.Apps[1].Name = "B";
    return base::Error();
  }));
  s.reset();
  EXPECT_EQ(Open(dir.path()).value()->Snapshot().Apps[1].Name, "B");
}

}  // namespace
}  // namespace vellumar::store
