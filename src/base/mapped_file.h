// A whole file mapped read-only for the life of the object (mmap on Linux,
// a file mapping on Windows): pages are read only where they are looked at.
// The bytes are those of the file when it was opened; a writer that replaces
// the file by rename leaves the mapping as it was. One owner; the bytes may
// be read from any thread while it lives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vellumar::base {

class MappedFile {
 public:
  // "open <path>: <reason>" (wrapping ErrNotExist when missing), "stat …"
  // or "map …" on failure. An empty file maps to no bytes.
  static Result<MappedFile> Open(const std::string& path);

  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_ ? data_ : "", size_}; }

 private:
  MappedFile() = default;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vellumar::base
