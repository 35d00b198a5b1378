// A small CSV reader (RFC 4180 quoting): a variable number of fields per
// record, quoted fields that may hold separators, doubled quotes and line
// breaks, empty lines skipped. The input's line breaks are "\n" (callers
// turn "\r\n" into "\n" first). Errors name the line and column:
// "parse error on line 2, column 5: bare \" in non-quoted field".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumar::base {

Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text, char separator = ',');

}  // namespace vellumar::base
