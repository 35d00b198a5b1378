// What a route may hold of a request body in memory: the JSON document a
// handler decodes is read whole before it is decoded, so a body that is
// larger than anything the route can store costs nothing but its refusal
// (checked on the declared length before reading, else on the bytes as
// they come). Most routes take a few short texts; the few that take long
// texts or lists are named with a larger cap. Uploads stream to disk under
// caps of their own and are not held to these.
//
// Pure functions of the route pattern; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vellumar::engine {

// Names, identifiers, flags: every short text is at most 256 characters
// (kMaxTextChars), and a route takes a handful.
inline constexpr int64_t kSmallJSONBody = 64 << 10;
// Long texts (descriptions, notes, release notes, review replies, each up
// to 64 KiB) or lists (devices, territories, prices, locales, testers).
inline constexpr int64_t kLargeJSONBody = 1 << 20;

// The cap of the route registered under pattern ("POST /api/login").
int64_t jsonBodyCap(std::string_view pattern);

// The patterns named for kLargeJSONBody.
std::span<const std::string_view> largeJSONBodyRoutes();

}  // namespace vellumar::engine
