// ZIP archives: the directory by raw stored names, entries read as
// forward-only decompressing streams with caps, and writing (used to build
// archives, e.g. app packages in tests and benchmarks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vellumar::zip {

// A forward-only byte stream. Read answers the number of bytes placed in
// buf; 0 means the end of the data. Errors are reported as errors.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads until n bytes arrived, the data ended or a read failed. On failure
// `err` holds the error and the count tells how much arrived before it.
size_t ReadFull(Stream& s, char* buf, size_t n, base::Error* err);
// Reads and throws away up to n bytes; answers how many were consumed.
uint64_t Discard(Stream& s, uint64_t n, base::Error* err);

struct EntryInfo {
  std::string name;          // exactly as stored, no re-encoding
  uint64_t size = 0;         // uncompressed size from the directory
  uint64_t compressedSize = 0;
  uint16_t method = 0;       // 0 stored, 8 deflate
  bool symlink = false;      // made on Unix with a symbolic-link mode
};

class Archive {
 public:
  ~Archive();
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;

  static base::Result<Archive> Open(const std::string& path);
  // The archive reads from `bytes`, which must outlive it.
  static base::Result<Archive> OpenBytes(std::string_view bytes);

  // Entries in central-directory order.
  const std::vector<EntryInfo>& Entries() const { return entries_; }

  // Opens one entry as a decompressing stream; the stream must not outlive
  // the archive.
  base::Result<std::unique_ptr<Stream>> OpenEntry(size_t index) const;

  // Reads at most maxBytes of an entry; more data is left unread.
  base::Result<std::string> ReadEntry(size_t index, size_t maxBytes) const;

  void Close();

 private:
  Archive() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<EntryInfo> entries_;
};

// Builds an archive on disk; nothing is written until Close.
class Writer {
 public:
  enum class Method { Store, Deflate };
  // Produces up to n bytes of an entry's content at `offset`; answers the
  // count placed in buf (0 only at the end).
  using Producer = std::function<size_t(uint64_t offset, char* buf, size_t n)>;

  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;

  static base::Result<Writer> Create(const std::string& path);

  base::Error Add(std::string_view name, std::string_view data, Method m = Method::Deflate);
  base::Error AddDirectory(std::string_view name);
  // An entry of `size` bytes produced on demand, so large entries are never
  // held in memory.
  base::Error AddStream(std::string_view name, uint64_t size, Producer produce,
                        Method m = Method::Store);
  base::Error Close();

 private:
  Writer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumar::zip
