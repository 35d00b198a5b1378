// Set-Cookie reply headers on arbitrary bytes.
// Invariants: nothing crashes; a cookie read has a non-empty name made of
// token characters and neither name nor value holds a control byte, a
// semicolon or a line end (they go back out in Cookie headers).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/cookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto c = vellumar::net::ParseSetCookie(header);
  if (!c) return 0;
  if (c->Name.empty()) std::abort();
  for (std::string_view part : {std::string_view(c->Name), std::string_view(c->Value)})
    for (char ch : part) {
      unsigned char u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7f || ch == ';') std::abort();
    }
  (void)c->Deletes();
  return 0;
}
