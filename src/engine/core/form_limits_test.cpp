// The caps the multipart reader puts on every upload form, as each upload
// route answers them: a form keeping more than 32 MiB of plain fields is
// refused with 413, a part whose header runs past its caps with 400, and
// neither leaves a file behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/apps/listing_testutil.h"

namespace vellumar::engine {
namespace {

using testing::Harness;
using testing::TestStore;

// Every regular file under dir (spooled or stored uploads).
size_t filesUnder(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename() != "state.json" && it->path().filename() != "state.lock")
      n++;
  return n;
}

TEST(UploadForms, EveryUploadRouteAnswersTheReadersCaps) {
  const std::string fileTail =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--b--\r\n";
  std::string fields;
  for (int i = 0; i < 33; i++)
    fields += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
              std::string(1 << 20, 'v') + "\r\n";
  std::string bomb = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n";
  for (int i = 0; i < 200000; i++) bomb += "a:b\r\n";
  bomb += "\r\n\x89PNG\r\n--b--\r\n";
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string message;
  } bodies[] = {
      {"33 MiB of fields", fields + fileTail, 413, "the form's fields are larger than 32 MiB in all"},
      {"a header of 200,000 lines", bomb, 400, "multipart: a part has more than 100 header lines"},
  };
  const char* routes[] = {
      "/api/files",
      "/api/account/apps/100/assets/upload",
      "/api/account/apps/100/assets/place",
      "/api/account/version-localizations/loc_1/previews",
  };
  store::State initial;
  testing::addListingApp(initial);  // app 100 with localization loc_1
  TestStore st(initial);
  Harness h({.store = st.get()});
  for (const auto& b : bodies) {
    for (const char* route : routes) {
      SCOPED_TRACE(std::string(b.name) + " to " + route);
      auto rep = h.call("POST", route, {{"Content-Type", "multipart/form-data; boundary=b"}}, b.body);
      EXPECT_EQ(rep.status, b.status) << rep.body.substr(0, 300);
      EXPECT_NE(rep.message().find(b.message), std::string::npos) << rep.message();
      EXPECT_EQ(filesUnder(st.dir()), 0u);
    }
  }
}

}  // namespace
}  // namespace vellumar::engine
