/*
 * Drives the capture pages end to end against a temporary store: fetch a profile, take its
 * challenge, sign a reply with openssl and post it back, then look at the response, the stored
 * session, the device list and the registration hook's counter. Most requests run in process
 * through ServeHTTP; one case starts the server and posts with curl over a real socket. Both
 * routes use the same InstallServer, so a challenge issued on one is accepted on the other. The
 * cases that sign need a POSIX shell, openssl and Python, and skip elsewhere.
 */
#include <atomic>
#include <fstream>

#include "base/url.h"
#include "install/install_testutil.h"
#include "model/device.h"
#include "net/http.h"
#include "plist/property_list.h"
#include "testutil/shell.h"

namespace vellumar::install {
namespace {

using testing::run;
using testing::shellQuote;

// Each test gets its own server, two waiting sessions valid for ten minutes and, except on
// Windows, a throwaway key to play the phone. Two sessions are needed so that a challenge issued
// for one can be tried on the other.
class UDIDPages : public ::testing::Test {
 protected:
  UDIDPages() {
    env.Set("VELLUMAR_INSTALL_PORT", std::to_string(testutil::FreeLoopbackPort()));
    env.Set("VELLUMAR_LAN_HOST", "127.0.0.1");
    srv = std::make_unique<InstallServer>(data.get());
    // Stands in for remote registration. The counter shows how often a capture reached it, and the
    // fixed id lets tests see the local device id being replaced. The counter is atomic because
    // the hook can run on a server thread when curl posts.
    srv->OnUDIDCaptured = [this](const base::Context&, const std::string& udid, const std::string& name) {
      calls++;
      lastUDID = udid + "|" + name;
      return base::Result<std::string>(std::string("REMOTE1"));
    };
    addSession("udid_aaaa1111", 10);
    addSession("udid_bbbb2222", 10);
    dir = data.dir();
#ifdef _WIN32
    return;  // openssl makes the device's key: the cases that sign skip there
#endif
    // A self-signed certificate is enough, since the reply's certificate chain is not checked. The
    // key has no passphrase, so signing never stops to prompt.
    auto key = run("cd " + shellQuote(dir) +
                   " && openssl req -x509 -newkey rsa:2048 -nodes -keyout dev.key -out dev.crt -days 2 -subj /CN=device");
    EXPECT_EQ(key.code, 0) << key.out;
  }
  // Stops the server while the fixture is still whole. calls and lastUDID are declared after srv
  // and so are destroyed before it, and the hook writes to both.
  ~UDIDPages() override { srv->Stop(); }

  // Writes straight to the store, so a test can start from states that are slow to reach
  // otherwise: negative minutes give a session already past its time, and state can preset a
  // cancelled one.
  void addSession(const std::string& id, int minutes, std::string_view state = model::kUDIDWaiting) {
    model::UDIDSession s;
    s.ID = id;
    s.Code = "A1B2C3";
    s.State = std::string(state);
    s.CreatedAt = base::Time::Now();
    s.ExpiresAt = s.CreatedAt.Add(std::chrono::minutes(minutes));
    auto err = data.get()->Mutate([&](store::State& st) {
      st.UDIDSessions.insert(st.UDIDSessions.begin(), s);
      return base::Error();
    });
    ASSERT_FALSE(err);
  }
  model::UDIDSession session(const std::string& id) {
    for (const auto& s : data.get()->Snapshot().UDIDSessions)
      if (s.ID == id) return s;
    return {};
  }
  // Calls ServeHTTP without a socket, so the server need not be started. The Host header is set by
  // hand because the profile's callback address is built from the request.
  net::InProcessReply serve(const std::string& method, const std::string& target, std::string body = {},
                            std::string contentType = {}) {
    net::HeaderMap h;
    h.Set("Host", "127.0.0.1:9891");
    if (!contentType.empty()) h.Set("Content-Type", contentType);
    return net::ServeInProcess([&](net::ResponseWriter& w, net::Request& r) { srv->ServeHTTP(w, r); }, method, target,
                               h, std::move(body));
  }
  // The challenge of a freshly served profile for id.
  std::string profileChallenge(const std::string& id) {
    // The fetch matters beyond its return value: serving the profile is what records the challenge
    // for the session. A reply built on any other string would be refused.
    auto rep = serve("GET", "/udid/" + id + "/profile.mobileconfig");
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.header.Get("Content-Type"), "application/x-apple-aspen-config");
    auto v = plist::Parse(rep.body);
    if (!v.ok()) return "";
    const plist::Value* content = v->find("PayloadContent");
    const plist::Value* c = content ? content->find("Challenge") : nullptr;
    return c && c->asString() ? *c->asString() : "";
  }
  // A device reply signed by openssl cms over a plistlib document.
  std::string signedReply(const std::string& challenge, const std::string& udid) {
    // The values arrive through argv, so they need no quoting inside the Python source. The
    // apostrophe in the device name is there to exercise HTML escaping on the result page.
    std::string py =
        "import plistlib,sys\n"
        "open(sys.argv[1],'wb').write(plistlib.dumps({'CHALLENGE':sys.argv[2],'UDID':sys.argv[3],"
        "'DEVICE_NAME':'Ana\\'s iPhone','PRODUCT':'iPhone15,2','SERIAL':'F2LXYZ','VERSION':'21A329'}))\n";
    auto w = run("python3 -c " + shellQuote(py) + " " + shellQuote(dir + "/attrs.plist") + " " + shellQuote(challenge) +
                 " " + shellQuote(udid));
    EXPECT_EQ(w.code, 0) << w.out;
    // -nodetach embeds the plist in the message, which the server needs because it passes no
    // detached data when verifying. -binary keeps the bytes unchanged. Each call overwrites the
    // same files, so the reply is returned as bytes.
    auto s = run("cd " + shellQuote(dir) +
                 " && openssl cms -sign -binary -nodetach -outform DER -signer dev.crt -inkey dev.key -in attrs.plist "
                 "-out reply.der");
    EXPECT_EQ(s.code, 0) << s.out;
    auto bytes = base::ReadFile(dir + "/reply.der");
    return bytes.ok() ? *bytes : "";
  }

  testutil::EnvGuard env;
  testing::TestData data;
  std::unique_ptr<InstallServer> srv;
  std::string dir;
  std::atomic<int> calls{0};
  std::string lastUDID;
};

TEST_F(UDIDPages, SignedReplyCompletesOnceAndRegistersOnce) {
  SKIP_WITHOUT_POSIX_SHELL();  // openssl signs the reply, curl posts it
  // curl needs a listening port, unlike the in-process requests. Start returns an error value, so
  // false means it came up.
  ASSERT_FALSE(srv->Start());
  std::string challenge = profileChallenge("udid_aaaa1111");
  ASSERT_FALSE(challenge.empty());
  // Lower case on purpose: the stored value below must come out in upper case.
  std::string reply = signedReply(challenge, "00008030-001a2b3c4d5e6f70");
  std::ofstream(dir + "/post.der", std::ios::binary) << reply;
  std::string url = fmt::format("http://127.0.0.1:{}/udid/udid_aaaa1111/callback", srv->Port());
  // --data-binary keeps curl from altering the signed bytes. Without -L curl does not follow the
  // redirect, so the 301 and its absolute target can be checked together.
  auto posted = run("curl -sS --noproxy '*' -o /dev/null -w '%{http_code} %{redirect_url}' --data-binary @" +
                    shellQuote(dir + "/post.der") + " -H 'Content-Type: application/pkcs7-signature' " +
                    shellQuote(url));
  EXPECT_EQ(posted.out,
            fmt::format("301 http://127.0.0.1:{}/udid/udid_aaaa1111?done=1", srv->Port()));
  auto s = session("udid_aaaa1111");
  EXPECT_EQ(s.State, "COMPLETED");
  EXPECT_EQ(s.UDID, "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(s.DeviceName, "Ana's iPhone");
  EXPECT_EQ(s.Product, "iPhone15,2");
  EXPECT_EQ(s.Serial, "F2LXYZ");
  EXPECT_EQ(s.Version, "21A329");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(lastUDID, "00008030-001A2B3C4D5E6F70|Ana's iPhone");
  auto devices = data.get()->Snapshot().Devices;
  // Still one device after two writes: the second one changes the id in place and adds nothing.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].ID, "REMOTE1") << "the remote id replaces the local one";
  EXPECT_EQ(devices[0].Platform, "IOS");

  // The same reply again (or a manual form) registers nothing more.
  auto again = serve("POST", "/udid/udid_aaaa1111/callback", reply);
  // The challenge is still on the list, so the replay passes signature and challenge and is
  // refused only by the completed state. That is why the answer is 409 and not 400.
  EXPECT_EQ(again.status, 409) << again.body;
  // This UDID ends in 1 where the first ends in 0, so an overwrite would show in the comparison
  // below.
  auto manual = serve("POST", "/udid/udid_aaaa1111/manual", "udid=00008030001A2B3C4D5E6F71",
                      "application/x-www-form-urlencoded");
  EXPECT_EQ(manual.status, 409);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(session("udid_aaaa1111").UDID, "00008030-001A2B3C4D5E6F70");

  // The completed page shows the result, the status says so.
  auto page = serve("GET", "/udid/udid_aaaa1111");
  EXPECT_NE(page.body.find("已成功读取设备信息"), std::string::npos);
  EXPECT_NE(page.body.find("Ana&#39;s iPhone"), std::string::npos);
  // The polling script is where the status path followed by a quote appears, so its absence shows
  // that the script was left out.
  EXPECT_EQ(page.body.find("/status\""), std::string::npos) << "no polling once done";
  auto status = serve("GET", "/udid/udid_aaaa1111/status");
  EXPECT_EQ(status.body,
            "{\"completed\":true,\"id\":\"udid_aaaa1111\",\"state\":\"COMPLETED\",\"udid\":\"00008030-001A2B3C4D5E6F70\"}\n");
}

TEST_F(UDIDPages, RejectedRepliesChangeNothing) {
  SKIP_WITHOUT_POSIX_SHELL();  // openssl signs the replies over Python's plists
  // Both challenges are issued up front. The foreign one is thus known to the server, just for
  // another session, and the refusal shows that the lists are kept apart.
  std::string other = profileChallenge("udid_bbbb2222");
  std::string mine = profileChallenge("udid_aaaa1111");
  // Another session's challenge.
  auto foreign = serve("POST", "/udid/udid_aaaa1111/callback", signedReply(other, "00008030001A2B3C4D5E6F70"));
  EXPECT_EQ(foreign.status, 400) << foreign.body;
  // Not a signed message.
  auto plain = serve("POST", "/udid/udid_aaaa1111/callback", "<?xml version=\"1.0\"?><plist><dict><key>UDID</key>"
                                                               "<string>00008030001A2B3C4D5E6F70</string></dict></plist>");
  EXPECT_EQ(plain.status, 400);
  // A signed reply whose content was changed afterwards.
  std::string reply = signedReply(mine, "00008030001A2B3C4D5E6F70");
  // The serial sits verbatim in the signed bytes. Changing one letter keeps every length intact,
  // so the message still parses and it is the signature check that fails.
  auto at = reply.find("F2LXYZ");
  ASSERT_NE(at, std::string::npos);
  reply[at] = 'G';
  auto tampered = serve("POST", "/udid/udid_aaaa1111/callback", reply);
  EXPECT_EQ(tampered.status, 400) << tampered.body;
  // Over the size cap.
  auto huge = serve("POST", "/udid/udid_aaaa1111/callback", std::string(1048577, 'x'));
  EXPECT_EQ(huge.status, 400);
  // Signed, with our challenge, but no UDID.
  auto noUDID = serve("POST", "/udid/udid_aaaa1111/callback", signedReply(mine, "xyz"));
  // Reuses the same challenge after the failed attempts, which works because refusals do not use
  // it up. Signature and challenge pass, so the body text below shows that the UDID check did the
  // refusing.
  EXPECT_EQ(noUDID.status, 400);
  EXPECT_EQ(noUDID.body, "missing UDID\n");
  // Neither the target session nor the one whose challenge was borrowed may move.
  for (const char* id : {"udid_aaaa1111", "udid_bbbb2222"}) EXPECT_EQ(session(id).State, "WAITING");
  EXPECT_TRUE(data.get()->Snapshot().Devices.empty());
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(UDIDPages, GateManualFormAndPage) {
  addSession("udid_old00001", -1);
  // Ten minutes are left on this session, so its 410 comes from the cancelled state and not from
  // the clock.
  addSession("udid_gone0001", 10, model::kUDIDCancelled);
  struct {
    const char* target;
    int status;
    const char* body;
  } gate[] = {{"/udid/udid_nope/status", 404, "404 page not found\n"},
              {"/udid/udid_old00001/status", 410, "session expired\n"},
              {"/udid/udid_gone0001", 410, "session cancelled\n"},
              {"/udid/udid_aaaa1111/other", 404, "404 page not found\n"}};
  // The bodies are compared too, because expired and cancelled share status 410 and only the text
  // tells them apart.
  for (const auto& g : gate) {
    auto rep = serve("GET", g.target);
    EXPECT_EQ(rep.status, g.status) << g.target;
    EXPECT_EQ(rep.body, g.body) << g.target;
  }
  // done=1 on a session without a UDID must still show the waiting view with its polling script
  // and manual form.
  auto page = serve("GET", "/udid/udid_aaaa1111?done=1");
  EXPECT_NE(page.body.find("等待手机安装描述文件…"), std::string::npos);
  EXPECT_NE(page.body.find("statusURL=\"/udid/udid_aaaa1111/status\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("setInterval(poll,2500)"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/udid/udid_aaaa1111/manual\""), std::string::npos);

  // Too short to be a UDID. The refusal leaves the session waiting, so the valid form sent next
  // can still complete it.
  auto bad = serve("POST", "/udid/udid_aaaa1111/manual", "udid=123", "application/x-www-form-urlencoded");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "无效的 UDID（需为 24 位或 40 位十六进制）\n");
  // The plus sign decodes to a space, so the name counts as blank and the default is stored. The
  // UDID is sent in lower case without its dash and is stored in the normalised form.
  auto ok = serve("POST", "/udid/udid_aaaa1111/manual", "udid=00008030001a2b3c4d5e6f70&device_name=+",
                  "application/x-www-form-urlencoded");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/udid/udid_aaaa1111?done=1");
  auto s = session("udid_aaaa1111");
  EXPECT_EQ(s.UDID, "00008030-001A2B3C4D5E6F70");
  EXPECT_EQ(s.DeviceName, "iPhone / iPad");
  EXPECT_EQ(calls.load(), 1);

  // A late completion of an expired session stores EXPIRED.
  auto late = serve("POST", "/udid/udid_old00001/manual", "udid=00008030001a2b3c4d5e6f70",
                    "application/x-www-form-urlencoded");
  EXPECT_EQ(late.status, 410);
}

// A device name past the cap every stored name keeps is refused before the
// session or the device list changes; one at the cap is stored.
TEST_F(UDIDPages, ManualFormRefusesAnOverlongDeviceName) {
  const store::State before = data.get()->Snapshot();
  // 257 is one past the limit. The million-letter form is about 1000042 bytes, still under the
  // 1048576-byte body cap, so it is the name check that refuses it and not the read.
  for (size_t len : {size_t{257}, size_t{1000000}}) {
    SCOPED_TRACE(len);
    auto rep = serve("POST", "/udid/udid_aaaa1111/manual",
                     "udid=00008030001a2b3c4d5e6f70&device_name=" + std::string(len, 'n'),
                     "application/x-www-form-urlencoded");
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(rep.body, "device_name is too long: " + std::to_string(len) + " characters, at most 256\n");
  }
  // Counted in characters, not bytes: 256 two-byte letters fit.
  std::string name;
  // Each letter is two bytes in UTF-8, so the name is 512 bytes long but 256 characters. A byte
  // count would refuse it.
  for (int i = 0; i < 256; ++i) name += "\xc3\xa9";
  // Compares the whole state, so a change anywhere in the store would fail, not just one in the
  // session or device list.
  EXPECT_EQ(data.get()->Snapshot(), before);
  EXPECT_EQ(calls.load(), 0);
  auto ok = serve("POST", "/udid/udid_aaaa1111/manual", "udid=00008030001a2b3c4d5e6f70&device_name=" + base::QueryEscape(name),
                  "application/x-www-form-urlencoded");
  EXPECT_EQ(ok.status, 303) << ok.body;
  EXPECT_EQ(session("udid_aaaa1111").DeviceName, name);
}

TEST_F(UDIDPages, ProfileThroughTheEngineMountNamesPrefixedCallback) {
  net::HeaderMap h;
  h.Set("Host", "127.0.0.1:8480");
  // The mount announces its path in this header. The callback must contain it between host and
  // "/udid", or the phone would post to a path outside the mount.
  h.Set("X-Install-Prefix", "/install");
  auto rep = net::ServeInProcess([&](net::ResponseWriter& w, net::Request& r) { srv->ServeHTTP(w, r); }, "GET",
                                 "/udid/udid_aaaa1111/profile.mobileconfig", h);
  EXPECT_NE(rep.body.find("<string>http://127.0.0.1:8480/install/udid/udid_aaaa1111/callback</string>"),
            std::string::npos)
      << rep.body;
  EXPECT_NE(rep.body.find("com.vellumar.udid.udid_aaaa1111"), std::string::npos);
}

TEST_F(UDIDPages, OnlyTheLastSixteenChallengesCount) {
  SKIP_WITHOUT_POSIX_SHELL();  // openssl signs the reply over Python's plist
  std::string first = profileChallenge("udid_aaaa1111");
  // One fetch before the loop and sixteen inside it make seventeen, so the first challenge has
  // just been pushed out. The reply is otherwise valid, which leaves the missing challenge as the
  // reason for the 400.
  for (int i = 0; i < 16; i++) profileChallenge("udid_aaaa1111");
  auto rep = serve("POST", "/udid/udid_aaaa1111/callback", signedReply(first, "00008030001A2B3C4D5E6F70"));
  EXPECT_EQ(rep.status, 400);
}

}  // namespace
}  // namespace vellumar::install
