// A fake App Store Connect API on 127.0.0.1 for tests. It records every
// request, answers from scripted routes (newest first), can run stateful
// build uploads whose upload addresses point back at itself, injects
// statuses per chunk and attempt, and counts the chunk requests in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumar::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;    // as sent, without the query
  std::string query;   // raw query, without "?"
  std::string target;  // path + "?" + query when there is one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // API requests only; upload chunks keep just the size
  int64_t bodySize = 0;
  int remotePort = 0;  // the client's side of the connection

  std::string Header(std::string_view name) const;  // first value, any case; "" when absent
  bool HasHeader(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static FakeReply JSON(int status, std::string body) { return FakeReply{status, std::move(body), "application/json", {}}; }
  static FakeReply Status(int status, std::string body = "") { return JSON(status, std::move(body)); }
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

// JSON:API reply texts for scripted routes. attributesJSON is an object text.
std::string ResourceJSON(std::string_view type, std::string_view id, std::string_view attributesJSON = "{}");
// {"data": resource}
std::string SingleReply(std::string_view resourceJSON);
// {"data": [...], "included": [...], "links": {"next": next}}
std::string ListReply(const std::vector<std::string>& resources, std::string_view next = "",
                      const std::vector<std::string>& included = {});

class FakeASC {
 public:
  FakeASC();
  ~FakeASC();
  FakeASC(const FakeASC&) = delete;
  FakeASC& operator=(const FakeASC&) = delete;

  std::string BaseURL() const;  // http://127.0.0.1:<port>
  int Port() const { return port_; }

  // Routes: method and path (without query). A path ending in "*" matches by
  // prefix. Later routes win over earlier ones. Unmatched requests get 404.
  void On(std::string method, std::string path, FakeHandler h);
  // Replies served one per request in order; the last one repeats.
  void Script(std::string method, std::string path, std::vector<FakeReply> replies);

  std::vector<RecordedRequest> Requests() const;  // every request in arrival order, chunks included
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  size_t Count(std::string_view method, std::string_view path) const;
  void ClearRequests();

  // --- build uploads ---------------------------------------------------------
  // Serves POST /v1/buildUploads (id "upl-N"), POST /v1/buildUploadFiles
  // (id "file-N", operations of chunkSize bytes to <base>/upload/<file>/<i>)
  // and PATCH /v1/buildUploadFiles/<id>. Received chunk bytes are kept when
  // keepBytes, for comparison with the file.
  void EnableBuildUploads(int64_t chunkSize, bool keepBytes = true);
  // Extra per-operation settings of the operations handed out.
  std::string OperationMethod = "PUT";
  std::vector<std::pair<std::string, std::string>> OperationHeaders{{"Content-Type", "application/octet-stream"}};

  // --- asset uploads (screenshots, previews, app assets, attachments) ----------
  // Serves the reservation POST /v1/<type> (id "<type>-N", operations of
  // chunkSize bytes to <UploadBase or base>/upload/<id>/<i>, reading
  // data.attributes.fileSize) and the commit PATCH /v1/<type>/<id>, which
  // answers {"data": {"type", "id"}}. Chunks share the settings below with
  // build uploads.
  void EnableAssetUploads(std::string resourceType, int64_t chunkSize, bool keepBytes = true);
  // Scheme, host and port of the upload addresses handed out; empty means
  // BaseURL(). Lets a test put the uploads on another host name.
  std::string UploadBase;

  // Status to answer chunk i (1-based) on its attempt a (0-based) before
  // reading its body; 0 means accept. -1 holds the request until
  // ReleaseHeld() or the server stops (a chunk that never answers).
  std::function<int(int index, int attempt)> ChunkStatus;
  // Body of an injected chunk status.
  std::string ChunkErrorBody = "{\"errors\":[{\"detail\":\"injected\"}]}   \n";
  // The body of every accepted chunk (empty: none), as real upload services
  // answer with a short document.
  std::string ChunkReplyBody;
  // Holds every chunk until this many are in flight at once (or the
  // deadline passes), so tests can see the concurrency limit reached.
  void GateChunks(int inFlight, std::chrono::milliseconds deadline);
  void ReleaseHeld();

  int MaxInFlight() const { return maxInFlight_.load(); }
  int InFlight() const { return inFlight_.load(); }
  int HeldNow() const { return held_.load(); }
  int ChunksAccepted() const { return accepted_.load(); }
  int Attempts(int index) const;
  // Bytes received for a declared file, assembled at the operations' offsets.
  std::string Uploaded(const std::string& fileID) const;
  int64_t ChunkBytesReceived() const { return chunkBytes_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> inFlight_{0}, maxInFlight_{0}, held_{0}, accepted_{0};
  std::atomic<int64_t> chunkBytes_{0};
  FakeReply reserveUpload(const RecordedRequest& r, const std::string& type, const std::string& idPrefix);
  friend struct FakeASCAccess;
};

// A minimal SOCKS5 proxy (RFC 1928, no auth or RFC 1929 user/password)
// relaying CONNECT to IPv4, IPv6 and domain targets.
class FakeSocks5 {
 public:
  // With a user name, only that user and password are accepted.
  explicit FakeSocks5(std::string user = "", std::string password = "");
  ~FakeSocks5();
  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "socks5") const;
  int Connections() const { return connections_.load(); }
  // "host:port" of every CONNECT, domain names as sent.
  std::vector<std::string> Targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

// Runs /usr/bin/tinyproxy on a free loopback port with a temporary
// configuration, for as long as the object lives.
class TinyProxy {
 public:
  TinyProxy();
  ~TinyProxy();
  bool ok() const { return pid_ > 0 && port_ > 0; }
  const std::string& error() const { return error_; }
  int Port() const { return port_; }
  std::string URL() const;

 private:
  int pid_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string error_;
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreeLoopbackPort();
// Temporary folder for a test's files (VELLUMAR_TEST_TMP or /tmp).
std::string TestTempDir(std::string_view name);

}  // namespace vellumar::fakes
