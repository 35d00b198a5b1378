// A ZIP writer that emits the archive front to back into a sink, never
// seeking: each member's sizes and checksum follow its data in a data
// descriptor, so members can be written while their bytes still arrive
// (an archive streamed into an HTTP reply). Names are flagged UTF-8.
//
// A StreamWriter belongs to one thread; the sink is called on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vellumar::zip {

class StreamWriter {
 public:
  enum class Method { Store, Deflate };
  // Receives the archive's bytes in order; an error ends the archive.
  using Sink = std::function<base::Error(std::string_view)>;

  explicit StreamWriter(Sink sink);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Starts a member. With a modification time the member carries it (DOS
  // fields in UTC and an extended timestamp); without one its date and time
  // fields are zero. An open member is ended first.
  base::Error Begin(std::string_view name, Method m, std::optional<base::Time> modified);
  // Appends bytes to the open member.
  base::Error Write(std::string_view data);
  // Ends the open member with its data descriptor.
  base::Error End();
  // Begin, Write and End in one.
  base::Error Add(std::string_view name, std::string_view data, Method m, std::optional<base::Time> modified);
  // Ends the open member and writes the central directory. No member may
  // follow.
  base::Error Close();

  // Bytes handed to the sink so far.
  uint64_t Offset() const { return offset_; }

 private:
  struct Member {
    std::string name;
    uint16_t method = 0;
    uint16_t dosTime = 0, dosDate = 0;
    std::optional<int64_t> unixTime;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
  };
  base::Error emit(std::string_view data);
  base::Error deflateChunk(std::string_view data, bool finish);

  Sink sink_;
  uint64_t offset_ = 0;
  std::vector<Member> done_;
  std::optional<Member> open_;
  struct Deflater;
  std::unique_ptr<Deflater> z_;
  base::Error failed_;  // the first error; every later call returns it
  bool closed_ = false;
};

}  // namespace vellumar::zip
