// The entry points: kind detection and dispatch to each kind's reader.
#include "inspect/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/file.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "inspect/internal.h"

namespace vellumar::inspect {

// Works out what kind of file it is given, mostly from the name's ending, and fills a Result with
// what that kind's reader finds. Inspect works on bytes already in memory, while InspectFile
// starts from a path and reads only a short head before it picks a route. IPA and PKG files are
// then read through an archive or a positioned reader, and the remaining supported kinds are
// loaded whole and handed to Inspect. An unsupported kind is a successful result carrying a note,
// not an error.
VELLUMAR_JSON_DEFINE(Result);

namespace {

// 16 << 20 is 16777216 bytes. A file of exactly that size still passes, since InspectFile refuses
// only larger ones; Inspect itself does not check it.
constexpr int64_t kMaxWholeFile = 16 << 20;

// Borrows the descriptor and never closes it, so the owner must outlive the reader. Reads go
// through pread, which leaves the file offset alone.
class FileReaderAt final : public ReaderAt {
 public:
  explicit FileReaderAt(int fd) : fd_(fd) {}
  base::Error ReadAt(char* buf, size_t n, uint64_t off) const override {
    size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop goes on until all n are in; success
    // means a full buffer.
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(off + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("read: {}", base::ErrnoText(errno));
      }
      // Without this check a range reaching past the end of the file would loop forever, as pread
      // keeps returning 0 there.
      if (r == 0) return base::Error::New("unexpected EOF");
      done += static_cast<size_t>(r);
    }
    return {};
  }

 private:
  int fd_;
};

// Closes its descriptor at the end of the scope; -1 means nothing to close. Do not copy it, or
// both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { if (fd >= 0) ::close(fd); }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first well-formed PEM block: its type and decoded bytes. Malformed
// candidates are passed over, as a PEM reader would.
std::optional<std::pair<std::string, std::string>> firstPEMBlock(std::string_view s) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  size_t from = 0;
  while (true) {
    size_t b = s.find(kBegin, from);
    if (b == std::string_view::npos) return std::nullopt;
    // Set before any check, so that each continue below resumes the search past this candidate and
    // the loop ends.
    from = b + 1;
    if (b != 0 && s[b - 1] != '\n') continue;
    size_t typeStart = b + kBegin.size();
    size_t eol = s.find('\n', typeStart);
    // For "-----BEGIN CERTIFICATE-----\r\n" this leaves "CERTIFICATE-----" once the CR is trimmed,
    // and cutting the five dashes below gives the type.
    std::string_view line = s.substr(typeStart, eol == std::string_view::npos ? std::string_view::npos : eol - typeStart);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (!base::HasSuffix(line, "-----") || eol == std::string_view::npos) continue;
    std::string type(line.substr(0, line.size() - 5));
    std::string endMarker = "-----END " + type + "-----";
    size_t e = s.find(endMarker, eol);
    if (e == std::string_view::npos) continue;
    // The end marker starts with a dash and s[eol] is a newline, so e is at least eol + 1 and the
    // length cannot wrap below zero.
    std::string_view body = s.substr(eol + 1, e - eol - 1);
    // Encapsulated headers ("Key: value" lines, then a blank line) precede
    // the data in some blocks.
    if (body.find(':') != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      size_t blankCR = body.find("\r\n\r\n");
      if (blank != std::string_view::npos) body.remove_prefix(blank + 2);
      else if (blankCR != std::string_view::npos) body.remove_prefix(blankCR + 4);
    }
    std::string b64;
    for (char c : body)
      if (!isSpace(c)) b64 += c;
    auto der = base::Base64Decode(b64);
    if (!der) continue;
    return std::pair{std::move(type), std::move(*der)};
  }
}

base::Result<json::Object> inspectCer(std::string_view bytes) {
  std::string der;
  // Only the first well-formed block counts: a private key placed ahead of the certificate is
  // refused by its type. Input without such a block is taken as raw DER.
  if (auto block = firstPEMBlock(bytes)) {
    if (block->first != "CERTIFICATE")
      return base::Errorf("unsupported PEM block {} (expected CERTIFICATE)", base::Quote(block->first));
    der = std::move(block->second);
  } else {
    der = std::string(bytes);
  }
  auto cert = crypto::Certificate::ParseDER(der);
  if (!cert) {
    // The parser already names its step; do not say it twice.
    if (base::HasPrefix(cert.error().message(), "parse certificate: ")) return cert.error();
    return base::Wrapf("parse certificate: {}", cert.error());
  }
  return certInfoMap(certutil::InspectCert(*cert));
}

// Lower case for matching ASCII endings. Of all non-ASCII letters only the
// Kelvin sign lower-cases into ASCII ("k"); the rest cannot form an ending.
std::string lowerForKind(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      // The sign takes three bytes: two are skipped here and the third by the loop's own step.
      i += 2;
      continue;
    }
    char c = name[i];
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

json::Object unsupported() {
  json::Object o;
  o["note"] = "unsupported file type";
  return o;
}

}  // namespace

// The name's ending wins over the content, so a zip named "a.pkg" is a PKG. The head is consulted
// only when no ending matches.
std::string DetectKind(std::string_view name, std::string_view head) {
  std::string n = lowerForKind(name);
  auto ends = [&](std::string_view s) { return base::HasSuffix(n, s); };
  if (ends(".ipa")) return std::string(kKindIPA);
  if (ends(".pkg")) return std::string(kKindPKG);
  if (ends(".mobileprovision") || ends(".provisionprofile")) return std::string(kKindMobileProvision);
  if (ends(".p12") || ends(".pfx")) return std::string(kKindP12);
  if (ends(".cer") || ends(".der") || ends(".crt") || ends(".pem")) return std::string(kKindCer);
  if (ends(".plist")) return std::string(kKindPlist);
  if (head.size() >= 4 && head.substr(0, 4) == "xar!") return std::string(kKindPKG);
  if (head.size() >= 5 && head.substr(0, 4) == std::string_view("PK\x03\x04", 4))
    return std::string(kKindZip);
  return std::string(kKindUnknown);
}

// The password is used for P12 input only.
base::Result<Result> Inspect(std::string_view name, std::string_view bytes,
                             std::string_view password) {
  Result res;
  res.Kind = DetectKind(name, bytes);
  res.Name = std::string(name);
  res.Size = static_cast<int64_t>(bytes.size());
  const std::string& k = res.Kind;
  if (k == kKindP12) {
    auto info = TRY(certutil::ParseP12(bytes, password));
    res.Info = certInfoMap(info);
  } else if (k == kKindCer) {
    res.Info = TRY(inspectCer(bytes));
  } else if (k == kKindIPA) {
    TRY(inspectIPA(bytes, res.Info, &res.SigningCertificates));
  } else if (k == kKindPKG) {
    BytesReaderAt r(bytes);
    TRY(inspectPKGReader(r, res.Size, res.Info, &res.SigningCertificates));
  } else if (k == kKindPlist) {
    auto v = TRY(plist::Parse(bytes));
    res.Info["plist"] = normalize(v);
  } else if (k == kKindMobileProvision) {
    res.Info = TRY(parseProvision(bytes));
  } else {
    res.Info = unsupported();
  }
  return res;
}

base::Result<Result> InspectFile(std::string_view name, const std::string& path,
                                 std::string_view password) {
  struct stat st;
  if (int err = base::StatPath(path, st)) return base::OsError("stat", path, err);
  const int64_t size = static_cast<int64_t>(st.st_size);
  std::string head;
  {
    Fd f{base::OpenFile(path, O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return base::OsError("open", path, errno);
    head.resize(512);
    ssize_t r;
    do r = ::read(f.fd, head.data(), head.size());
    while (r < 0 && errno == EINTR);
    // A failed read leaves the head empty rather than failing the call, so the kind then rests on
    // the name alone.
    head.resize(r > 0 ? static_cast<size_t>(r) : 0);
  }
  Result res;
  res.Kind = DetectKind(name, head);
  res.Name = std::string(name);
  res.Size = size;
  const std::string& k = res.Kind;
  // IPA and PKG are handled ahead of the size check, so kMaxWholeFile does not limit them.
  if (k == kKindIPA) {
    auto a = zip::Archive::Open(path);
    if (!a) return base::Wrapf("read ipa: {}", a.error());
    TRY(inspectIPAReader(*a, res.Info, &res.SigningCertificates));
    return res;
  }
  if (k == kKindPKG) {
    Fd f{base::OpenFile(path, O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return base::OsError("open", path, errno);
    // Declared after f, so the descriptor is still open for as long as r exists.
    FileReaderAt r(f.fd);
    TRY(inspectPKGReader(r, size, res.Info, &res.SigningCertificates));
    return res;
  }
  if (k == kKindUnknown || k == kKindZip) {
    res.Info = unsupported();
    return res;
  }
  if (size > kMaxWholeFile)
    return base::Errorf("{} file exceeds inspect limit ({} MB)", k, kMaxWholeFile >> 20);
  std::string bytes;
  {
    Fd f{base::OpenFile(path, O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return base::OsError("open", path, errno);
    bytes.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t r = ::read(f.fd, bytes.data() + done, bytes.size() - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::OsError("read", path, errno);
      }
      // The file may have become shorter since the stat; what was read is kept, and the resize
      // below drops the unused tail.
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    bytes.resize(done);
  }
  // Kinds that get this far were chosen by the name's ending, so Inspect detects the same one
  // again. It builds a fresh Result, whose Size is the number of bytes read, not the size from
  // stat.
  return Inspect(name, bytes, password);
}

}  // namespace vellumar::inspect
