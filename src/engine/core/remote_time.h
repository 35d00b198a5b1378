// The reader of the timestamps Apple's services send (App Store Connect,
// the developer portal, free provisioning), used by every remote sync.
#pragma once

#include <string_view>

#include "base/time.h"

namespace vellumar::engine {

// Reads, after trimming: RFC 3339 (with or without fraction), a date-time
// with a ±hhmm offset (with or without fraction), a date-time with a ±hh:mm
// offset, "Jan 2, 2006" (month name in any case, day in one or two digits)
// and a plain "2006-01-02" (midnight UTC). The instant comes back in UTC;
// an empty or unreadable text gives the zero time.
base::Time parseRemoteTime(std::string_view text);

}  // namespace vellumar::engine
