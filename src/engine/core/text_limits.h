// Caps on the free texts that requests store: every such text is kept in
// the state document, held in memory by every snapshot and copied into
// replies, so none may grow without bound. Short texts (names,
// identifiers, locales, version strings) are counted in characters
// (kMaxTextChars, envelope.h); long texts (descriptions, notes, release
// notes, replies) in bytes of UTF-8.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vellumar::engine {

inline constexpr size_t kMaxLongTextBytes = 65536;

// "description is too long: 70000 bytes, at most 65536", or empty when it fits.
std::string longTextTooLong(std::string_view field, std::string_view value, size_t max = kMaxLongTextBytes);

// One text of a request and the kind of cap it takes.
struct textCap {
  std::string_view field;
  std::string_view value;
  bool longText = false;
};

// The text of an optional member of a body; empty when it was not given.
inline std::string_view givenText(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view();
}

// The refusal of the first text over its cap (handlers answer 400 with it),
// or empty when every one fits.
std::string firstTextTooLong(std::initializer_list<textCap> texts);

}  // namespace vellumar::engine
