// Percent-escaping for URL path segments and query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumar::base {

// Escapes s for use as one path segment ("/" and "?" escaped, space as %20).
std::string PathEscape(std::string_view s);
// Escapes s for a query component (space as "+").
std::string QueryEscape(std::string_view s);
// Reverse of PathEscape ("+" stays "+"); a bad %-escape is an error.
Result<std::string> PathUnescape(std::string_view s);
// Reverse of QueryEscape ("+" is a space); a bad %-escape is an error.
Result<std::string> QueryUnescape(std::string_view s);

// Query parameters: a key may repeat; Encode writes keys in byte order and
// the values of one key in insertion order.
class Query {
 public:
  void Add(std::string_view key, std::string_view value) { m_[std::string(key)].emplace_back(value); }
  void Set(std::string_view key, std::string_view value) { m_[std::string(key)] = {std::string(value)}; }
  void Del(std::string_view key) { m_.erase(std::string(key)); }
  // First value of key, "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const { return m_.count(std::string(key)) > 0; }
  const std::vector<std::string>* Values(std::string_view key) const;
  bool empty() const { return m_.empty(); }
  std::string Encode() const;
  // Parses "a=1&b=2"; bad escapes are an error.
  static Result<Query> Parse(std::string_view raw);
  const std::map<std::string, std::vector<std::string>>& all() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

}  // namespace vellumar::base
