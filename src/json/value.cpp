#include "json/value.h"

#include "json/node.h"
#include "json/writer.h"

namespace vellumar::json {

const Value* Value::find(std::string_view key) const {
  const auto* o = asObject();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  if (!isObject()) v_ = json::Object{};
  auto& o = std::get<json::Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::push_back(Value v) {
  if (!isArray()) v_ = json::Array{};
  std::get<json::Array>(v_).push_back(std::move(v));
}

base::Result<Value> Parse(std::string_view text) {
  auto doc = TRY(Document::Parse(text));
  return doc.root().toValue();
}

base::Result<std::string> Write(const Value& v) {
  std::string out;
  Writer w(out);
  w.Write(v);
  if (w.error()) return w.error();
  return out;
}

base::Result<std::string> Indent(std::string_view json, std::string_view indent) {
  // Validate first, so the reformatting below may trust the structure.
  TRY(Document::Parse(json));
  std::string out;
  out.reserve(json.size() + json.size() / 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    for (int i = 0; i < depth; ++i) out.append(indent);
  };
  const size_t n = json.size();
  for (size_t i = 0; i < n; ++i) {
    char c = json[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        break;
      case '"': {
        size_t j = i + 1;
        while (j < n && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        out.append(json.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{': case '[': {
        // An empty container stays on one line: {} and [].
        size_t j = i + 1;
        while (j < n && (json[j] == ' ' || json[j] == '\t' || json[j] == '\n' || json[j] == '\r')) ++j;
        char close = c == '{' ? '}' : ']';
        if (j < n && json[j] == close) {
          out.push_back(c);
          out.push_back(close);
          i = j;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}': case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace vellumar::json
