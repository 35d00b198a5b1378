// The JSON writer. Output rules, the same everywhere the system writes JSON:
// compact; "<", ">", "&" as \u003c \u003e \u0026 (also U+2028/U+2029 as
// \u2028 \u2029); control characters as \n \r \t or \u00XX; every byte of
// invalid UTF-8 written as \ufffd; floats in the shortest
// form that reads back (4 not 4.0; 0.000001 not 1e-06; exponent form only
// below 1e-6 or from 1e21); a non-finite number makes the write fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vellumar::json {

class Value;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The next member's key (inside an object).
  void Key(std::string_view k);
  // A key already quoted, escaped and followed by ":" (see AppendString).
  void EncodedKey(std::string_view quotedKeyAndColon);
  void String(std::string_view s);
  void Number(double d);
  void Int(int64_t i);
  void Uint(uint64_t i);
  void Bool(bool b);
  void Null();
  // Already-encoded JSON, inserted as one value.
  void Raw(std::string_view json);
  void Write(const Value& v);

  // The first failure (a non-finite number); no error when all went well.
  const base::Error& error() const { return err_; }
  std::string& out() { return out_; }

  // Appends s as a JSON string literal (quotes included) under the rules.
  static void AppendString(std::string& out, std::string_view s);
  // Appends the shortest round-trip form of d; false for NaN or infinity.
  static bool AppendNumber(std::string& out, double d);

 private:
  void separate();
  std::string& out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool afterKey_ = false;
  base::Error err_;
};

}  // namespace vellumar::json
