#include "net/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace vellumar::net {

namespace {

constexpr size_t kReadWindow = 32 * 1024;
// A part's header is capped as a request head is (http1::Limits): beyond
// this it is refused rather than buffered, so a small body cannot make the
// reader keep a huge one.
constexpr size_t kMaxPartHeaderBytes = 64 * 1024;
constexpr size_t kMaxPartHeaderLines = 100;
// What a caller keeps besides a field's name and value (map node, string
// headers), charged per field so that millions of tiny fields cost their
// share of the budget too.
constexpr int64_t kFieldOverhead = 256;

const base::Error errMultipartEOF = base::Error::New("multipart: NextPart: EOF");

bool isTokenChar(char c) {
  return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

// The parameters of a header value such as `form-data; name="f"`
// (RFC 2045 parameters, quoted strings with backslash escapes). Parameter
// names are lower-cased. The value before the first ";" is returned in
// media, lower-cased and trimmed.
base::Error parseParams(std::string_view text, std::string& media,
                        std::vector<std::pair<std::string, std::string>>& params) {
  size_t semi = text.find(';');
  media = base::ToLower(base::TrimSpace(text.substr(0, semi)));
  if (media.empty()) return base::Error::New("mime: no media type");
  size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && isTokenChar(text[i])) i++;
    std::string name = base::ToLower(text.substr(start, i - start));
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    if (name.empty() || i >= text.size() || text[i] != '=') return base::Error::New("mime: invalid media parameter");
    i++;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      i++;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        // Only a quote or a backslash is escaped: browsers and curl send a
        // Windows path's backslashes as they are ("C:\Users\x\a.ipa"),
        // and those must reach the caller, who takes the base name.
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
          value.push_back(text[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return base::Error::New("mime: invalid media parameter");
    } else {
      size_t vs = i;
      while (i < text.size() && isTokenChar(text[i])) i++;
      value = std::string(text.substr(vs, i - vs));
      if (value.empty()) return base::Error::New("mime: invalid media parameter");
    }
    for (const auto& [n, v] : params)
      if (n == name) return base::Error::New("mime: duplicate parameter name");
    params.emplace_back(std::move(name), std::move(value));
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    if (i < text.size()) {
      if (text[i] != ';') return base::Error::New("mime: invalid media parameter");
      i++;
    }
  }
  return {};
}

std::string paramOf(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [n, v] : params)
    if (n == name) return v;
  return "";
}

}  // namespace

base::Result<std::string> MultipartBoundary(std::string_view contentType) {
  std::string media;
  std::vector<std::pair<std::string, std::string>> params;
  if (auto err = parseParams(contentType, media, params)) return err;
  if (!base::HasPrefix(media, "multipart/")) return base::Error::New("request Content-Type isn't multipart/form-data");
  std::string b = paramOf(params, "boundary");
  if (b.empty()) return base::Error::New("no multipart boundary param in Content-Type");
  if (b.size() > 70) return base::Error::New("multipart: boundary is too long");
  return b;
}

MultipartReader::MultipartReader(Request& r, std::string boundary) : req_(r), boundary_("--" + boundary) {}

base::Error MultipartReader::fill(size_t want) {
  if (buf_.size() - pos_ >= want || eof_) return {};
  // What was consumed goes only once it outweighs what is left, so that
  // moving the rest down costs no more than reading it did (many tiny
  // parts would otherwise move the whole window per part).
  if (pos_ >= kReadWindow && pos_ >= buf_.size() - pos_) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[kReadWindow];
  while (!eof_ && buf_.size() - pos_ < want) {
    auto n = req_.Read(tmp, sizeof tmp);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      eof_ = true;
      break;
    }
    buf_.append(tmp, *n);
  }
  return {};
}

base::Error MultipartReader::skipPreamble() {
  for (;;) {
    if (auto err = fill(boundary_.size() + kReadWindow)) return err;
    std::string_view rest = pending();
    if (base::HasPrefix(rest, boundary_)) {
      started_ = true;
      return {};
    }
    size_t at = rest.find("\n" + boundary_);
    if (at != std::string_view::npos) {
      pos_ += at + 1;
      started_ = true;
      return {};
    }
    if (eof_) return errMultipartEOF;
    // Keep a tail that may hold the start of the delimiter.
    pos_ += rest.size() - std::min(rest.size(), boundary_.size() + 1);
  }
}

base::Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (err_) return err_;
  if (!inPart_ || partDone_ || n == 0) return size_t{0};
  const std::string delim = "\n" + boundary_;
  for (;;) {
    if (auto err = fill(n + delim.size() + 1)) return err;
    std::string_view rest = pending();
    size_t at = rest.find(delim);
    if (at != std::string_view::npos) {
      size_t end = (at > 0 && rest[at - 1] == '\r') ? at - 1 : at;
      if (end == 0) {
        pos_ += at + 1;  // the rest now starts with the delimiter
        partDone_ = true;
        return size_t{0};
      }
      size_t k = std::min(n, end);
      std::memcpy(buf, rest.data(), k);
      pos_ += k;
      return k;
    }
    if (eof_) return errMultipartEOF;
    // Bytes that cannot be the start of a delimiter are part data.
    size_t hold = delim.size() + 1;
    if (rest.size() > hold) {
      size_t k = std::min(n, rest.size() - hold);
      std::memcpy(buf, rest.data(), k);
      pos_ += k;
      return k;
    }
    // Too little buffered to tell: read on.
    if (auto err = fill(rest.size() + kReadWindow)) return err;
  }
}

base::Error MultipartReader::ReadPart(std::string& out, size_t keep) {
  char tmp[kReadWindow];
  const size_t before = out.size();
  const bool field = isField_ && keep > 0;
  if (field && (err_ = charge(kFieldOverhead + static_cast<int64_t>(fieldName_.size())))) return err_;
  for (;;) {
    auto n = Read(tmp, sizeof tmp);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (out.size() >= keep) continue;
    size_t k = std::min(*n, keep - out.size());
    if (field && (err_ = charge(static_cast<int64_t>(k)))) {
      out.resize(before);
      return err_;
    }
    out.append(tmp, k);
  }
}

base::Error MultipartReader::charge(int64_t bytes) {
  fieldBytes_ += bytes;
  return fieldBytes_ > kMaxFormFieldBytes ? ErrFormTooLarge : base::Error();
}

base::Result<bool> MultipartReader::NextPart(MultipartPart& part) {
  if (err_) return err_;
  if (finished_) return false;
  if (!started_) {
    if (auto err = skipPreamble()) return err;
  } else {
    std::string ignored;
    if (inPart_ && !partDone_)
      if (auto err = ReadPart(ignored, 0)) return err;
  }
  // The rest starts with the delimiter.
  if (auto err = fill(boundary_.size() + 2)) return err;
  pos_ += std::min(boundary_.size(), buf_.size() - pos_);
  std::string_view rest = pending();
  if (base::HasPrefix(rest, "--")) {
    finished_ = true;
    inPart_ = false;
    return false;
  }
  size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) i++;
  if (base::HasPrefix(rest.substr(i), "\r\n")) i += 2;
  else if (base::HasPrefix(rest.substr(i), "\n")) i += 1;
  else if (eof_ && i >= rest.size()) return errMultipartEOF;
  else return base::Error::New("multipart: expecting a new Part; got a malformed delimiter line");
  pos_ += i;

  // Header lines up to the blank line.
  part = MultipartPart{};
  size_t headerBytes = 0, headerLines = 0;
  for (;;) {
    size_t nl;
    for (;;) {
      rest = pending();
      nl = rest.find('\n');
      if (nl != std::string_view::npos && headerBytes + nl + 1 <= kMaxPartHeaderBytes) break;
      if (headerBytes + rest.size() > kMaxPartHeaderBytes)
        return base::Errorf("multipart: a part's header is larger than {} bytes", kMaxPartHeaderBytes);
      if (eof_) return errMultipartEOF;
      if (auto err = fill(rest.size() + kReadWindow)) return err;
    }
    headerBytes += nl + 1;
    std::string_view line = rest.substr(0, nl);
    pos_ += nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (++headerLines > kMaxPartHeaderLines)
      return base::Errorf("multipart: a part has more than {} header lines", kMaxPartHeaderLines);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return base::Errorf("multipart: malformed MIME header line: {}", line);
    part.Header.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
  }
  if (std::string cd = part.Header.Get("Content-Disposition"); !cd.empty()) {
    std::string media;
    std::vector<std::pair<std::string, std::string>> params;
    if (!parseParams(cd, media, params) && media == "form-data") {
      part.FormName = paramOf(params, "name");
      part.FileName = paramOf(params, "filename");
    }
  }
  isField_ = part.FileName.empty();
  fieldName_ = part.FormName;
  inPart_ = true;
  partDone_ = false;
  return true;
}

}  // namespace vellumar::net
