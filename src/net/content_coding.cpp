#include "net/content_coding.h"

#include <string>

#include "base/strings.h"

namespace vellumar::net {
namespace {

// Optional white space of a header list: spaces and tabs.
std::string_view trim(std::string_view s) { return base::Trim(s, " \t"); }

// The weight of one list member ("gzip;q=0.5" → 0.5); 1 without "q", and 0
// for a weight that does not parse, so a member we cannot read admits nothing.
double weight(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || trim(p.substr(1)).empty() || trim(p.substr(1))[0] != '=')
      continue;
    std::string_view v = trim(trim(p.substr(1)).substr(1));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (v.empty() || (v[0] != '0' && v[0] != '1')) return 0;
    if (v.size() == 1) return v[0] == '1' ? 1 : 0;
    if (v[1] != '.' || v.size() > 5) return 0;
    double q = v[0] - '0', scale = 0.1;
    for (char c : v.substr(2)) {
      if (c < '0' || c > '9') return 0;
      q += (c - '0') * scale;
      scale /= 10;
    }
    return q > 1 ? 0 : q;
  }
  return 1;
}

}  // namespace

bool AcceptsCoding(const HeaderMap& h, std::string_view coding) {
  double named = -1, any = -1;
  for (const std::string& value : h.Values("Accept-Encoding")) {
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view member = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      size_t semi = member.find(';');
      std::string_view name = trim(member.substr(0, semi));
      double q = semi == std::string_view::npos ? 1 : weight(member.substr(semi + 1));
      if (base::EqualFold(name, "x-gzip")) name = "gzip";
      if (base::EqualFold(name, coding)) named = std::max(named, q);
      else if (name == "*") any = std::max(any, q);
    }
  }
  if (named >= 0) return named > 0;
  return any > 0;
}

}  // namespace vellumar::net
