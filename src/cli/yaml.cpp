/*
 * Reads the small part of YAML that the configuration needs into a tree of YamlValue nodes, and
 * can flatten that tree into dotted keys. parseYAMLTree cuts the text into lines with indent,
 * trimmed text and number, dropping blank lines and whole-line comments. Reader's mapping and
 * sequence then call each other over that shared list; both return the value built and the index
 * of the first line not taken, where the caller goes on. Comments are stripped before a line is
 * split at its colon, and quotes are removed last, so quoted marks keep their literal meaning.
 * Parse errors name the line.
 */
#include "cli/yaml.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/config.h"

namespace vellumar::cli {

// Gives null both for a missing key and for a node that is no mapping. A key written without a
// value is found and holds an empty text. The pointer leads into this node's map and is good only
// while that entry lives.
const YamlValue* YamlValue::get(const std::string& key) const {
  if (kind != Kind::Map) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

namespace {

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// The blank after the dash is required, so -5 is a plain value. A lone dash counts because
// trimming has taken its blank away.
bool isListItem(const std::string& trimmed) { return trimmed == "-" || base::HasPrefix(trimmed, "- "); }

// Tracks double- and single-quoted runs while scanning a line left to right.
struct QuoteTracker {
  // Holds the mark that opened the current run, or 0 outside one. Only the same mark closes it, so
  // an apostrophe inside double quotes changes nothing.
  char quote = 0;
  // Set after a backslash in a double-quoted run, so that in "a\"b" the middle mark does not close
  // the run. In single quotes a backslash is an ordinary character.
  bool escaped = false;
  // Feeds one byte; true when the byte stands outside any quoted run (and
  // did not open one).
  bool outside(char c) {
    if (quote) {
      if (escaped) { escaped = false; return false; }
      if (quote == '"' && c == '\\') { escaped = true; return false; }
      if (c == quote) quote = 0;
      return false;
    }
    if (c == '"' || c == '\'') { quote = c; return false; }
    return true;
  }
};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A # starts a comment only outside quotes and after a blank: a # b becomes a, while a#b and "a #
// b" stay whole. Text without a comment comes back unchanged, not trimmed.
std::string stripInlineYAMLComment(std::string_view text) {
  QuoteTracker q;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool out = q.outside(c);
    if (out && c == '#' && i > 0 && isBlankByte(text[i - 1])) {
      return std::string(base::TrimSpace(text.substr(0, i)));
    }
  }
  return std::string(text);
}

// Splits at the first colon outside quotes that a blank or the end follows: at: 10:30 gives key at
// and value 10:30, while 10:30 alone is not found. The value keeps its quotes, so the caller can
// still tell "[a]" from a list and "|" from a block.
KeyValue splitYAMLKeyValue(std::string_view text) {
  QuoteTracker q;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool out = q.outside(c);
    if (out && c == ':' && (i + 1 == text.size() || isBlankByte(text[i + 1]))) {
      KeyValue kv;
      std::string_view key = base::Trim(text.substr(0, i), "\"'");
      kv.key = std::string(base::TrimSpace(key));
      kv.value = std::string(base::TrimSpace(text.substr(i + 1)));
      kv.found = true;
      return kv;
    }
  }
  return {};
}

// Takes the text between the quotes, without them. On a bare quote mark, a line break or an
// unknown or cut-off escape it returns false, and out may then hold the part already decoded.
bool yamlDecodeDoubleQuoted(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') { out.push_back(c); ++i; continue; }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x': {
        if (i + 2 > s.size()) return false;
        int h = hexVal(s[i]), l = hexVal(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size()) return false;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          int d = hexVal(s[i + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        // Surrogate halves and values above 0x10FFFF are no characters and have no UTF-8 form.
        // Eight hex digits just fit into v, so it cannot overflow before this check.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        base::AppendRune(out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default:
        // An octal escape needs exactly three digits: \101 gives 65. \377 is 255, the largest that
        // fits a byte, and \400 gives 256 and is refused below.
        if (e >= '0' && e <= '7') {
          if (i + 2 > s.size()) return false;
          int v = e - '0';
          for (size_t k = 0; k < 2; ++k) {
            char d = s[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + (d - '0');
          }
          if (v > 255) return false;
          out.push_back(static_cast<char>(v));
          i += 2;
          break;
        }
        return false;
    }
  }
  return true;
}

std::string yamlDoubleQuote(std::string_view s) { return base::Quote(s); }

std::string unquoteYAMLScalar(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // A lone quote mark is both first and last character. Without this check it would pass for a
  // quoted text and vanish.
  if (t.size() <= 1) return std::string(t);
  if (t.front() == '"' && t.back() == '"') {
    std::string out;
    std::string_view inner = t.substr(1, t.size() - 2);
    if (yamlDecodeDoubleQuoted(inner, out)) return out;
    // A text that does not decode is kept as written instead of being refused: "C:\dir" has the
    // unknown escape \d and yields C:\dir.
    return std::string(inner);
  }
  if (t.front() == '\'' && t.back() == '\'') return std::string(t.substr(1, t.size() - 2));
  return std::string(t);
}

namespace {

YamlValue inlineList(const std::string& value) {
  YamlValue v = YamlValue::List();
  for (auto& item : splitList(value)) v.list.push_back(YamlValue::Text(item));
  return v;
}

// The length check keeps front() and back() off an empty string.
bool isInlineList(const std::string& v) { return v.size() >= 2 && v.front() == '[' && v.back() == ']'; }

}  // namespace

namespace {

// One read of the file's lines. Mappings and lists nest by recursion, so
// the nesting depth is capped: a crafted file must end in an error, not in
// a stack overflow. Every step moves what it built to its caller, so a read
// costs time in proportion to the file.
class Reader {
 public:
  // Keeps a reference, so the lines must outlive the reader.
  explicit Reader(const std::vector<yamlLine>& lines) : lines_(lines) {}

  // first, when given, stands in for lines[start] (the first key of a list
  // item, which sits behind its dash).
  base::Result<std::pair<YamlValue, size_t>> mapping(size_t start, int least, const yamlLine* first, int depth) {
    YamlValue m = YamlValue::Map();
    auto at = [&](size_t k) -> const yamlLine& { return k == start && first ? *first : lines_[k]; };
    // Nothing to read gives an empty mapping and the unchanged start, which tells the caller that
    // no line was taken.
    if (start >= lines_.size() || at(start).indent < least) return std::pair{std::move(m), start};
    if (depth > kMaxYAMLDepth) return tooDeep(at(start));
    // The first line sets the column for the whole mapping: a shallower line ends it, and a deeper
    // one belongs to a key's value or is passed over.
    const int indent = at(start).indent;
    size_t i = start;
    while (i < lines_.size()) {
      const yamlLine& ln = at(i);
      if (ln.indent < indent) break;
      if (ln.indent > indent) { ++i; continue; }
      if (isListItem(ln.trimmed)) break;
      std::string text = stripInlineYAMLComment(ln.trimmed);
      KeyValue kv = splitYAMLKeyValue(text);
      if (!kv.found) return base::Errorf("第 {} 行无法解析: {}", ln.lineNum, ln.trimmed);
      // A repeated key is an error, so neither value can silently win over the other.
      if (m.map.count(kv.key)) {
        return base::Errorf("第 {} 行键 {} 重复（同一层已有这个键）", ln.lineNum, kv.key);
      }
      // Moves on before the value is read, so lines_[i] below is the line after the key and
      // decides what an empty value means.
      ++i;
      YamlValue value;
      if (kv.value == "|" || kv.value == ">") {
        std::vector<std::string> parts;
        while (i < lines_.size() && lines_[i].indent > indent) parts.push_back(lines_[i++].trimmed);
        // The lines a and b give "a\nb" under | and "a b" under >, with no line break at the end.
        // The parts are trimmed lines, so deeper indentation inside the block is not kept.
        value = YamlValue::Text(base::Join(parts, kv.value == "|" ? "\n" : " "));
      } else if (!kv.value.empty() && isInlineList(kv.value)) {
        value = inlineList(kv.value);
      } else if (!kv.value.empty()) {
        value = YamlValue::Text(unquoteYAMLScalar(kv.value));
      } else if (i < lines_.size() && lines_[i].indent >= indent && isListItem(lines_[i].trimmed)) {
        // A list may stand in the same column as its key, hence the test for >= above. A nested
        // mapping must stand deeper, or its keys would belong to this one.
        auto r = TRY(sequence(i, lines_[i].indent, depth + 1));
        value = std::move(r.first);
        i = r.second;
      } else if (i < lines_.size() && lines_[i].indent > indent) {
        auto r = TRY(mapping(i, lines_[i].indent, nullptr, depth + 1));
        value = std::move(r.first);
        i = r.second;
      } else {
        value = YamlValue::Text("");
      }
      // Set after the value is built, so the node carries the line of its key, not that of its
      // first child.
      value.line = ln.lineNum;
      m.map[kv.key] = std::move(value);
    }
    return std::pair{std::move(m), i};
  }

  base::Result<std::pair<YamlValue, size_t>> sequence(size_t start, int indent, int depth) {
    YamlValue list = YamlValue::List();
    if (start < lines_.size() && depth > kMaxYAMLDepth) return tooDeep(lines_[start]);
    size_t i = start;
    while (i < lines_.size()) {
      const yamlLine& ln = lines_[i];
      if (ln.indent < indent) break;
      if (ln.indent > indent) { ++i; continue; }
      if (!isListItem(ln.trimmed)) break;
      std::string item;
      if (ln.trimmed != "-") item = stripInlineYAMLComment(base::TrimSpace(ln.trimmed.substr(2)));
      ++i;
      // A colon inside quotes does not count, so - "a: b" is a text and - a: b opens a mapping.
      if (!item.empty() && splitYAMLKeyValue(item).found) {
        // A mapping item: its first key stands behind the dash, the others
        // two columns right of it. Every following line indented past the
        // dash belongs to the item, also those its mapping does not take.
        yamlLine head{indent + 2, item, ln.lineNum};
        // i has already moved past the dash, so i - 1 is its line, for which head stands in. With
        // the dash in column 2, head gets indent 4, and a following key in column 4 joins the same
        // item.
        auto r = TRY(mapping(i - 1, indent + 2, &head, depth + 1));
        r.first.line = ln.lineNum;
        list.list.push_back(std::move(r.first));
        i = std::max(i, r.second);
        while (i < lines_.size() && lines_[i].indent > indent) ++i;
      } else if (!item.empty() && isInlineList(item)) {
        list.list.push_back(inlineList(item));
      } else if (!item.empty()) {
        list.list.push_back(YamlValue::Text(unquoteYAMLScalar(item)));
      } else if (i < lines_.size() && lines_[i].indent > indent) {
        // Only a bare dash gets here. The first deeper line decides whether the item is a list or
        // a mapping.
        auto r = isListItem(lines_[i].trimmed) ? TRY(sequence(i, lines_[i].indent, depth + 1))
                                               : TRY(mapping(i, lines_[i].indent, nullptr, depth + 1));
        list.list.push_back(std::move(r.first));
        i = r.second;
      } else {
        list.list.push_back(YamlValue::Text(""));
      }
      // Each branch above has added exactly one item, so back() is the one from this dash.
      list.list.back().line = ln.lineNum;
    }
    return std::pair{std::move(list), i};
  }

 private:
  static base::Error tooDeep(const yamlLine& ln) {
    return base::Errorf("第 {} 行嵌套超过 {} 层: {}", ln.lineNum, kMaxYAMLDepth, ln.trimmed);
  }
  const std::vector<yamlLine>& lines_;
};

}  // namespace

base::Result<std::pair<YamlValue, size_t>> parseYAMLMapping(const std::vector<yamlLine>& lines, size_t start,
                                                            int least) {
  // Depth counts from 1 at the outermost level, and each nested mapping or list adds one.
  return Reader(lines).mapping(start, least, nullptr, 1);
}

base::Result<std::pair<YamlValue, size_t>> parseYAMLSequence(const std::vector<yamlLine>& lines, size_t start,
                                                             int indent) {
  return Reader(lines).sequence(start, indent, 1);
}

base::Result<YamlValue> parseYAMLTree(std::string_view text) {
  std::vector<yamlLine> lines;
  if (base::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);  // an editor's byte-order mark
  int num = 0;
  size_t pos = 0;
  // With <= an empty text still passes through once, and a final line break yields one more empty
  // line, which is then dropped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Counted before blank and comment lines are dropped, so the numbers in errors match the file
    // as an editor shows it.
    ++num;
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // What a reader would silently mangle is refused where it stands.
    if (raw.find('\0') != std::string_view::npos) return base::Errorf("第 {} 行含有 NUL 字节", num);
    if (!base::ValidUTF8(raw)) return base::Errorf("第 {} 行不是 UTF-8 文本", num);
    std::string_view trimmed = base::TrimSpace(raw);
    if (!trimmed.empty() && trimmed[0] != '#' && trimmed != "---") {
      int indent = 0;
      while (static_cast<size_t>(indent) < raw.size() && isBlankByte(raw[static_cast<size_t>(indent)])) {
        // A tab has no agreed width, so its column could not be compared with that of other lines.
        // A line of nothing but blanks never gets here and may hold tabs.
        if (raw[static_cast<size_t>(indent)] == '\t') {
          return base::Errorf("第 {} 行用制表符缩进（只能用空格）: {}", num, trimmed);
        }
        ++indent;
      }
      lines.push_back(yamlLine{indent, std::string(trimmed), num});
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // An empty or comment-only file is an empty mapping, not an error. The return also guards
  // lines[0] below.
  if (lines.empty()) return YamlValue::Map();
  auto r = TRY(parseYAMLMapping(lines, 0, lines[0].indent));
  return std::move(r.first);
}

namespace {
// key is the path so far: steps under release becomes release.steps, with a value such as
// "[metadata, screenshots]".
void flattenInto(const YamlValue& v, const std::string& key, std::map<std::string, std::string>& out) {
  switch (v.kind) {
    case YamlValue::Kind::Map:
      for (const auto& [k, child] : v.map) flattenInto(child, key.empty() ? k : key + "." + k, out);
      break;
    case YamlValue::Kind::List: {
      std::vector<std::string> texts;
      for (const auto& item : v.list) {
        // Mappings inside a list have no flat form and are left out. If no text remains, the key
        // is not set, whereas an empty text value does set its key.
        if (item.isMap()) continue;
        std::string s = asString(&item);
        if (!s.empty()) texts.push_back(std::move(s));
      }
      if (!texts.empty()) out[key] = "[" + base::Join(texts, ", ") + "]";
      break;
    }
    case YamlValue::Kind::Text:
      out[key] = std::string(base::TrimSpace(v.text));
      break;
  }
}
}  // namespace

std::map<std::string, std::string> flattenYAMLTree(const YamlValue& tree) {
  std::map<std::string, std::string> out;
  flattenInto(tree, "", out);
  return out;
}

}  // namespace vellumar::cli
