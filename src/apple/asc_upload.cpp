// Build upload: reserve, declare the file, send its ranges in parallel
// straight from disk, commit with the MD5 checksum.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "apple/asc.h"
#include "crypto/crypto.h"
#include "base/file.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/worker_group.h"

namespace vellumar::apple {

// Reply records of the reservation and the declaration.
namespace upload_replies {

struct buildUploadAttributes {
  json::Value State;
  static constexpr auto JsonFields() { return std::tuple{json::Field("state", &buildUploadAttributes::State)}; }
};
struct buildUploadData {
  std::string ID;
  buildUploadAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &buildUploadData::ID),
                      json::Field("attributes", &buildUploadData::Attributes)};
  }
};
// The records nest as the reply does, data around id and attributes. UploadIPA takes the id from
// here and treats an empty one as a failed reservation.
struct buildUploadResponse {
  buildUploadData Data;
  static constexpr auto JsonFields() { return std::tuple{json::Field("data", &buildUploadResponse::Data)}; }
};

// Each operation describes one byte range of the file: the method, address and headers to send it
// with, and its offset and length.
struct buildUploadFileAttributes {
  std::vector<uploadOperation> UploadOperations;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("uploadOperations", &buildUploadFileAttributes::UploadOperations)};
  }
};
struct buildUploadFileData {
  std::string ID;
  buildUploadFileAttributes Attributes;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &buildUploadFileData::ID),
                      json::Field("attributes", &buildUploadFileData::Attributes)};
  }
};
// Reply to the file declaration. Its id is needed again at the commit, and its operations drive
// the whole transfer.
struct buildUploadFileResponse {
  buildUploadFileData Data;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("data", &buildUploadFileResponse::Data)};
  }
};

VELLUMAR_JSON_DECLARE(buildUploadAttributes);
VELLUMAR_JSON_DECLARE(buildUploadData);
VELLUMAR_JSON_DECLARE(buildUploadResponse);
VELLUMAR_JSON_DECLARE(buildUploadFileAttributes);
VELLUMAR_JSON_DECLARE(buildUploadFileData);
VELLUMAR_JSON_DECLARE(buildUploadFileResponse);
VELLUMAR_JSON_DEFINE(buildUploadAttributes)
VELLUMAR_JSON_DEFINE(buildUploadData)
VELLUMAR_JSON_DEFINE(buildUploadResponse)
VELLUMAR_JSON_DEFINE(buildUploadFileAttributes)
VELLUMAR_JSON_DEFINE(buildUploadFileData)
VELLUMAR_JSON_DEFINE(buildUploadFileResponse)

}  // namespace upload_replies
using upload_replies::buildUploadFileResponse;
using upload_replies::buildUploadResponse;


std::pair<std::string, std::string> sanitizeBuildUploadFileName(std::string_view path) {
  std::string_view name = path;
  // Both kinds of slash count, so a Windows path is cut correctly on any host.
  if (auto p = name.find_last_of("/\\"); p != std::string_view::npos) name = name.substr(p + 1);
  // A drive letter can be left without a slash after it: "C:app.ipa" becomes "app.ipa".
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    name = name.substr(2);
  std::string n(name);
  // Drops the prefix up to the second underscore, so "file_17_app.ipa" becomes "app.ipa". A name
  // without a second underscore, such as "file_app.ipa", or with nothing after it, is kept whole.
  if (base::HasPrefix(n, "file_")) {
    auto first = n.find('_');
    auto second = n.find('_', first + 1);
    if (second != std::string::npos && second + 1 < n.size()) n = n.substr(second + 1);
  }
  std::string ext;
  // Only the last dot splits, so dots within the name survive. Any extension but .pkg, or none at
  // all, ends up as .ipa: "app.zip" becomes "app.ipa".
  if (auto dot = n.rfind('.'); dot != std::string::npos) {
    ext = n.substr(dot);
    n = n.substr(0, dot);
  }
  bool pkg = base::EqualFold(ext, ".pkg");
  std::string clean;
  for (size_t i = 0; i < n.size();) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    if (c < 0x80) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
      clean.push_back(ok ? static_cast<char>(c) : '_');
      i++;
      continue;
    }
    // A character outside ASCII becomes one underscore however many bytes it has.
    size_t len = 0;
    base::DecodeRune(n, i, len);
    clean.push_back('_');
    // Moves on by at least one byte, so the loop ends even if no length comes back.
    i += len ? len : 1;
  }
  // Replaced characters at the ends are cut away. A name made only of such characters leaves
  // nothing, and "app" takes its place.
  std::string_view trimmed = base::Trim(clean, "_.");
  std::string out = trimmed.empty() ? std::string("app") : std::string(trimmed);
  if (pkg) return {out + ".pkg", "com.apple.pkg"};
  return {out + ".ipa", "com.apple.ipa"};
}

// Turns one operation into a request whose body is a range of the open file. The descriptor must
// therefore stay open until the last attempt with this request is over.
net::ClientRequest buildUploadRequest(const uploadOperation& op, int fd) {
  net::ClientRequest req;
  // Methods are case-sensitive on the wire; the service's " put " means PUT.
  std::string m = base::ToUpper(base::TrimSpace(op.Method));
  req.method = m.empty() ? "PUT" : m;
  req.url = op.URL;
  for (const auto& h : op.RequestHeaders) {
    std::string name(base::TrimSpace(h.Name));
    // A header without a name cannot be sent, so it is skipped.
    if (name.empty()) continue;
    if (base::EqualFold(name, "Host")) {
      req.headers.Set("Host", h.Value);
      continue;
    }
    // The body's framing is the operation's length alone: a length or a
    // transfer coding named by the service would send a short chunk (or
    // mis-frame it) that the upload would then count as done.
    if (base::EqualFold(name, "Content-Length") || base::EqualFold(name, "Transfer-Encoding")) continue;
    req.headers.Set(net::CanonicalHeaderKey(name), h.Value);
  }
  // Nothing of the API's own authorisation is added: the upload addresses
  // carry theirs.
  req.body = net::ClientBody::FromFD(fd, op.Offset, op.Length);
  return req;
}

namespace {

// Closes the descriptor on every way out of the scope, early error returns included.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives the digest as hex text, the form that goes into the commit. The stop flag is handed on to
// the digest so that a long read can be ended early.
base::Result<std::string> md5File(int fd, int64_t size, const std::atomic<bool>* stop) {
  auto digest = crypto::DigestFile(crypto::Hash::MD5, fd, size, stop);
  if (!digest.ok()) return digest.error();
  return base::HexEncode(*digest);
}

}  // namespace

// Takes the file through reservation, declaration, transfer and commit, and returns the id of the
// build upload, not that of the file. The progress callback runs on worker threads, one call at a
// time, with the bytes sent so far and the file size.
base::Result<std::string> ASC::UploadIPA(const base::Context& ctx, std::string_view appID,
                                         std::string_view version, std::string_view buildNumber,
                                         std::string_view platform, const std::string& filePath,
                                         UploadProgress progress) const {
  int fd = base::OpenFile(filePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::OsError("open", filePath, errno);
  // Must stay above the digest object: locals are destroyed in reverse order, so the descriptor
  // outlives the object that reads from it.
  FileCloser closer{fd};
  struct stat st {};
  // The size comes from the open descriptor and not from the path, so it belongs to the very file
  // that is read. The digest, the declaration and the range check all use this one value.
  if (::fstat(fd, &st) != 0) return base::OsError("stat", filePath, errno);
  const int64_t size = static_cast<int64_t>(st.st_size);
  // Refused here, before any request, so an empty file leaves no reservation behind.
  if (size <= 0) return base::Error::New("asc: ipa file is empty");
  // The digest pass reads the file beside the reservation and the chunks
  // instead of before them: the upload then lasts the longer of the two.
  // Its value is known at the commit, which is where the service needs it.
  BackgroundMD5 digest([fd, size](const std::atomic<bool>* stop) { return md5File(fd, size, stop); });

  auto [fileName, uti] = sanitizeBuildUploadFileName(filePath);
  std::string plat = NormalizeBuildPlatform(platform);
  std::string ver(base::TrimSpace(version));
  std::string build(base::TrimSpace(buildNumber));
  // The digest is still being computed at this point, so the log says so in place of the value.
  logf("准备上传 IPA 到 App Store Connect: file={} size={} md5={} app={} version={}({}) platform={} uti={}", fileName,
       size, "(与上传并行计算)", appID, ver, build, plat, uti);

  // Step 1: reservation.
  json::Object attrs{{"cfBundleShortVersionString", ver}, {"cfBundleVersion", build}, {"platform", plat}};
  json::Object rels{{"app", ascRelationship("apps", appID)}};
  json::Value body = ascCreate("buildUploads", &attrs, &rels);
  buildUploadResponse reserved;
  TRY(DoInto(ctx, "POST", "/v1/buildUploads", &body, reserved));
  const std::string uploadID = reserved.Data.ID;
  if (uploadID.empty()) return base::Error::New("asc: buildUploads response missing id");
  logf("步骤 1/4: POST /v1/buildUploads 成功 -> upload_id={}", uploadID);

  // Step 2: file declaration.
  json::Object fattrs{{"assetType", "ASSET"}, {"fileName", fileName}, {"fileSize", size}, {"uti", uti}};
  // Ties the file to the reservation, which is why step 1 has to deliver an id first.
  json::Object frels{{"buildUpload", ascRelationship("buildUploads", uploadID)}};
  json::Value fbody = ascCreate("buildUploadFiles", &fattrs, &frels);
  buildUploadFileResponse declared;
  TRY(DoInto(ctx, "POST", "/v1/buildUploadFiles", &fbody, declared));
  const std::string fileID = declared.Data.ID;
  if (fileID.empty()) return base::Error::New("asc: buildUploadFiles response missing id");
  // A reference into the reply, which the workers also read, so that record must live until they
  // have finished.
  const auto& ops = declared.Data.Attributes.UploadOperations;
  // Without operations no byte would be sent, and the commit would declare an upload that never
  // took place.
  if (ops.empty()) return base::Error::New("asc: buildUploadFiles response missing uploadOperations");
  const int n = static_cast<int>(ops.size());
  logf("步骤 2/4: POST /v1/buildUploadFiles 成功 -> file_id={}, 分片数={}", fileID, n);

  // Every range is checked before the first chunk goes out, so a bad one fails the upload without
  // a partial transfer. With a size of 100, offset 90 and length 20 end at 110 and are refused.
  for (int i = 0; i < n; i++) {
    const auto& op = ops[static_cast<size_t>(i)];
    int64_t end = 0;
    // A plain sum could wrap to a negative number and pass the comparison with the size. On
    // overflow the message shows the largest value in place of the wrapped one.
    bool overflow = __builtin_add_overflow(op.Offset, op.Length, &end);
    if (op.Offset < 0 || op.Length < 0 || overflow || end > size) {
      if (overflow) end = std::numeric_limits<int64_t>::max();
      return base::Errorf("asc: build upload operation {}/{} out of range [{}:{}] (size={})", i + 1, n, op.Offset,
                          end, size);
    }
  }

  // Step 3: the chunks. The chunk client shares the API client's transport
  // (proxy, pool) but its time limit is per attempt instead.
  net::Client chunkClient = Client.WithTimeout(std::chrono::nanoseconds(0));
  const int attempts = UploadRetries < 1 ? 3 : UploadRetries;
  // Settings below 1 stand for the defaults, 3 attempts and 4 workers. There are never more
  // workers than chunks: two chunks get two.
  const int workers = std::min(UploadConcurrency < 1 ? 4 : UploadConcurrency, n);
  // A context of its own lets the first failure stop the other chunks without cancelling the
  // caller's context.
  base::Context uploadCtx = ctx.WithCancel();

  std::mutex firstMu;
  base::Error firstErr;
  // Keeps the first error only. Its cancellation makes the other workers fail too, and their later
  // errors would hide the cause.
  auto report = [&](base::Error e) {
    {
      std::lock_guard lk(firstMu);
      if (firstErr) return;
      firstErr = std::move(e);
    }
    uploadCtx.Cancel();
  };
  std::atomic<int64_t> sent{0};
  std::mutex progressMu;

  // Sends one chunk, including its retries. The index starts at 1, as in the messages, hence the i
  // - 1 for the operation.
  auto worker = [&](int i) {
    const uploadOperation& op = ops[static_cast<size_t>(i - 1)];
    net::ClientRequest req = buildUploadRequest(op, fd);
    req.maxBody = 2048;  // the rest of a reply is drained, never kept
    req.timeout = std::chrono::nanoseconds(-1);
    {
      // A malformed address does not get better with a retry, so it ends the upload at once. The
      // address is redacted in the message because it carries its own authorisation.
      auto u = net::ParseURL(req.url);
      if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
        report(base::Errorf("asc upload chunk {}/{}: invalid upload address {}", i, n,
                            base::Quote(net::RedactURL(req.url))));
        return;
      }
    }
    base::Error last;
    int status = 0;
    bool done = false;
    for (int k = 0; k < attempts; k++) {
      if (uploadCtx.Done()) return;
      // Each attempt has its own time limit, and as a child of the upload's context it also ends
      // when another chunk fails.
      base::Context attemptCtx = uploadCtx.WithTimeout(UploadAttemptTimeout);
      auto resp = chunkClient.Do(attemptCtx, req);
      if (!resp.ok()) {
        // Tells a cancelled upload from an attempt that merely timed out or lost its connection:
        // the first ends the worker, the second is tried again.
        if (ctx.Done() || uploadCtx.Done()) {
          report(resp.error());
          return;
        }
        last = resp.error();
      } else if (resp->status >= 200 && resp->status < 300) {
        status = resp->status;
        done = true;
        break;
      } else {
        std::string text(base::TrimSpace(resp->body));
        last = base::Errorf("asc upload chunk {}/{}: HTTP {}: {}", i, n, resp->status, text);
        // Only 429 and the 5xx statuses are worth another try. Anything else, such as a 403, ends
        // the whole upload.
        if (resp->status != 429 && resp->status < 500) {
          report(last);
          return;
        }
      }
      if (k + 1 < attempts) {
        // The pause doubles from one second: with three attempts it is 1 and then 2 seconds, and
        // none follows the last. The cap of 30 keeps the shift within range. The pause watches the
        // upload's context, so a failure elsewhere cuts it short.
        if (sleep(uploadCtx, std::chrono::seconds(int64_t{1} << std::min(k, 30)))) return;
      }
    }
    if (!done) {
      report(last);
      return;
    }
    // fetch_add returns the old value, so the length is added once more to include this chunk: 100
    // before and 50 now give 150.
    int64_t total = sent.fetch_add(op.Length) + op.Length;
    // Keeps log lines and progress calls from overlapping. A slow callback holds up the other
    // workers as they finish.
    std::lock_guard lk(progressMu);
    std::string m = base::ToUpper(base::TrimSpace(op.Method));
    logf("步骤 3/4: 分片 {}/{} ({} offset={} length={}) 上传完成 -> HTTP {}", i, n, m.empty() ? "PUT" : m, op.Offset,
         op.Length, status);
    if (progress) progress(total, size);
  };

  {
    base::WorkerGroup group(static_cast<size_t>(workers), uploadCtx, false);
    for (int i = 1; i <= n; i++) {
      // Stops handing out chunks once one has failed or the caller has cancelled.
      if (uploadCtx.Done()) break;
      // The index is captured by value because the loop goes on changing it. The rest may be
      // captured by reference, since the wait below ends before those variables do.
      group.Go([&, i](const base::Context&) -> base::Error {
        worker(i);
        return {};
      });
    }
    // The workers report their failures through report(): the group's own
    // result is always empty.
    (void)group.Wait();
  }
  {
    std::lock_guard lk(firstMu);
    if (firstErr) {
      uploadCtx.Cancel();
      return firstErr;
    }
  }
  uploadCtx.Cancel();
  // The transfer may finish before the digest, so this can still block. A failed read of the file
  // ends the upload here, uncommitted.
  auto md5 = TRY(digest.Wait());

  // Step 4: commit with the checksum.
  json::Object cattrs{{"sourceFileChecksums", json::Object{{"file", json::Object{{"algorithm", "MD5"}, {"hash", md5}}}}},
                      {"uploaded", true}};
  // Declares the file uploaded, so it may be built and sent only after every chunk has succeeded.
  json::Value cbody = ascUpdate("buildUploadFiles", fileID, &cattrs, nullptr);
  // Uses the caller's context, because the upload's own has been cancelled by now.
  TRY(Do(ctx, "PATCH", "/v1/buildUploadFiles/" + base::PathEscape(fileID), &cbody));
  logf("步骤 4/4: PATCH /v1/buildUploadFiles/{} (MD5={}) 提交成功", fileID, md5);
  return uploadID;
}

}  // namespace vellumar::apple
