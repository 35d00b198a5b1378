/*
 * Compares request texts with their size caps and words the refusal; an empty string means the
 * text fits, and the first offender in list order decides.
 */
#include "engine/core/text_limits.h"

#include <fmt/format.h>

#include "engine/core/envelope.h"

namespace vellumar::engine {

std::string longTextTooLong(std::string_view field, std::string_view value, size_t max) {
  // The cap itself is allowed: with the default, 65536 bytes pass and 65537 are refused.
  if (value.size() <= max) return {};
  return fmt::format("{} is too long: {} bytes, at most {}", field, value.size(), max);
}

std::string firstTextTooLong(std::initializer_list<textCap> texts) {
  for (const auto& t : texts) {
    std::string msg = t.longText ? longTextTooLong(t.field, t.value) : textTooLong(t.field, t.value);
    if (!msg.empty()) return msg;
  }
  return {};
}

}  // namespace vellumar::engine
