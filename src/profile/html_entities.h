// The HTML5 named character references (the table is generated; see
// gen_html_entities.py).
#pragma once

#include <span>
#include <string_view>

namespace vellumar::profile {

struct HtmlEntity {
  std::string_view name;  // without the ";"
  std::string_view text;  // UTF-8, one or two code points
  bool legacy;            // also read without the closing ";"
};

std::span<const HtmlEntity> HtmlEntities();
// The entity of that exact name (case matters), or nullptr.
const HtmlEntity* FindHtmlEntity(std::string_view name);

}  // namespace vellumar::profile
