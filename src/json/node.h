// Read-only views of parsed JSON, used by the record codec. A Node is valid
// while the Document it came from lives. Parsing is simdjson's DOM; this
// header keeps that library out of every other file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace vellumar::json {

class Node {
 public:
  using Kind = Value::Kind;

  Kind kind() const { return kind_; }
  bool isNull() const { return kind() == Kind::Null; }
  // Kind name for messages: "null", "bool", "number", "string", "array", "object".
  std::string_view kindName() const;

  // Typed reads; false when the node is of another kind (or, for getInt, is
  // not an integer literal that fits in int64).
  bool getBool(bool& out) const;
  bool getNumber(double& out) const;
  bool getInt(int64_t& out) const;
  // An integer literal from 0 to 2^64-1.
  bool getUint(uint64_t& out) const;
  bool getString(std::string_view& out) const;

  class MemberIter {
   public:
    // Advances to the next member; false at the end.
    bool next(std::string_view& key, Node& value);
   private:
    friend class Node;
    alignas(8) unsigned char cur_[16]{};
    alignas(8) unsigned char end_[16]{};
  };
  class ElemIter {
   public:
    bool next(Node& value);
   private:
    friend class Node;
    alignas(8) unsigned char cur_[16]{};
    alignas(8) unsigned char end_[16]{};
  };
  // Only meaningful on objects / arrays (empty iteration otherwise).
  MemberIter members() const;
  ElemIter elements() const;
  size_t size() const;

  // Deep conversion into a free-form value.
  Value toValue() const;

 private:
  friend class Document;
  // Sets the view and caches its kind (read on every step of a decode).
  void assign(const void* element);
  alignas(8) unsigned char raw_[16]{};
  Kind kind_ = Kind::Null;
};

class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // Parses text (copied into the parser's padded buffer). Errors read
  // "json: <reason>"; trailing content after the value is an error.
  static base::Result<Document> Parse(std::string_view text);
  Node root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumar::json
