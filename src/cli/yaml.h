// The small YAML subset of the project file: block mappings and lists,
// inline lists, block texts after "|" or ">", quoted values and comments.
// Every scalar is text; there are no numbers, booleans or nulls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumar::cli {

struct YamlValue {
  enum class Kind { Text, List, Map };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<YamlValue> list;
  std::map<std::string, YamlValue> map;
  // The line the value starts on (its key's, or its dash's); 0 when built
  // by hand.
  int line = 0;

  static YamlValue Text(std::string s) { YamlValue v; v.text = std::move(s); return v; }
  static YamlValue List(std::vector<YamlValue> l = {}) { YamlValue v; v.kind = Kind::List; v.list = std::move(l); return v; }
  static YamlValue Map() { YamlValue v; v.kind = Kind::Map; return v; }
  bool isText() const { return kind == Kind::Text; }
  bool isList() const { return kind == Kind::List; }
  bool isMap() const { return kind == Kind::Map; }
  // Member of a mapping; nullptr when absent or not a mapping.
  const YamlValue* get(const std::string& key) const;
};

struct yamlLine {
  int indent = 0;
  std::string trimmed;
  int lineNum = 0;
};

// Mappings and lists nest at most this deep; deeper is a read error.
inline constexpr int kMaxYAMLDepth = 100;

// Text to tree; the top is always a mapping. The errors name the line: a
// key line without a separator ("第 %d 行无法解析: %s"), nesting past
// kMaxYAMLDepth, a key given twice in one mapping, indentation with tabs,
// a NUL byte and text that is not UTF-8.
base::Result<YamlValue> parseYAMLTree(std::string_view text);
base::Result<std::pair<YamlValue, size_t>> parseYAMLMapping(const std::vector<yamlLine>& lines, size_t start, int least);
base::Result<std::pair<YamlValue, size_t>> parseYAMLSequence(const std::vector<yamlLine>& lines, size_t start, int indent);
std::string stripInlineYAMLComment(std::string_view text);
// key, value, found
struct KeyValue {
  std::string key, value;
  bool found = false;
};
KeyValue splitYAMLKeyValue(std::string_view text);
std::string unquoteYAMLScalar(std::string_view text);
// Dotted key to text.
std::map<std::string, std::string> flattenYAMLTree(const YamlValue& tree);

// The double-quoted form that the writer uses and the reader decodes.
std::string yamlDoubleQuote(std::string_view s);
// Decodes the text between the quotes; false when an escape is invalid.
bool yamlDecodeDoubleQuoted(std::string_view inner, std::string& out);

}  // namespace vellumar::cli
