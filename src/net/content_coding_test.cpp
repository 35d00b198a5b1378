#include "net/content_coding.h"

#include <gtest/gtest.h>

namespace vellumar::net {
namespace {

TEST(ContentCoding, AcceptEncodingTable) {
  struct Case {
    std::vector<std::string> values;  // Accept-Encoding fields, in order
    bool gzip;
  } cases[] = {
      {{}, false},
      {{""}, false},
      {{"gzip"}, true},
      {{"GZIP"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br, zstd"}, true},        // what browsers and curl --compressed send
      {{"deflate, br"}, false},
      {{"identity"}, false},
      {{"*"}, true},
      {{"*;q=0"}, false},
      {{"gzip;q=0"}, false},
      {{"gzip;q=0.000"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip; q=1.0"}, true},
      {{"gzip;q=1.5"}, false},                     // not a weight: refuses rather than guesses
      {{"gzip;q=abc"}, false},
      {{"gzip;q=0, *"}, false},                    // named beats the wildcard
      {{"br", "gzip;q=0.5"}, true},                // a second field adds to the list
      {{"*;q=0.1, br"}, true},
      {{"gzipper"}, false},
      {{" , ,gzip ,"}, true},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    std::string trace;
    for (const auto& v : c.values) {
      h.Add("Accept-Encoding", v);
      trace += "[" + v + "]";
    }
    EXPECT_EQ(AcceptsCoding(h, "gzip"), c.gzip) << trace;
  }
}

}  // namespace
}  // namespace vellumar::net
