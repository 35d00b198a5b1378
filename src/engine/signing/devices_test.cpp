// Test devices: UDID rules, the remote merge, bulk registration with its
// bound of four calls in flight, pasted and uploaded lists, update, delete,
// reset and the reset permission.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "engine/signing/devices.h"
#include "engine/engine_testutil.h"
#include "engine/signing/signing_testutil.h"
#include "engine/core/envelope.h"
#include "fakes/fake_asc.h"
#include "fakes/fake_freesign.h"
#include "fakes/fake_portal.h"
#include "fakes/keys.h"

namespace vellumar::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Gives an enabled IOS device with no model and no creation time. The merge tests rely on those
// two gaps: a field that the remote list should win or lose has to be set by the test itself.
model::Device storedDevice(std::string id, std::string udid, std::string name = "Stored") {
  model::Device d;
  d.ID = std::move(id);
  d.UDID = std::move(udid);
  d.Name = std::move(name);
  d.Platform = "IOS";
  d.Status = "ENABLED";
  d.Enabled = true;
  return d;
}

// Reads a list element without a bounds or type check, so a test must assert the list's size
// first. A null list, which bulk replies use for an empty one, cannot be indexed this way.
json::Value at(const json::Value& list, size_t i) { return (*list.asArray())[i]; }


// Builds one App Store Connect device as the fake sends it. The extra text is pasted in after the
// status attribute, so it must start with a comma. An extra status therefore repeats the key, and
// a test that passes one relies on the later value winning.
std::string deviceResource(const std::string& id, const std::string& udid, const std::string& extra = "") {
  return fakes::ResourceJSON("devices", id,
                             R"({"name":"Remote )" + id + R"(","udid":")" + udid + R"(","platform":"IOS","status":"ENABLED")" +
                                 extra + "}");
}

// ---- create ----

struct CreateCase {
  // An accepted case fills in udid, platform and name and leaves message empty; a refused case
  // fills in message alone. The test loop reads one group or the other depending on status.
  std::string body;
  int status;
  std::string udid, platform, name, message;
};

// Pins how the create route normalises its input when no Apple back end is involved. The UDID,
// platform and name rules are checked on the reply, and the store is checked for exactly one new
// device or none.
TEST(DeviceCreate, DemoUDIDPlatformAndNameRules) {
  // Dashes and spaces are dropped, letters go to upper case, and a 24-digit UDID gets its dash
  // back after the eighth digit: 0000812000-1A2B3C4D5E6F72 comes out as 00008120-001A2B3C4D5E6F72.
  // The 40-digit form stays undashed. Both macos and MacOSX give MAC_OS, while tvos falls back to
  // IOS. A name of blanks counts as no name. The refused rows are too short, hold the letter g,
  // have 23 digits, or break off inside the JSON.
  const CreateCase cases[] = {
      {R"({"udid":"00008120001a2b3c4d5e6f70","name":"Phone"})", 200, kUDID24, "IOS", "Phone", ""},
      {R"({"udid":"01234567-89ab cdef0123-4567 89ABCDEF01234567","platform":"macos"})", 200, kUDID40, "MAC_OS",
       "My Device", ""},
      {R"({"udid":" 00008120-001A2B3C4D5E6F71 ","platform":"tvos","name":"   "})", 200,
       "00008120-001A2B3C4D5E6F71", "IOS", "My Device", ""},
      {R"({"udid":"0000812000-1A2B3C4D5E6F72","platform":"MacOSX"})", 200, "00008120-001A2B3C4D5E6F72", "MAC_OS",
       "My Device", ""},
      {R"({"udid":"abc"})", 400, "", "", "", "invalid UDID"},
      {R"({"udid":"00008120001a2b3c4d5e6f7g"})", 400, "", "", "", "invalid UDID"},
      {R"({"udid":"00008120001a2b3c4d5e6f7"})", 400, "", "", "", "invalid UDID"},
      {R"({"udid":)", 400, "", "", "", "unexpected EOF"},
  };
  // A new store for each case keeps the size checks exact: after one request the list must hold
  // one device, or none after a refusal.
  for (const auto& c : cases) {
    TestStore ts;
    Harness h({.store = ts.get(), .demo = true});
    auto rep = h.send("POST", "/api/account/devices", c.body);
    ASSERT_EQ(rep.status, c.status) << c.body << " " << rep.body;
    if (c.status != 200) {
      EXPECT_EQ(rep.message(), c.message) << c.body;
      EXPECT_TRUE(ts.snapshot().Devices.empty());
      // A refusal carries no device, so the field checks below would read absent values.
      continue;
    }
    auto d = rep.data();
    EXPECT_EQ(d["udid"].stringOr(""), c.udid) << c.body;
    EXPECT_EQ(d["platform"].stringOr(""), c.platform) << c.body;
    EXPECT_EQ(d["name"].stringOr(""), c.name) << c.body;
    EXPECT_EQ(d["status"].stringOr(""), "ENABLED");
    EXPECT_TRUE(d["enabled"].boolOr(false));
    // A device made in demo mode gets a local id, the kind isLocalDeviceID recognises. Its 15
    // characters are the seven of the prefix and eight more.
    EXPECT_TRUE(base::HasPrefix(d["id"].stringOr(""), "device_"));
    EXPECT_EQ(d["id"].stringOr("").size(), 15u);
    ASSERT_EQ(ts.snapshot().Devices.size(), 1u);
  }
}

// The request spells the stored UDID in lower case and without its dash, so the conflict can be
// found only after normalisation. The message names the normalised form, and the full comparison
// of the list shows that the stored record was not touched either.
TEST(DeviceCreate, DemoRefusesAStoredUDIDAndKeepsTheList) {
  store::State st;
  st.Devices.push_back(storedDevice("d1", kUDID24));
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.send("POST", "/api/account/devices", R"({"udid":"00008120001a2b3c4d5e6f70"})");
  EXPECT_EQ(rep.status, 409);
  EXPECT_EQ(rep.message(), "device already registered: " + kUDID24);
  EXPECT_EQ(ts.snapshot().Devices, st.Devices);
}

// Against Apple, a UDID that is already stored is no conflict, unlike in demo mode: the new
// registration takes over the old entry. The match is by UDID, since the id changes from d1 to R9.
TEST(DeviceCreate, LiveReplacesTheStoredEntryInPlace) {
  store::State st;
  st.Devices = {storedDevice("d0", kUDID40), storedDevice("d1", kUDID24), storedDevice("d2", "X")};
  LiveASC live(st);
  // The checks inside the handler look at what Apple would receive: the normalised UDID and the
  // default platform, although the request named no platform.
  live.fake.On("POST", "/v1/devices", [](const fakes::RecordedRequest& r) {
    auto body = json::Parse(r.body);
    EXPECT_TRUE(body.ok());
    EXPECT_EQ((*body)["data"]["attributes"]["udid"].stringOr(""), kUDID24);
    EXPECT_EQ((*body)["data"]["attributes"]["platform"].stringOr(""), "IOS");
    return fakes::FakeReply::JSON(201, fakes::SingleReply(deviceResource("R9", kUDID24)));
  });
  auto rep = live.h.send("POST", "/api/account/devices", R"({"udid":"00008120001A2B3C4D5E6F70","name":"New"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto devices = live.ts.snapshot().Devices;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[1].ID, "R9");
  // The fake answers with the name Remote R9, so finding New here proves that the requested name
  // is stored and not the one in Apple's reply.
  EXPECT_EQ(devices[1].Name, "New");
  // The neighbours keep their places, which rules out an implementation that removes the old entry
  // and appends the new one at the end.
  EXPECT_EQ(devices[0].ID, "d0");
  EXPECT_EQ(devices[2].ID, "d2");
}

// A refusal by Apple reaches the client as 502 and not as Apple's own 409, so it cannot be
// mistaken for the local conflict answer. Nothing may be stored before Apple has accepted the
// device.
TEST(DeviceCreate, LiveAppleFailureKeepsTheStoredList) {
  store::State st;
  st.Devices = {storedDevice("d0", kUDID40)};
  LiveASC live(st);
  live.fake.On("POST", "/v1/devices", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(409, R"({"errors":[{"status":"409","detail":"A device with number already exists"}]})");
  });
  auto rep = live.h.send("POST", "/api/account/devices", R"({"udid":")" + kUDID24 + R"("})");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 注册设备失败：")) << rep.message();
  EXPECT_EQ(live.ts.snapshot().Devices, st.Devices);
}

// The active account is in web mode and the test stores no secret for it, so no back end can be
// built. The client then gets the missing key error as a 400, before any registration is tried.
TEST(DeviceCreate, LiveWithoutAnyCredentialAnswersTheKeyError) {
  store::State st;
  addActiveAccount(st, "acct1", std::string(model::kModeWeb));
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = false});
  auto rep = h.send("POST", "/api/account/devices", R"({"udid":")" + kUDID24 + R"("})");
  EXPECT_EQ(rep.status, 400) << rep.body;
  EXPECT_EQ(rep.message(), errNoASCKey.message());
}

// ---- refresh ----

TEST(DeviceList, RefreshMergesFromAppStoreConnect) {
  store::State st;
  auto kept = storedDevice("R1", kUDID24, "Old name");
  kept.Model = "iPhone 15";
  kept.CreatedAt = base::Time::Date(2025, 1, 2, 3, 4, 5);
  // This entry shares no id with the remote list. It can pass on its model only through the UDID,
  // which the fake sends in lower case under the id R2.
  auto byUDID = storedDevice("local_1", kUDID40);
  byUDID.Model = "iPad";
  st.Devices = {storedDevice("gone", "00008120-0000000000000001"), kept, byUDID};
  LiveASC live(st);
  // R2 tests the UDID match, R1 the id match with a repeated status key whose second value is
  // DISABLED, and R3 the fallbacks for a missing name, a missing status and a model of the wrong
  // type.
  live.fake.On("GET", "/v1/devices", [](const fakes::RecordedRequest& r) {
    EXPECT_EQ(r.query, "limit=200");
    return fakes::FakeReply::JSON(
        200, fakes::ListReply({deviceResource("R2", base::ToLower(kUDID40), R"(,"addedDate":"2026-03-01T10:00:00.000+0000")"),
                               deviceResource("R1", kUDID24, R"(,"addedDate":"2026-03-02T10:00:00Z","status":"DISABLED")"),
                               fakes::ResourceJSON("devices", "R3", R"({"udid":"not-a-udid","model":7})")}));
  });
  auto rep = live.h.get("/api/account/devices");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // The first request goes to Apple although devices are already stored: a filled list in the
  // state does not count as a cache hit.
  EXPECT_EQ(rep.header.Get("X-Cache"), "MISS");
  auto devices = live.ts.snapshot().Devices;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].ID, "R2");
  EXPECT_EQ(devices[0].UDID, kUDID40) << "normalised";
  EXPECT_EQ(devices[0].Model, "iPad") << "matched by UDID";
  EXPECT_EQ(devices[1].ID, "R1");
  EXPECT_EQ(devices[1].Name, "Remote R1");
  EXPECT_EQ(devices[1].Model, "iPhone 15");
  // R1 arrives with an added date in 2026, yet the stored date in 2025 wins. The stored name, in
  // contrast, gives way to the remote one.
  EXPECT_EQ(devices[1].CreatedAt, kept.CreatedAt) << "a known creation time stays";
  EXPECT_FALSE(devices[1].Enabled);
  EXPECT_EQ(devices[2].UDID, "not-a-udid") << "kept as sent";
  EXPECT_EQ(devices[2].Name, "Device");
  EXPECT_EQ(devices[2].Status, "ENABLED");
  EXPECT_EQ(devices[2].Model, "") << "a model that is no text counts as empty";

  // The second request is answered without a call to Apple, and refresh=1 goes past the cache.
  // Three requests therefore make two remote calls, the count checked below.
  EXPECT_EQ(live.h.get("/api/account/devices").header.Get("X-Cache"), "HIT");
  EXPECT_EQ(live.h.get("/api/account/devices?refresh=1").header.Get("X-Cache"), "BYPASS");
  EXPECT_EQ(live.fake.Count("GET", "/v1/devices"), 2u);
}

// A failed fetch must not be merged as if it were an empty list, since the merge drops stored
// devices that the remote list lacks and would empty the team's list.
TEST(DeviceList, RemoteFailureIsAnsweredWithThePrefixAndStoresNothing) {
  store::State st;
  st.Devices = {storedDevice("d0", kUDID40)};
  LiveASC live(st);
  live.fake.On("GET", "/v1/devices", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(500, R"({"errors":[{"detail":"boom"}]})");
  });
  auto rep = live.h.get("/api/account/devices");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "Apple 设备列表同步失败：")) << rep.message();
  EXPECT_EQ(live.ts.snapshot().Devices, st.Devices);
}

// The empty list has to be written as an array, not as null, unlike the two lists of a bulk reply.
// Demo mode has no remote fetch to report on, so the cache header is absent.
TEST(DeviceList, DemoAnswersTheStoredListAndAnEmptyOneAsArray) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.get("/api/account/devices");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(base::TrimSpaceCopy(rep.body), R"({"data":[]})");
  EXPECT_FALSE(rep.header.Has("X-Cache"));
}

// The stored device matches by id but has no creation time. Copying it over without a check would
// replace the remote date with a zero time.
TEST(MergeRemoteDevices, CreationTimeOnlyFromAStoredOneWhenSet) {
  auto stored = storedDevice("a", kUDID24);
  model::Device remote = storedDevice("a", kUDID24, "R");
  remote.CreatedAt = base::Time::Date(2026, 1, 1, 0, 0, 0);
  auto merged = mergeRemoteDevices({stored}, {remote});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].CreatedAt, remote.CreatedAt);
  EXPECT_EQ(merged[0].Name, "R");
}

// ---- bulk ----

TEST(DeviceBatch, DuplicatesInvalidAndStoredUDIDs) {
  store::State st;
  st.Devices = {storedDevice("d0", kUDID40)};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.send("POST", "/api/account/devices/batch",
                    R"({"devices":[{"name":"A","udid":"00008120001a2b3c4d5e6f70"},{"name":"B","udid":"00008120-001A2B3C4D5E6F70"},)"
                    R"({"udid":"bad udid"},{"name":"C","udid":")" + base::ToLower(kUDID40) + R"("},{"udid":"00008120001a2b3c4d5e6f71"}]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto created = rep.data()["created"];
  ASSERT_EQ(created.asArray()->size(), 2u);
  EXPECT_EQ(at(created, 0)["name"].stringOr(""), "A");
  EXPECT_EQ(at(created, 1)["name"].stringOr(""), "My Device");
  // The rows of one batch share a single creation time. The two fallbacks differ on purpose: if
  // the field were missing from both devices, the comparison would fail instead of passing on
  // equal defaults.
  EXPECT_EQ(at(created, 0)["created_at"].stringOr("x"), at(created, 1)["created_at"].stringOr("y"));
  auto failed = json::Write(rep.data()["failed"]);
  // Failures keep input order. A UDID that could be normalised is reported in its normalised form,
  // and one that could not is echoed as it was sent. The repeat within the request and the stored
  // device get the same error and reason.
  EXPECT_EQ(*failed, R"([{"error":"already registered","reason":"device_taken","udid":"00008120-001A2B3C4D5E6F70"},)"
                     R"({"error":"invalid UDID","reason":"invalid_udid","udid":"bad udid"},)"
                     R"({"error":"already registered","reason":"device_taken","udid":")" +
                         kUDID40 + R"("}])");
  EXPECT_EQ(ts.snapshot().Devices.size(), 3u);
}

// Pins the exact reply text, in which a list without entries is null. The second request shows
// that a malformed UDID is sorted out before a registration call is made for it.
TEST(DeviceBatch, EmptyListsAreNullAndNothingReachesApple) {
  LiveASC live;
  auto rep = live.h.send("POST", "/api/account/devices/batch", R"({"devices":[]})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(base::TrimSpaceCopy(rep.body), R"({"data":{"created":null,"failed":null}})");
  rep = live.h.send("POST", "/api/account/devices/batch", R"({"devices":[{"udid":"x"}]})");
  EXPECT_EQ(base::TrimSpaceCopy(rep.body), R"({"data":{"created":null,"failed":[{"error":"invalid UDID","reason":"invalid_udid","udid":"x"}]}})");
  EXPECT_TRUE(live.fake.Requests().empty());
}

// Proves both sides of the bound: the maximum has to reach four, so the calls really overlap, and
// must not pass it. The fake holds its answers back to force the overlap instead of hoping for it.
TEST(DeviceBatch, AtMostFourRegistrationsInFlightAndResultsInInputOrder) {
  LiveASC live;
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, maxInFlight = 0, done = 0;
  bool reachedFour = false;
  constexpr int kDevices = 11;
  auto udidOf = [](int i) { return fmt::format("00008120-{:016X}", i + 1); };
  live.fake.On("POST", "/v1/devices", [&](const fakes::RecordedRequest& r) {
    json::Value body = json::Parse(r.body).value();
    std::string udid = body["data"]["attributes"]["udid"].stringOr("");
    // The fake answers overlapping requests, so the counters are shared between threads and are
    // touched under this lock. Waiting on the condition variable releases it, which lets the other
    // calls come in and be counted.
    std::unique_lock lock(mu);
    inFlight++;
    maxInFlight = std::max(maxInFlight, inFlight);
    // This flag stays set once four calls have met. Waiting for the counter itself to be four
    // would strand calls, because it falls as soon as the first of them leaves, and the last rows
    // of the eleven can no longer fill a group of four.
    if (inFlight == 4) reachedFour = true;
    cv.notify_all();
    // The deadline keeps a broken bound from hanging the test: with fewer than four calls at once
    // the wait ends after ten seconds and the check of the maximum fails.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    cv.wait_until(lock, deadline, [&] { return reachedFour; });
    // The first row answers last of its wave, so completion order is not
    // input order.
    if (udid == udidOf(0)) cv.wait_until(lock, deadline, [&] { return done >= 3; });
    inFlight--;
    done++;
    cv.notify_all();
    // One refusal in the middle of the list checks that a failed row stops neither the rows after
    // it nor the saving of those that succeeded.
    if (udid == udidOf(5)) return fakes::FakeReply::JSON(409, R"({"errors":[{"detail":"taken"}]})");
    return fakes::FakeReply::JSON(201, fakes::SingleReply(deviceResource("R-" + udid, udid)));
  });
  std::string rows;
  for (int i = 0; i < kDevices; i++) rows += (i ? "," : "") + fmt::format(R"({{"name":"N{}","udid":"{}"}})", i, udidOf(i));
  auto rep = live.h.send("POST", "/api/account/devices/batch", R"({"devices":[)" + rows + "]}");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(maxInFlight, 4);
  auto created = rep.data()["created"];
  ASSERT_EQ(created.asArray()->size(), size_t(kDevices - 1));
  // Counts positions in the created list, which has no gap for the failed row: input row 4 is at
  // position 4, but input row 6 is at position 5.
  int k = 0;
  for (int i = 0; i < kDevices; i++) {
    if (i == 5) continue;
    EXPECT_EQ(at(created, k)["id"].stringOr(""), "R-" + udidOf(i)) << i;
    // The fake names its devices after their ids, so N0, N1 and so on can come only from the
    // request rows, matched to the right answers despite the mixed order of completion.
    EXPECT_EQ(at(created, k)["name"].stringOr(""), fmt::format("N{}", i));
    k++;
  }
  auto failed = rep.data()["failed"];
  ASSERT_EQ(failed.asArray()->size(), 1u);
  EXPECT_EQ(at(failed, 0)["udid"].stringOr(""), udidOf(5));
  EXPECT_TRUE(base::Contains(at(failed, 0)["error"].stringOr(""), "taken"));
  auto stored = live.ts.snapshot().Devices;
  ASSERT_EQ(stored.size(), size_t(kDevices - 1));
  // The store follows input order too: row 0 is first in the list although its answer is held
  // until three others are done.
  EXPECT_EQ(stored.front().ID, "R-" + udidOf(0));
}

// Without a back end no row can be tried, so the whole request fails with 400. A 200 reply with a
// failure per row would hide that the account itself is the problem.
TEST(DeviceBatch, BackEndThatCannotBeHadIsAnError) {
  store::State st;
  addActiveAccount(st, "acct1", std::string(model::kModeWeb));
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = false});
  auto rep = h.send("POST", "/api/account/devices/batch", R"({"devices":[{"udid":")" + kUDID24 + R"("}]})");
  EXPECT_EQ(rep.status, 400) << rep.body;
  EXPECT_TRUE(ts.snapshot().Devices.empty());
}

// Four bulk registrations of the same UDIDs all read the stored list before
// any of them stores its result.
TEST(DeviceBatch, ParallelRegistrationsOfTheSameUDIDsStoreEachOnce) {
  // The rows carry distinct UDIDs but are the same in the four requests, so a correct merge keeps
  // 50 devices out of the 200 rows sent.
  LiveASC live;
  constexpr int kBatches = 4, kDevices = 50;
  auto udidOf = [](int i) { return fmt::format("00008120-{:016X}", i + 1); };
  std::mutex mu;
  std::condition_variable cv;
  int firstRows = 0;
  live.fake.On("POST", "/v1/devices", [&](const fakes::RecordedRequest& r) {
    std::string udid = json::Parse(r.body).value()["data"]["attributes"]["udid"].stringOr("");
    // The first row of each batch waits here until the four batches have arrived. A batch cannot
    // finish while one of its rows is held, so none can store its result before the others have
    // started, and the clash has to be settled when the results are saved.
    if (udid == udidOf(0)) {
      std::unique_lock lock(mu);
      ++firstRows;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return firstRows >= kBatches; });
    }
    return fakes::FakeReply::JSON(201, fakes::SingleReply(deviceResource("R-" + udid, udid)));
  });
  std::string rows;
  for (int i = 0; i < kDevices; i++) rows += (i ? "," : "") + fmt::format(R"({{"udid":"{}"}})", udidOf(i));
  // Sized before the threads start: each thread writes its own element and the vector does not
  // grow, so no lock is needed.
  std::vector<Reply> replies(kBatches);
  {
    // The threads are joined when this vector goes out of scope at the closing brace. The replies
    // must not be read before that.
    std::vector<std::jthread> batches;
    for (int b = 0; b < kBatches; b++)
      batches.emplace_back([&, b] { replies[b] = live.h.send("POST", "/api/account/devices/batch", R"({"devices":[)" + rows + "]}"); });
  }
  size_t created = 0, late = 0;
  for (const auto& rep : replies) {
    ASSERT_EQ(rep.status, 200) << rep.body;
    json::Value d = rep.data();
    // A batch that lost every row has a null created list, for which asArray gives nothing to
    // count. Hence the test before the size is added.
    if (auto c = d["created"].asArray()) created += c->size();
    if (auto f = d["failed"].asArray())
      for (const auto& x : *f) {
        EXPECT_EQ((x.find("error") ? x.find("error")->stringOr("") : ""), "already registered");
        ++late;
      }
  }
  // For each UDID one batch wins and three are told it is already registered: 50 created and 3
  // times 50, or 150, late. The totals hold however the wins are spread over the batches, which
  // depends on timing.
  EXPECT_EQ(created, size_t(kDevices));
  EXPECT_EQ(late, size_t((kBatches - 1) * kDevices));
  auto stored = live.ts.snapshot().Devices;
  // The set catches a UDID stored twice, which a check of the list's length alone could miss if
  // another device had been lost.
  std::set<std::string> udids;
  for (const auto& d : stored) udids.insert(d.UDID);
  EXPECT_EQ(stored.size(), size_t(kDevices));
  EXPECT_EQ(udids.size(), size_t(kDevices));
}

// The demo records exist only in the state: a save that fails is no success.
TEST(DeviceBulk, DemoChangesAnswer500WhenTheSaveFails) {
  struct Case {
    const char* name;
    const char* target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"batch", "/api/account/devices/batch", R"({"devices":[{"udid":")" + kUDID24 + R"("}]})"},
      {"import", "/api/account/devices/import", R"({"text":"Phone,)" + kUDID24 + R"("})"},
      {"reset", "/api/account/devices/reset", R"({"confirm":true})"},
      {"reset permission", "/api/account/devices/reset-permission", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::State st;
    st.Devices = {storedDevice("d0", kUDID40)};
    TestStore ts(st);
    Harness h({.store = ts.get(), .demo = true});
    // Taken before saves are broken, so it holds the state that a failed request has to leave as
    // it was.
    auto before = ts.snapshot();
    ts.breakSaves(true);
    auto rep = h.send("POST", c.target, c.body);
    EXPECT_EQ(rep.status, 500) << rep.body;
    EXPECT_FALSE(rep.message().empty());
    EXPECT_EQ(ts.snapshot(), before);
    ts.breakSaves(false);
    EXPECT_EQ(h.send("POST", c.target, c.body).status, 200);
  }
}

// Every stored free text has a cap: a name is copied into every list reply.
TEST(DeviceTexts, OverlongNamesAreRefused) {
  store::State st;
  st.Devices = {storedDevice("d0", kUDID40)};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  const std::string longName(kMaxTextChars + 1, 'n');
  const std::string want = "name is too long: 257 characters, at most 256";
  auto rep = h.send("POST", "/api/account/devices", R"({"name":")" + longName + R"(","udid":")" + kUDID24 + R"("})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), want);
  rep = h.call("PATCH", "/api/account/devices/d0", {{"Content-Type", "application/json"}}, R"({"name":")" + longName + R"("})");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), want);
  rep = h.send("POST", "/api/account/devices/batch", R"({"devices":[{"name":")" + longName + R"(","udid":")" + kUDID24 + R"("}]})");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(*json::Write(rep.data()["failed"]), R"([{"error":")" + want + R"(","reason":"text_too_long","udid":")" + kUDID24 + R"("}])");
  auto after = ts.snapshot().Devices;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Name, "Stored");
  // 256 characters of any script fit.
  std::string fits;
  // The sign used takes three bytes in UTF-8, so this name is 768 bytes long. Its acceptance shows
  // that the limit counts characters and not bytes. The UDID is still free, as the earlier
  // requests that used it were refused.
  for (size_t i = 0; i < kMaxTextChars; i++) fits += "名";
  rep = h.send("POST", "/api/account/devices", R"({"name":")" + fits + R"(","udid":")" + kUDID24 + R"("})");
  EXPECT_EQ(rep.status, 200) << rep.body;
}

// Sends the same number of rows by the three bulk paths, pasted text, uploaded file and JSON list,
// and expects one identical refusal. The rows are valid and distinct, so nothing but their number
// can be the cause.
TEST(DeviceImport, RowsAreCappedFarAboveAnyTeamsLimit) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  std::string text, batch;
  // The bound is inclusive, which gives 10001 rows, one above the cap. At 28 bytes a line the text
  // is about 280 KB, well below the size limits for body and file, so the row cap is what answers.
  for (size_t i = 0; i <= kDeviceImportMaxRows; i++) {
    std::string udid = fmt::format("00008120-{:016X}", i + 1);
    text += "D," + udid + "\n";
    batch += (i ? "," : "") + fmt::format(R"({{"udid":"{}"}})", udid);
  }
  const std::string boundary = "XyZ";
  std::string form = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.csv\"\r\n"
                     "Content-Type: text/csv\r\n\r\n" + text + "\r\n--" + boundary + "--\r\n";
  std::vector<Reply> replies = {
      h.send("POST", "/api/account/devices/import", json::Write(json::Value(json::Object{{"text", text}})).value()),
      h.call("POST", "/api/account/devices/import", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form),
      h.send("POST", "/api/account/devices/batch", R"({"devices":[)" + batch + "]}"),
  };
  for (const auto& rep : replies) {
    // The body is cut for the failure output, since a wrongly accepted import would print
    // thousands of devices.
    EXPECT_EQ(rep.status, 400) << rep.body.substr(0, 200);
    EXPECT_EQ(rep.message(), "too many devices: 10001 rows; one import takes at most 10000 (far above any team's "
                             "device limit)");
  }
  EXPECT_TRUE(ts.snapshot().Devices.empty());
}

// ---- rows ----

struct RowCase {
  std::vector<std::string> fields;
  std::string name, udid;
  bool skip;
};

// A field that looks like a UDID decides the roles, wherever it stands, and another filled field
// becomes the name. Without such a field the first is the name and the second the UDID, and a lone
// field counts as the UDID. That keeps a mistyped UDID in the result, where registration can
// report it, instead of dropping the row.
TEST(DetectDeviceRow, Table) {
  const RowCase cases[] = {
      {{}, "", "", true},
      {{"Zelka iPhone", kUDID24}, "Zelka iPhone", kUDID24, false},
      {{kUDID24, " Second "}, "Second", kUDID24, false},
      {{"  " + kUDID40 + " "}, "My Device", kUDID40, false},
      {{"", kUDID40, ""}, "My Device", kUDID40, false},
      {{"Device Name", "UDID"}, "", "", true},
      {{"Device ID"}, "", "", true},
      {{"just text"}, "My Device", "just text", false},
      {{"a", "b", "c"}, "a", "b", false},
  };
  for (const auto& c : cases) {
    auto row = detectDeviceRow(c.fields);
    EXPECT_EQ(row.skip, c.skip) << base::Join(c.fields, "|");
    // For a skipped row the name and UDID carry no meaning, so they are not compared.
    if (c.skip) continue;
    EXPECT_EQ(row.name, c.name) << base::Join(c.fields, "|");
    EXPECT_EQ(row.udid, c.udid) << base::Join(c.fields, "|");
  }
}

// Covers the file reader, which honours quotes, so a comma or a line break inside them belongs to
// the name and a doubled quote stands for one. Lines end in either style, and blank lines give no
// row.
TEST(DeviceRows, CSVWithQuotesTSVAndHeaders) {
  struct Case {
    std::string data;
    std::vector<devicePair> rows;
  };
  const Case cases[] = {
      {"Device Name,UDID\r\nZelka iPhone," + kUDID24 + "\r\n", {{"Zelka iPhone", kUDID24}}},
      {"\"Name, with comma\",\"" + kUDID24 + "\"\n\"He said \"\"hi\"\"\"," + kUDID40 + "\n",
       {{"Name, with comma", kUDID24}, {"He said \"hi\"", kUDID40}}},
      {"Name\tUDID\n" + kUDID24 + "\tTabbed\n\n", {{"Tabbed", kUDID24}}},
      // Commas win over tabs.
      {"Name\tNote,UDID\nB\tx," + kUDID24 + "\n", {{"B\tx", kUDID24}}},
      // A first row naming "name" whose UDID field is empty is a header;
      // one whose second field is filled is not.
      {"Name,\n" + kUDID24 + "\n", {{"My Device", kUDID24}}},
      {"Name,Identifier\n", {{"Name", "Identifier"}}},
      {"\"multi\nline\"," + kUDID24 + "\n", {{"multi\nline", kUDID24}}},
      {"first,second\n", {{"first", "second"}}},
  };
  for (const auto& c : cases) {
    auto rows = deviceRowsFromFile(c.data);
    ASSERT_TRUE(rows.ok()) << c.data << rows.error().message();
    EXPECT_EQ(*rows, c.rows) << c.data;
  }
  // The quote stands in an unquoted field, after a, the comma and b, which makes it column 4
  // counted from one. The reader's message is passed on in full behind the prefix.
  auto bad = deviceRowsFromFile("a,b\"c\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse csv: parse error on line 1, column 4: bare \" in non-quoted field");
  // The quote opened on the second line is not closed before the data ends. The good first line
  // does not rescue the file: the result is an error and not a partial list.
  bad = deviceRowsFromFile("x\n\"open," + kUDID24 + "\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "parse csv: ")) << bad.error().message();
}

// Unlike the file reader, pasted text keeps quote marks as part of the name and is split at line
// ends regardless of them. Name only stays in the result as a UDID, because it does not stand on
// the first line and so is no header.
TEST(DeviceRows, PastedTextSplitsLinesWithoutQuoting) {
  auto rows = deviceRowsFromText("Device Name,UDID\r\n\n  " + kUDID24 + "  \nName only\n\"Q\"\t" + kUDID40 + "\n");
  std::vector<devicePair> want{{"My Device", kUDID24}, {"My Device", "Name only"}, {"\"Q\"", kUDID40}};
  EXPECT_EQ(rows, want);
  // The header rule looks at line 0 only, blank lines counted.
  rows = deviceRowsFromText("\nname here\n");
  EXPECT_EQ(rows, (std::vector<devicePair>{{"My Device", "name here"}}));
}

// ---- import ----

std::string multipartBody(const std::string& boundary, const std::string& field, const std::string& filename,
                          const std::string& data) {
  // A part named note comes first, so the import has to look past other parts to find its file. An
  // empty filename turns the second part into a plain form value, which one test uses on purpose.
  std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
  b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  if (!filename.empty()) b += "; filename=\"" + filename + "\"";
  b += "\r\nContent-Type: text/csv\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  return b;
}

// The parameter goes to the harness as its socket setting, so the same upload tests run under both
// transports with the same expectations.
class DeviceImportBoth : public ::testing::TestWithParam<bool> {};

TEST_P(DeviceImportBoth, UploadedCSVRegistersTheRows) {
  TestStore ts;
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = true});
  h.start();
  // The rows have one or two fields, and the reader accepts the mixture. The header is skipped,
  // while the row with the bad UDID counts, so the total is 3 with two created and one failed.
  std::string csv = "Device Name,UDID\r\n\"Zelka, iPhone\"," + kUDID24 + "\r\n" + kUDID40 + "\r\nbad,row\r\n";
  auto rep = h.call("POST", "/api/account/devices/import", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                    multipartBody("XyZ", "file", "devices.csv", csv));
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["total"].numberOr(0), 3);
  ASSERT_EQ(rep.data()["created"].asArray()->size(), 2u);
  EXPECT_EQ(at(rep.data()["created"], 0)["name"].stringOr(""), "Zelka, iPhone");
  EXPECT_EQ(at(rep.data()["created"], 1)["name"].stringOr(""), "My Device");
  EXPECT_EQ(json::Write(rep.data()["failed"]).value(), R"([{"error":"invalid UDID","reason":"invalid_udid","udid":"row"}])");
  EXPECT_EQ(ts.snapshot().Devices.size(), 2u);
}

TEST_P(DeviceImportBoth, OversizedBodyIsRefusedAndNothingStored) {
  TestStore ts;
  Harness h({.socket = GetParam(), .store = ts.get(), .demo = true});
  h.start();
  std::string head = multipartBody("B", "file", "d.csv", "");
  std::string csv = "Zelka iPhone," + kUDID24 + "\n";
  // A valid row stands at the front, ahead of 16 MiB of filler. If rows were registered while the
  // body was still being read, that device would end up in the store.
  std::string body = multipartBody("B", "file", "d.csv", csv + std::string(kDeviceImportMaxBody, 'x'));
  // Cuts the body to one byte over the limit, the smallest size that must be refused. The cut
  // falls in the filler, so the closing boundary is gone too, but the size error is the one that
  // has to be answered.
  body.resize(kDeviceImportMaxBody + 1);
  auto rep = h.call("POST", "/api/account/devices/import", {{"Content-Type", "multipart/form-data; boundary=B"}}, body);
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "http: request body too large");
  EXPECT_TRUE(ts.snapshot().Devices.empty());
}

INSTANTIATE_TEST_SUITE_P(Transport, DeviceImportBoth, ::testing::Values(false, true), transportName);

TEST(DeviceImport, FileCutAtEightMiBAndFormErrors) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  auto post = [&](const std::string& contentType, const std::string& body) {
    return h.call("POST", "/api/account/devices/import", {{"Content-Type", contentType}}, body);
  };
  // A row past the 8 MiB cut is not read; the one before it is.
  std::string filler(kDeviceImportMaxFile - 27 - 1, ' ');
  // The first line is 28 bytes: two for the name and comma, 25 for the UDID with its dash, and one
  // for the line break. With the filler of 8 MiB less 28 bytes it ends exactly at the cut, so B
  // and its UDID lie beyond it. The body as a whole stays below its own larger limit.
  std::string csv = "A," + kUDID24 + "\n" + filler + "\nB," + kUDID40 + "\n";
  auto rep = post("multipart/form-data; boundary=B", multipartBody("B", "file", "d.csv", csv));
  ASSERT_EQ(rep.status, 200) << rep.message();
  EXPECT_EQ(rep.data()["total"].numberOr(0), 2) << "the cut row is a broken one";
  EXPECT_EQ(rep.data()["created"].asArray()->size(), 1u);

  rep = post("multipart/form-data; boundary=B", multipartBody("B", "other", "d.csv", "x"));
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "file field is required");
  rep = post("multipart/form-data; boundary=B", multipartBody("B", "file", "", "A," + kUDID24));
  EXPECT_EQ(rep.message(), "file field is required") << "a plain value is no file";
  rep = post("multipart/form-data", "");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "no multipart boundary param in Content-Type");
  // The boundary is right and the file part begins, but the body stops without a closing boundary.
  // It is refused as a broken form, and the bytes that did arrive are not imported.
  rep = post("multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc");
  EXPECT_EQ(rep.status, 400);
  EXPECT_EQ(rep.message(), "multipart: NextPart: EOF");
  rep = post("multipart/form-data; boundary=B", multipartBody("B", "file", "d.csv", "x,\"y\n"));
  EXPECT_EQ(rep.status, 400);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "parse csv: ")) << rep.message();
  // These requests share one store, so a single check at the end covers the refused ones together.
  EXPECT_EQ(ts.snapshot().Devices.size(), 1u) << "only the first import stored a device";
}

// Inside the raw string the line breaks are JSON escapes, decoded before the text is split. Header
// and blank line are left out of the total. A number in place of the text is an error and does not
// pass as an empty import.
TEST(DeviceImport, JSONTextAndItsErrors) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.send("POST", "/api/account/devices/import",
                    R"({"text":"Device Name,UDID\nZelka iPhone,00008120-001A2B3C4D5E6F70\n\n"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["total"].numberOr(0), 1);
  EXPECT_EQ(at(rep.data()["created"], 0)["name"].stringOr(""), "Zelka iPhone");
  EXPECT_TRUE(rep.data()["failed"].isNull());
  rep = h.send("POST", "/api/account/devices/import", R"({"text": 5})");
  EXPECT_EQ(rep.status, 400);
}

// ---- update, delete, reset ----

TEST(DeviceUpdate, LiveSendsTheChangeAndStoresIt) {
  store::State st;
  st.Devices = {storedDevice("R1", kUDID24)};
  LiveASC live(st);
  live.fake.On("PATCH", "/v1/devices/R1", [](const fakes::RecordedRequest& r) {
    auto body = *json::Parse(r.body);
    EXPECT_EQ(body["data"]["attributes"]["status"].stringOr(""), "DISABLED");
    EXPECT_EQ(body["data"]["attributes"]["name"].stringOr(""), "Renamed");
    // The reply still says ENABLED and Remote R1. The checks below expect DISABLED and Renamed, so
    // the stored record must take its values from the request and not from this answer.
    return fakes::FakeReply::JSON(200, fakes::SingleReply(deviceResource("R1", kUDID24)));
  });
  auto rep = live.h.send("PATCH", "/api/account/devices/R1", R"({"name":"Renamed","enabled":false,"model":"iPhone"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.data()["status"].stringOr(""), "DISABLED");
  auto d = live.ts.snapshot().Devices[0];
  EXPECT_EQ(d.Name, "Renamed");
  EXPECT_EQ(d.Model, "iPhone");
  EXPECT_FALSE(d.Enabled);
  // Only the model: nothing goes to Apple.
  rep = live.h.send("PATCH", "/api/account/devices/R1", R"({"model":"iPad"})");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(live.fake.Count("PATCH", "/v1/devices/R1"), 1u);
  rep = live.h.send("PATCH", "/api/account/devices/nope", R"({"model":"iPad"})");
  EXPECT_EQ(rep.status, 404);
  EXPECT_EQ(rep.message(), "device not found");
}

// The account has no session secret here, and the change still succeeds with 200: for a web
// account an update does not need the portal.
TEST(DeviceUpdate, WebAccountChangesOnlyTheStoredRecord) {
  store::State st;
  addActiveAccount(st, "acct1", std::string(model::kModeWeb));
  st.Devices = {storedDevice("P1", kUDID24)};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = false});
  auto rep = h.send("PATCH", "/api/account/devices/P1", R"({"enabled":false})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(ts.snapshot().Devices[0].Status, "DISABLED");
}

// The App Store Connect API has no call that deletes a device, so a delete turns into a status
// change there and the local record is removed once that succeeds.
TEST(DeviceDelete, AppStoreConnectDisablesAndRemovesLocally) {
  store::State st;
  st.Devices = {storedDevice("R1", kUDID24), storedDevice("R2", kUDID40)};
  LiveASC live(st);
  live.fake.On("PATCH", "/v1/devices/R1", [](const fakes::RecordedRequest& r) {
    auto body = *json::Parse(r.body);
    EXPECT_EQ(body["data"]["attributes"]["status"].stringOr(""), "DISABLED");
    // The change must carry the status alone; sending a name along could overwrite the one Apple
    // holds.
    EXPECT_TRUE(body["data"]["attributes"].find("name") == nullptr);
    return fakes::FakeReply::JSON(200, fakes::SingleReply(deviceResource("R1", kUDID24)));
  });
  auto rep = live.h.call("DELETE", "/api/account/devices/R1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(base::TrimSpaceCopy(rep.body), R"({"data":{"deleted":"R1"}})");
  ASSERT_EQ(live.ts.snapshot().Devices.size(), 1u);
  live.fake.On("PATCH", "/v1/devices/R2", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(500, R"({"errors":[{"detail":"no"}]})");
  });
  rep = live.h.call("DELETE", "/api/account/devices/R2");
  EXPECT_EQ(rep.status, 502);
  EXPECT_TRUE(base::HasPrefix(rep.message(), "App Store Connect 停用设备失败："));
  // The device left is R2. It stays because its remote change failed, and removing it would hide a
  // device that is still enabled at Apple.
  EXPECT_EQ(live.ts.snapshot().Devices.size(), 1u);
}

// The same state is used twice. Live, the free account gets 403 and keeps the device; in demo mode
// the account's mode does not matter and the record goes. The second delete finds nothing and
// answers 404.
TEST(DeviceDelete, FreeAccountIsRefusedAndDemoRemoves) {
  store::State st;
  addActiveAccount(st, "acct1", std::string(model::kModeFree));
  st.Devices = {storedDevice("F1", kUDID24)};
  {
    TestStore ts(st);
    Harness h({.store = ts.get(), .demo = false});
    auto rep = h.call("DELETE", "/api/account/devices/F1");
    EXPECT_EQ(rep.status, 403);
    EXPECT_EQ(rep.message(), "免费个人账号不支持删除远端测试设备");
    EXPECT_EQ(ts.snapshot().Devices.size(), 1u);
  }
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  EXPECT_EQ(h.call("DELETE", "/api/account/devices/F1").status, 200);
  EXPECT_EQ(h.call("DELETE", "/api/account/devices/F1").status, 404);
}

// An id starting with device_ was made locally, so there is nothing to change at Apple. The free
// account matters here: its deletes are otherwise refused with 403, and the check for a local id
// has to come before that refusal.
TEST(DeviceDelete, ALocalDeviceMakesNoAppleCall) {
  for (const char* mode : {"apikey", "free"}) {
    SCOPED_TRACE(mode);
    store::State st;
    addActiveAccount(st, "acct1", mode);
    st.Devices = {storedDevice("device_1a2b3c4d", kUDID24)};
    TestStore ts(st);
    // The key is a usable one and the fake is reachable, so the absence of requests is a decision
    // of the handler and not the result of a missing credential.
    ts.setSecret("acct1", fakes::GenerateECPKCS8(), "");
    fakes::FakeASC fake;
    Harness h({.store = ts.get(), .demo = false});
    h.eng->ASCBaseURL = fake.BaseURL();
    auto rep = h.call("DELETE", "/api/account/devices/device_1a2b3c4d");
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_TRUE(ts.snapshot().Devices.empty());
    EXPECT_TRUE(fake.Requests().empty());
  }
}

// Ids this account never stored are refused before anything reaches
// Apple, and a failed save after Apple's answer is 500 without the data
// folder's path.
TEST(SigningWrites, UnknownIdsSendNothingAndFailedSavesAre500) {
  store::State st;
  st.Devices = {storedDevice("R1", kUDID24)};
  st.Bundles = {bundle("B1", "com.example.one", "One")};
  LiveASC live(st);
  expectRefused(live.h, {
                            {"PATCH", "/api/account/devices/NOSUCH", R"({"name":"x","enabled":false})", 404,
                             "device not found"},
                            {"DELETE", "/api/account/devices/NOSUCH", "", 404, "device not found"},
                            {"DELETE", "/api/account/bundles/NOSUCH", "", 404, "bundle not found"},
                        });
  // This has to be checked before the handlers below are set and called, as the fake's request
  // list then fills with expected calls.
  EXPECT_TRUE(live.fake.Requests().empty());

  live.fake.On("POST", "/v1/devices", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(201, fakes::SingleReply(deviceResource("R9", kUDID40)));
  });
  live.fake.On("POST", "/v1/bundleIds", [](const fakes::RecordedRequest&) {
    return fakes::FakeReply::JSON(201, R"({"data":{"type":"bundleIds","id":"B9","attributes":{}}})");
  });
  // Apple accepts both new records and the save afterwards fails. The client must not see success,
  // since the local state does not know the records.
  live.ts.breakSaves(true);
  auto dev = live.h.send("POST", "/api/account/devices", R"({"udid":")" + kUDID40 + R"("})");
  auto bun = live.h.send("POST", "/api/account/bundles", R"({"identifier":"com.example.nine"})");
  live.ts.breakSaves(false);
  for (const auto* rep : {&dev, &bun}) {
    EXPECT_EQ(rep->status, 500) << rep->body;
    EXPECT_EQ(rep->message().find(live.ts.dir()), std::string::npos) << rep->message();
  }
  // The store still holds R1 alone: the device Apple accepted was not kept in memory when it could
  // not be saved.
  EXPECT_EQ(live.ts.snapshot().Devices.size(), 1u);
}

TEST(DeviceReset, NeedsConfirmAndEmptiesTheList) {
  store::State st;
  st.Devices = {storedDevice("R1", kUDID24)};
  TestStore ts(st);
  Harness h({.store = ts.get(), .demo = true});
  // A missing value, a body that is not JSON and a text in place of true get the same answer.
  // Nothing but the boolean true starts the reset, because it empties the list at once.
  for (const char* body : {"{}", "not json", R"({"confirm":"yes"})"}) {
    auto rep = h.send("POST", "/api/account/devices/reset", body);
    EXPECT_EQ(rep.status, 400) << body;
    EXPECT_EQ(rep.message(), "confirm must be true; reset removes every device in the current team");
  }
  EXPECT_EQ(ts.snapshot().Devices.size(), 1u);
  auto rep = h.send("POST", "/api/account/devices/reset", R"({"confirm":true})");
  EXPECT_EQ(base::TrimSpaceCopy(rep.body), R"({"data":{"reset":true}})");
  EXPECT_TRUE(ts.snapshot().Devices.empty());
}

TEST(DeviceResetPermission, RecordsWholeSecondsAndAnswersTheInstant) {
  TestStore ts;
  Harness h({.store = ts.get(), .demo = true});
  auto rep = h.send("POST", "/api/account/devices/reset-permission", "");
  ASSERT_EQ(rep.status, 200);
  EXPECT_TRUE(rep.data()["granted"].boolOr(false));
  auto at = base::Time::Parse(rep.data()["at"].stringOr(""));
  ASSERT_TRUE(at.ok());
  auto stored = ts.snapshot().Settings.Network["device_reset_permission"].stringOr("");
  // The stored text has to equal the answered time cut to whole seconds. If the reply said
  // 10:00:00.75, the setting would hold 10:00:00 with the UTC suffix.
  EXPECT_EQ(stored, base::Time::Unix(at->UnixSeconds()).Format());
  EXPECT_TRUE(base::HasSuffix(stored, "Z"));
}

// ---- web session back ends ----

TEST(DevicesOnThePortal, RegisterRefreshAndDelete) {
  fakes::FakePortal fake;
  fake.AddTeam("T1", "Team One");
  fake.AddDevices(2);
  store::State st;
  addActiveAccount(st, "web", std::string(model::kModeWeb));
  // Shares its id with a device the fake portal lists, but has its own model and date. The refresh
  // below must keep these two while it takes name and platform from the portal.
  auto local = storedDevice("DEV1", "00008101-0000000000000001");
  local.Model = "kept model";
  local.CreatedAt = base::Time::Date(2025, 5, 5, 5, 5, 5);
  st.Devices = {local};
  TestStore ts(st);
  ts.setSecret("web", "", fake.SessionCookie);
  Harness h({.store = ts.get(), .demo = false});
  h.eng->PortalBaseURL = fake.BaseURL();

  auto rep = h.send("POST", "/api/account/devices", R"({"udid":")" + kUDID24 + R"(","name":"Portal phone"})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_TRUE(base::HasPrefix(rep.data()["id"].stringOr(""), "DEV")) << rep.body;
  // Looks at the form the portal received, where the UDID is sent with its dash and in upper case.
  EXPECT_EQ(fake.LastForm("/account/ios/device/addDevices.action")["deviceNumbers"], std::vector<std::string>{kUDID24});

  rep = h.get("/api/account/devices?refresh=1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto devices = ts.snapshot().Devices;
  // Two devices from the fake and the one just registered. Before the refresh the store held two,
  // as it did not know the fake's second device.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].ID, "DEV1");
  EXPECT_EQ(devices[0].Name, "Device 1");
  EXPECT_EQ(devices[0].Platform, "ios") << "remote text kept";
  EXPECT_EQ(devices[0].Model, "kept model");
  EXPECT_EQ(devices[0].CreatedAt, local.CreatedAt);
  EXPECT_EQ(devices[2].UDID, kUDID24);
  // The portal's own status text is stored unchanged, and this value counts as enabled. Code that
  // compares Status with ENABLED would therefore misjudge portal devices; the Enabled flag is the
  // one to read.
  EXPECT_EQ(devices[2].Status, "c");
  EXPECT_TRUE(devices[2].Enabled);

  rep = h.call("DELETE", "/api/account/devices/DEV2");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // On the portal a delete really removes the device, from three to two, whereas App Store Connect
  // merely disables it. The store shrinks along with it.
  EXPECT_EQ(fake.DeviceCount(), 2u);
  EXPECT_EQ(ts.snapshot().Devices.size(), 2u);
}

TEST(DevicesOnFreeProvisioning, RegisterInBulkAndRefresh) {
  fakes::FakeFreeSign fake;
  store::State st;
  addActiveAccount(st, "free", std::string(model::kModeFree));
  TestStore ts(st);
  ts.setSecret("free", "", fake.SessionCookie);
  Harness h({.store = ts.get(), .demo = false});
  h.eng->FreesignBaseURL = fake.BaseURL();

  // The first line is a lone UDID and the second has a name, so the import yields one default name
  // and one given name. Both are sent to the service one by one, which makes two calls.
  auto rep = h.send("POST", "/api/account/devices/import",
                    R"({"text":")" + kUDID24 + R"(\nTwo,)" + kUDID40 + R"("})");
  ASSERT_EQ(rep.status, 200) << rep.body;
  ASSERT_EQ(rep.data()["created"].asArray()->size(), 2u) << rep.body;
  EXPECT_TRUE(base::HasPrefix(at(rep.data()["created"], 0)["id"].stringOr(""), "FDEV"));
  EXPECT_EQ(fake.Calls("/ios/addDevice.action"), 2u);
  auto last = fake.LastRequest("/ios/addDevice.action");
  ASSERT_TRUE(last.count("teamId"));
  // The test sets no team for the account, yet the request has to carry one.
  EXPECT_EQ(*last["teamId"].asString(), "T1");

  rep = h.get("/api/account/devices?refresh=1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto devices = ts.snapshot().Devices;
  ASSERT_EQ(devices.size(), 2u);
  // The two registrations ran at once, so the service lists them in either order.
  if (devices[0].UDID != kUDID24) std::swap(devices[0], devices[1]);
  EXPECT_EQ(devices[0].UDID, kUDID24);
  EXPECT_EQ(devices[0].Name, "My Device");
  EXPECT_EQ(devices[1].Name, "Two");
  EXPECT_FALSE(devices[0].CreatedAt.IsZero()) << "the stored creation time survives the merge";

  rep = h.call("DELETE", "/api/account/devices/" + devices[0].ID);
  // Deletion stays refused for a free account even for a device that the service itself has just
  // registered, and with a working session.
  EXPECT_EQ(rep.status, 403);
}

}  // namespace
}  // namespace vellumar::engine
