// The engine client: JSON requests, streamed multipart uploads and file
// downloads against a running engine, every reply turned into the raw `data`
// of the envelope or an APIError.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/errors.h"
#include "json/record.h"
#include "json/value.h"
#include "net/client.h"

namespace vellumar::cli {

inline constexpr size_t kMaxReplyBytes = 32u << 20;       // do, doMultipartFiles
inline constexpr size_t kMaxDownloadErrorBytes = 1u << 20;  // error replies of download
inline constexpr const char* kDefaultEngine = "http://127.0.0.1:8480";
inline constexpr std::chrono::seconds kClientDeadline{600};

// Writes data to dest as a download is written: a regular file (or a link
// to one, or nothing yet) is replaced whole through a temporary file with
// the given mode; a device, a FIFO or a terminal at dest is written into,
// never replaced by a plain file.
base::Error saveLikeDownload(const std::string& dest, std::string_view data, unsigned mode);

// Every request of the process runs under this context. The release ends
// it when the program is told to stop (SIGINT, SIGTERM), so that the
// request in flight ends at once and the run can report its result.
base::Context requestContext();
// Ends requestContext() for the rest of the run; safe from any thread.
void interruptRequests();
// Whether interruptRequests() was called in this run.
bool requestsInterrupted();
// A fresh context for the next run (each Run starts with one).
void resetRequestContext();
// The error of a request cut off by interruptRequests(): exit 130.
base::Error interruptedErr();

// How long a multipart upload may go without a byte moving either way
// before it is given up: VELLUMAR_UPLOAD_IDLE_TIMEOUT (a duration such as
// 90s or 500ms; BRINDLECART_ twin second), else this.
inline constexpr std::chrono::seconds kUploadIdleDefault{120};
std::chrono::milliseconds uploadIdleLimit();

struct Client {
  std::string Base;             // no "/" at its end
  std::string FallbackAccount;  // copied from Options when made
  net::Client HTTP;             // 600 s for each whole exchange
  // Told the file bytes handed to the transport so far and the files' whole
  // size while a multipart form is sent (from the sending thread).
  std::function<void(int64_t sent, int64_t total)> OnUploadProgress;
  // Above zero, a multipart upload has no overall time limit: a package of
  // gigabytes over a slow link takes what it takes. It is cut off only when
  // nothing has moved either way for this long (exit 14).
  std::chrono::milliseconds UploadIdle{0};
  // When set, the upload asks the engine to report its own work on the file
  // while it answers (the App Store Connect hand-off of a package): every
  // event line of the reply ("package", "progress", "heartbeat") reaches
  // this callback on the calling thread; the reply itself comes back as
  // usual. The engine sends a heartbeat at least every quarter of UploadIdle.
  std::function<void(const json::Value& event)> OnUploadEvent;

  // Adds the fallback-account header.
  void applyHeaders(net::Headers& h) const;
  // A request with an optional JSON body; the raw `data` of the reply.
  base::Result<std::string> Do(const std::string& method, const std::string& path) const {
    return doRaw(method, path, std::nullopt);
  }
  template <class T>
  base::Result<std::string> Do(const std::string& method, const std::string& path, const T& body) const {
    auto text = json::Marshal(body);
    if (!text.ok()) return text.error();
    return doRaw(method, path, std::move(*text));
  }
  base::Result<std::string> doRaw(const std::string& method, const std::string& path,
                                  std::optional<std::string> jsonBody) const;
  // GET into a file (empty destination: "download.bin"); the reply header
  // X-P12-Password (empty when absent).
  base::Result<std::string> download(const std::string& path, const std::string& dest) const;
  // GET of a body that is not an envelope (a key file), at most maxBytes;
  // an error status gives the engine's error.
  base::Result<std::string> getBody(const std::string& path, size_t maxBytes) const;
  // POST of files (streamed from disk) and extra text fields as a
  // multipart form; the raw `data` of the reply.
  base::Result<std::string> doMultipartFiles(const std::string& path, const std::string& field,
                                             const std::vector<std::string>& files,
                                             const std::map<std::string, std::string>& fields = {}) const;
};

// VELLUMAR_ENGINE / BRINDLECART_ENGINE (first non-blank, untrimmed), else the
// built-in address.
std::string engineDefault();
// engine, else Options.Engine, else engineDefault(). A proxy that does not
// read as a URL is ignored.
Client newClient(const std::string& engine, const std::string& proxy);

// The reply's Retry-After header stands in for a retry_after member the
// engine did not send.
APIError decodeAPIError(int status, std::string_view body, std::string_view retryAfterHeader = "");

// Decodes raw data into target; empty or null data decodes nothing.
template <class T>
base::Error decodeData(const std::string& raw, T& target) {
  if (raw.empty() || raw == "null") return {};
  auto r = json::Unmarshal<T>(raw);
  if (!r.ok()) return r.error();
  target = std::move(*r);
  return {};
}

}  // namespace vellumar::cli
