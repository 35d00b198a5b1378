// Shared pieces of the App Store Connect client tests: a client pointed at a
// FakeASC, and the request-shape table runner.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "apple/asc.h"
#include "fakes/fake_asc.h"
#include "fakes/keys.h"

namespace vellumar::apple {

class ASCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = NewASC("KID", "ISS", fakes::GenerateECPKCS8());
    client.BaseURL = fake.BaseURL();
  }
  fakes::FakeASC fake;
  ASC client;
  base::Context ctx = base::Context::Background();
};

// One operation and the single request it must send.
struct Shape {
  std::string name;
  std::function<base::Error(const ASC&, const base::Context&)> call;
  std::string method, target, body;
};

inline base::Error errOf(const base::Error& e) { return e; }
template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r.ok() ? base::Error() : r.error();
}
#define CALL(expr) [](const ASC& c, const base::Context& ctx) { return errOf(expr); }

// Runs every shape against the fake: exactly one request, with the method,
// path and query, and the JSON body byte for byte (and its content type),
// always with a bearer token.
inline void ExpectShapes(fakes::FakeASC& fake, const ASC& client, const base::Context& ctx,
                         const std::vector<Shape>& shapes) {
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    fake.ClearRequests();
    auto err = s.call(client, ctx);
    EXPECT_FALSE(err) << err.message();
    auto got = fake.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, s.method);
    EXPECT_EQ(got[0].target, s.target);
    EXPECT_EQ(got[0].body, s.body);
    EXPECT_EQ(got[0].Header("Content-Type"), s.body.empty() ? "" : "application/json");
    EXPECT_FALSE(got[0].Header("Authorization").empty());
  }
}

// Every write answers one resource, every read an empty list (or, for the
// paths in singles, one resource).
inline void AnswerEverything(fakes::FakeASC& fake, std::function<bool(const std::string& path)> single = nullptr) {
  for (const char* m : {"POST", "PATCH", "DELETE"})
    fake.On(m, "*", [](const fakes::RecordedRequest&) {
      return fakes::FakeReply::JSON(200, R"({"data":{"type":"t","id":"R1"}})");
    });
  fake.On("GET", "*", [single](const fakes::RecordedRequest& r) {
    bool one = single && single(r.path);
    return fakes::FakeReply::JSON(200, one ? R"({"data":{"type":"t","id":"R1"}})" : R"({"data":[]})");
  });
}

}  // namespace vellumar::apple
