// A streaming reader of multipart/form-data request bodies: parts are
// handed out one at a time and their bytes read in pieces, so a caller
// decides how much of each part it keeps (nothing is buffered beyond one
// read window and one part's header). The body's size cap belongs to the
// request (Request::LimitBody); two caps are the reader's own, so that
// every form of every route has them: a part's header (64 KiB, 100 lines,
// as a request head) and the plain fields a request may keep in memory
// (kMaxFormFieldBytes in all, see ReadPart).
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

// The most bytes of plain fields (parts without a file name) one form may
// keep in memory through ReadPart, names and bookkeeping included.
inline constexpr int64_t kMaxFormFieldBytes = int64_t{32} << 20;
// Reading past kMaxFormFieldBytes; routes answer it with 413.
inline const base::Error ErrFormTooLarge =
    base::Error::Sentinel("multipart: the form's fields are larger than 32 MiB in all");

// The boundary parameter of a multipart Content-Type, or an error
// ("no multipart boundary param in Content-Type", "mime: ..." texts).
base::Result<std::string> MultipartBoundary(std::string_view contentType);

struct MultipartPart {
  HeaderMap Header;
  std::string FormName;  // name parameter of Content-Disposition
  // filename parameter as the client sent it (a Windows path keeps its
  // back slashes; the caller takes the base name); empty for plain values
  std::string FileName;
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
  // (the remainder is read and dropped). What it keeps of a plain field
  // counts against kMaxFormFieldBytes; past it, this and every later call
  // fails with ErrFormTooLarge (out keeps nothing of the field).
  base::Error ReadPart(std::string& out, size_t keep);

 private:
  // Makes at least want unread bytes available unless the body ends.
  base::Error fill(size_t want);
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  base::Error skipPreamble();
  base::Error charge(int64_t bytes);

  Request& req_;
  std::string boundary_;  // "--" + boundary
  std::string buf_;       // bytes of the body read so far, unread from pos_ on
  size_t pos_ = 0;
  bool eof_ = false;      // the body has no more bytes
  bool inPart_ = false;   // a part's data is being read
  bool partDone_ = false; // the current part's data ended (delimiter seen)
  bool started_ = false;  // the first delimiter was passed
  bool finished_ = false; // the closing delimiter was seen
  bool isField_ = false;  // the current part is a plain field
  std::string fieldName_; // and its name
  int64_t fieldBytes_ = 0;
  base::Error err_;       // the form is refused: every call fails with it
};

}  // namespace vellumar::net
