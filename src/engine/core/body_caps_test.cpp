// What a route may hold of a JSON body: a body over its cap is refused
// before it is decoded, on its declared length before a byte of it is read;
// the largest sound bodies of the routes that take long texts still pass.
#include "engine/core/body_caps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/apps/listing_testutil.h"
#include "engine/engine_testutil.h"
#include "net/test_http_client.h"

namespace vellumar::engine {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::TestStore;

// The routes named for a larger cap are routes of the table: one that is
// renamed or moved must take its cap along.
TEST(JSONBodyCaps, EveryNamedRouteIsARouteOfTheTable) {
  Harness h;
  auto patterns = h.eng->Mux.Patterns();
  for (std::string_view named : largeJSONBodyRoutes())
    EXPECT_NE(std::find(patterns.begin(), patterns.end(), named), patterns.end()) << named;
  EXPECT_EQ(jsonBodyCap("POST /api/account/apps"), kSmallJSONBody);
}

// What the engine answers a request that declares length bytes of body and
// sends only its first few.
struct sent {
  int status = 0;
  std::string body;
};

sent declareOnly(int port, const std::string& method, const std::string& target, int64_t length,
                 const std::string& extra = "") {
  net::testing::RawConn c(port);
  EXPECT_TRUE(c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/json\r\n" + extra +
                     "Content-Length: " + std::to_string(length) + "\r\n\r\n{\"name\":\""));
  auto rep = c.read(false, 10s);
  return {rep.status, rep.body};
}

// A body over the route's cap costs its refusal only: declared, it is
// refused before it is sent (a client waiting for "100 Continue" gets 413);
// sent chunked, as soon as the cap is passed. Nothing is stored.
TEST(JSONBodyCaps, BodiesOverTheCapAreRefusedBeforeDecoding) {
  TestStore st;
  Harness h({.socket = true, .store = st.get()});
  h.start();
  const std::string before = testing::stateFile(st);
  const std::string tooLarge = "http: request body too large";
  // 30 MiB declared for a name: answered at once, the body never sent.
  auto rep = declareOnly(h.port(), "POST", "/api/account/apps", 30 << 20);
  EXPECT_EQ(rep.status, 400);
  EXPECT_NE(rep.body.find(tooLarge), std::string::npos) << rep.body;
  rep = declareOnly(h.port(), "POST", "/api/account/apps", 30 << 20, "Expect: 100-continue\r\n");
  EXPECT_EQ(rep.status, 413) << rep.body;
  rep = declareOnly(h.port(), "POST", "/api/account/versions/ver_1/localizations", (1 << 20) + 1);
  EXPECT_EQ(rep.status, 400);
  EXPECT_NE(rep.body.find(tooLarge), std::string::npos) << rep.body;
  // Chunked: refused once the cap is passed, whatever follows.
  {
    net::testing::RawConn c(h.port());
    std::string chunk(32 << 10, 'n');
    std::string req = "POST /api/account/apps HTTP/1.1\r\nHost: " + h.hostport() +
                      "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"name\":\"\r\n";
    for (int i = 0; i < 3; i++) req += "8000\r\n" + chunk + "\r\n";
    ASSERT_TRUE(c.send(req));
    auto r = c.read(false, 10s);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(tooLarge), std::string::npos) << r.body;
  }
  EXPECT_EQ(testing::stateFile(st), before);
}

// Each cap to the byte: a body of exactly the cap is decoded (and its
// overlong text refused naming the field), one byte more is not.
TEST(JSONBodyCaps, ABodyOfExactlyTheCapIsDecodedOneByteMoreIsNot) {
  store::State initial;
  testing::addListingApp(initial);
  TestStore st(initial);
  Harness h({.socket = true, .store = st.get()});
  h.start();
  struct Case {
    std::string method, target, head, tail;
    int64_t cap;
    std::string decodedMessage;  // the start of the refusal of a decoded body
  } cases[] = {
      {"POST", "/api/account/apps", R"({"bundle_id":"a.b","sku":"s","name":")", R"("})", kSmallJSONBody,
       "name is too long: "},
      {"POST", "/api/account/versions/ver_1/localizations", R"({"locale":"fr-FR","description":")", R"("})",
       kLargeJSONBody, "description is too long: "},
      {"POST", "/api/login", R"({"mode":"app","apple_id":")", R"("})", kLargeJSONBody, "apple_id is too long: "},
      {"POST", "/api/account/devices", R"({"udid":"00008120-0000000000000001","name":")", R"("})", kSmallJSONBody,
       "name is too long: "},
  };
  const std::string before = testing::stateFile(st);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (int64_t size : {c.cap, c.cap + 1}) {
      std::string body = c.head + std::string(static_cast<size_t>(size) - c.head.size() - c.tail.size(), 'x') + c.tail;
      ASSERT_EQ(static_cast<int64_t>(body.size()), size);
      auto rep = h.send(c.method, c.target, body);
      EXPECT_EQ(rep.status, 400) << size;
      if (size == c.cap) EXPECT_TRUE(rep.message().rfind(c.decodedMessage, 0) == 0) << rep.message();
      else EXPECT_NE(rep.message().find("http: request body too large"), std::string::npos) << rep.message();
    }
  }
  EXPECT_EQ(testing::stateFile(st), before);
}

// The largest sound bodies still pass: five long texts of 64 KiB in one
// localization (the text caps' own limit), and a short-text route's body
// at its cap.
TEST(JSONBodyCaps, TheLargestSoundBodiesPass) {
  store::State initial;
  testing::addListingApp(initial);  // version ver_1
  TestStore st(initial);
  Harness h({.store = st.get()});
  const std::string text(65536, 't');
  std::string body = R"({"locale":"fr-FR","name":"Nom")";
  for (const char* field : {"description", "keywords", "promotional_text", "whats_new", "support_url"})
    body += std::string(",\"") + field + "\":\"" + text + "\"";
  body += "}";
  ASSERT_GT(body.size(), size_t(5 * 65536));
  auto rep = h.send("POST", "/api/account/versions/ver_1/localizations", body);
  EXPECT_EQ(rep.status, 200) << rep.body.substr(0, 300);
  // A name of 256 characters, each written as a JSON escape.
  std::string name;
  for (int i = 0; i < 256; i++) name += "\\u00e9";
  rep = h.send("POST", "/api/account/apps", R"({"name":")" + name + R"(","bundle_id":"com.example.caps","sku":"CAPS"})");
  EXPECT_EQ(rep.status, 200) << rep.body.substr(0, 300);
}

}  // namespace
}  // namespace vellumar::engine
