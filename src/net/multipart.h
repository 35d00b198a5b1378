// A streaming reader of multipart/form-data request bodies: parts are
// handed out one at a time and their bytes read in pieces, so a caller
// decides how much of each part it keeps (nothing is buffered beyond one
// read window). Size caps belong to the request (Request::LimitBody).
//
// A reader belongs to the one request thread that made it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/http.h"

namespace vellumar::net {

// The boundary parameter of a multipart Content-Type, or an error
// ("no multipart boundary param in Content-Type", "mime: ..." texts).
base::Result<std::string> MultipartBoundary(std::string_view contentType);

struct MultipartPart {
  HeaderMap Header;
  std::string FormName;  // name parameter of Content-Disposition
  std::string FileName;  // filename parameter; empty for plain values
};

class MultipartReader {
 public:
  // Reads r's body with the given boundary.
  MultipartReader(Request& r, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part (the rest of the current one is skipped);
  // false after the closing delimiter. A body that ends early or breaks
  // the format is an error.
  base::Result<bool> NextPart(MultipartPart& part);
  // Up to n bytes of the current part; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the current part keeping at most keep bytes in out
  // (the remainder is read and dropped).
  base::Error ReadPart(std::string& out, size_t keep);

 private:
  // Makes at least want bytes available in buf_ unless the body ends.
  base::Error fill(size_t want);
  base::Error skipPreamble();

  Request& req_;
  std::string boundary_;  // "--" + boundary
  std::string buf_;       // unread bytes of the body
  bool eof_ = false;      // the body has no more bytes
  bool inPart_ = false;   // a part's data is being read
  bool partDone_ = false; // the current part's data ended (delimiter seen)
  bool started_ = false;  // the first delimiter was passed
  bool finished_ = false; // the closing delimiter was seen
};

}  // namespace vellumar::net
