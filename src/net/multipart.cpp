#include "net/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace vellumar::net {

namespace {

constexpr size_t kReadWindow = 32 * 1024;
// Part headers beyond this are refused rather than buffered.
constexpr size_t kMaxPartHeader = 16 * 1024;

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
        if (c == '\\' && i < text.size()) {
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
  char tmp[kReadWindow];
  while (!eof_ && buf_.size() < want) {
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
    if (base::HasPrefix(buf_, boundary_)) {
      started_ = true;
      return {};
    }
    size_t pos = buf_.find("\n" + boundary_);
    if (pos != std::string::npos) {
      buf_.erase(0, pos + 1);
      started_ = true;
      return {};
    }
    if (eof_) return errMultipartEOF;
    // Keep a tail that may hold the start of the delimiter.
    size_t keep = std::min(buf_.size(), boundary_.size() + 1);
    buf_.erase(0, buf_.size() - keep);
  }
}

base::Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (!inPart_ || partDone_ || n == 0) return size_t{0};
  const std::string delim = "\n" + boundary_;
  for (;;) {
    if (auto err = fill(n + delim.size() + 1)) return err;
    size_t pos = buf_.find(delim);
    if (pos != std::string::npos) {
      size_t end = (pos > 0 && buf_[pos - 1] == '\r') ? pos - 1 : pos;
      if (end == 0) {
        buf_.erase(0, pos + 1);  // buf_ now starts with the delimiter
        partDone_ = true;
        return size_t{0};
      }
      size_t k = std::min(n, end);
      std::memcpy(buf, buf_.data(), k);
      buf_.erase(0, k);
      return k;
    }
    if (eof_) return errMultipartEOF;
    // Bytes that cannot be the start of a delimiter are part data.
    size_t hold = delim.size() + 1;
    if (buf_.size() > hold) {
      size_t k = std::min(n, buf_.size() - hold);
      std::memcpy(buf, buf_.data(), k);
      buf_.erase(0, k);
      return k;
    }
    // Too little buffered to tell: read on.
    if (auto err = fill(buf_.size() + kReadWindow)) return err;
  }
}

base::Error MultipartReader::ReadPart(std::string& out, size_t keep) {
  char tmp[kReadWindow];
  for (;;) {
    auto n = Read(tmp, sizeof tmp);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    if (out.size() < keep) out.append(tmp, std::min(*n, keep - out.size()));
  }
}

base::Result<bool> MultipartReader::NextPart(MultipartPart& part) {
  if (finished_) return false;
  if (!started_) {
    if (auto err = skipPreamble()) return err;
  } else {
    std::string ignored;
    if (inPart_ && !partDone_)
      if (auto err = ReadPart(ignored, 0)) return err;
  }
  // buf_ starts with the delimiter.
  if (auto err = fill(boundary_.size() + 2)) return err;
  buf_.erase(0, boundary_.size());
  if (base::HasPrefix(buf_, "--")) {
    finished_ = true;
    inPart_ = false;
    return false;
  }
  size_t i = 0;
  while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) i++;
  if (base::HasPrefix(std::string_view(buf_).substr(i), "\r\n")) i += 2;
  else if (base::HasPrefix(std::string_view(buf_).substr(i), "\n")) i += 1;
  else if (eof_ && i >= buf_.size()) return errMultipartEOF;
  else return base::Error::New("multipart: expecting a new Part; got a malformed delimiter line");
  buf_.erase(0, i);

  // Header lines up to the blank line.
  part = MultipartPart{};
  for (;;) {
    size_t nl;
    for (;;) {
      nl = buf_.find('\n');
      if (nl != std::string::npos) break;
      if (buf_.size() > kMaxPartHeader) return base::Error::New("multipart: message too large");
      if (eof_) return errMultipartEOF;
      if (auto err = fill(buf_.size() + kReadWindow)) return err;
    }
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
      return base::Errorf("multipart: malformed MIME header line: {}", line);
    part.Header.Add(base::TrimSpace(std::string_view(line).substr(0, colon)),
                    base::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  if (std::string cd = part.Header.Get("Content-Disposition"); !cd.empty()) {
    std::string media;
    std::vector<std::pair<std::string, std::string>> params;
    if (!parseParams(cd, media, params) && media == "form-data") {
      part.FormName = paramOf(params, "name");
      part.FileName = paramOf(params, "filename");
    }
  }
  inPart_ = true;
  partDone_ = false;
  return true;
}

}  // namespace vellumar::net
