#include "base/text_cap.h"

#include <fmt/format.h>

namespace vellumar::base {

std::string TextTooLong(std::string_view field, std::string_view value, size_t max) {
  // A byte count bounds the character count from above: most texts are
  // settled without counting.
  if (value.size() <= max) return {};
  size_t chars = 0;
  for (unsigned char c : value)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars <= max) return {};
  return fmt::format("{} is too long: {} characters, at most {}", field, chars, max);
}

}  // namespace vellumar::base
