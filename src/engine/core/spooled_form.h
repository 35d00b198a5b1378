// Multipart forms of the media routes (asset upload, placement, preview
// upload): file parts are streamed into files of a folder of the data
// folder, hashed on the way, and never held in memory whole; short values
// are kept. A spooled file is removed with its form unless a caller moved
// it into place and said so with claim().
//
// A form belongs to the one request thread that read it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/http.h"

namespace vellumar::engine {

struct spooledFile {
  std::string field;        // form name of the part
  std::string fileName;     // as the client sent it (folders included)
  std::string contentType;  // the part's own Content-Type
  std::string path;         // the spooled bytes; "" once claimed
  int64_t size = 0;
  std::string sha256;       // 64 lower-case hex digits of the bytes
};

class spooledForm {
 public:
  spooledForm() = default;
  ~spooledForm();
  spooledForm(spooledForm&& o) noexcept;
  spooledForm& operator=(spooledForm&&) = delete;
  spooledForm(const spooledForm&) = delete;
  spooledForm& operator=(const spooledForm&) = delete;

  std::map<std::string, std::string> values;  // first value of each plain part
  std::vector<spooledFile> files;             // file parts of the chosen fields, in part order

  // The form's value, else the query's (first value of each).
  std::string value(const net::Request& r, const std::string& key) const;
  // The file now belongs to the caller (it was renamed into place).
  void claim(spooledFile& f) { f.path.clear(); }
};

struct spoolOptions {
  std::string dir;                  // folder of the spooled files (made 0700 when missing)
  int64_t bodyCap = 0;              // the whole body
  int64_t fileMax = 0;              // one file part
  std::set<std::string> fileFields; // form names whose parts are files
  bool firstFileOnly = false;       // later file parts are read and dropped
  std::string tooLarge;             // the text for a part over fileMax
};

// A refusal: status 400 for a broken or over-long form or file, 413 for
// more fields than a form may keep (net::kMaxFormFieldBytes), 500 for a
// failure of the local disk.
struct spoolFailure {
  int status = 0;
  std::string message;
};

// Names of spooled files start with this (no dot after it, so a spool file
// never looks like "<id>.<ext>" to the lookups of stored files).
inline constexpr std::string_view kSpoolPrefix = ".spool-";

// Reads r's multipart body into out; on failure nothing spooled is left.
// Reading stops, as a failure, once r's context is done.
spoolFailure readSpooledForm(net::Request& r, const spoolOptions& opt, spooledForm& out);

// Moves a spooled file to dest (same file system) with mode 0600.
base::Error moveSpooled(spooledFile& f, const std::string& dest, spooledForm& form);

// Removes the regular files of dir whose names start with prefix (and that
// keep, when given, does not claim): what uploads of an earlier run left
// when it was killed or stopped mid-upload. Only for start-up, while no
// upload of this engine is running (the data folder's lock keeps other
// processes out).
void removeSpoolLeftovers(const std::string& dir, std::string_view prefix,
                          const std::function<bool(std::string_view name)>& keep = {});

// The last element of a client's file name ("/" or "\").
std::string uploadBaseName(std::string_view name);

}  // namespace vellumar::engine
