// Random identifiers. A failing random source is an error, never a constant.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumar::base {

// n bytes from the kernel's random source.
Result<std::string> RandomBytes(size_t n);
// A random (version 4) UUID in its lower-case 8-4-4-4-12 form.
Result<std::string> NewUUID();
// A local record id: prefix, "_" and the first 8 characters of a new UUID.
Result<std::string> NewLocalID(std::string_view prefix);

namespace testing_hooks {
// Replaces the random source (tests only); nullptr restores the kernel's.
using RandomSource = bool (*)(void* buf, size_t n);
void SetRandomSource(RandomSource src);
}  // namespace testing_hooks

}  // namespace vellumar::base
