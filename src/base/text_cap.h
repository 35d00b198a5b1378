// The cap on short free texts that requests store: names, identifiers,
// tags. Every such text is kept in the state, held in memory and copied
// into replies, so none may grow without bound; the engine and the LAN
// install server refuse a longer one with the same words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumar::base {

// In characters.
inline constexpr size_t kMaxTextChars = 256;

// The refusal of a text longer than max characters ("name is too long: 300
// characters, at most 256"), or empty when it fits.
std::string TextTooLong(std::string_view field, std::string_view value, size_t max = kMaxTextChars);

}  // namespace vellumar::base
