/*
 * Speaks the developer-services protocol. An operation builds a dictionary of members, callPlist
 * adds the common fields, writes the XML and posts it with the session cookies, and
 * readFreeSignReply turns status and body into a dictionary or an error. The operations then fill
 * their records with tolerant readers that try several member names and may end in a fixed text.
 * Creating a certificate chains a submission, an optional listing and the PKCS#12 packing; a
 * profile download may first look up or register an app id. The methods share just the client's
 * public fields, so cookies must be set before a call.
 */
#include "apple/freesign.h"

#include <openssl/x509.h>

#include <charconv>
#include <cmath>

#include "apple/endpoints.h"
#include "apple/loose_numbers.h"
#include "apple/orphaned_key.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "certutil/certutil.h"
#include "json/value.h"

namespace vellumar::apple {

// One line for each VELLUMAR_JSON_DECLARE in the header; FreeCertP12, which is not declared there,
// has none here.
VELLUMAR_JSON_DEFINE(FreeTeam)
VELLUMAR_JSON_DEFINE(FreeCert)
VELLUMAR_JSON_DEFINE(FreeDevice)
VELLUMAR_JSON_DEFINE(FreeAppID)
VELLUMAR_JSON_DEFINE(FreeProfile)

namespace {

// Takes the number text from the JSON writer and falls back to fmt when that reports an error.
// writeValue has refused non-finite numbers before calling this; plistString has not.
std::string shortestReal(double d) {
  auto t = json::Write(json::Value(d));
  return t.ok() ? *t : fmt::format("{}", d);
}

// --- the XML writer -------------------------------------------------------------------

base::Error escapeInto(std::string& out, std::string_view s) {
  // Checked over the whole text first, so the loop may go byte by byte: the bytes of a multi-byte
  // character are 0x80 or above and reach the default case unchanged.
  if (!base::ValidUTF8(s)) return base::Error::New("text is not valid UTF-8");
  for (char c : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character, so accented text would be refused without this cast.
    unsigned char u = static_cast<unsigned char>(c);
    // Tab, line feed and carriage return are the three characters below 0x20 that XML 1.0 allows.
    // The rest have no escaped form either, so the text is refused.
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return base::Errorf("control character 0x{:02x} cannot be written in XML", u);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      // Escaping this one as well keeps the sequence "]]>" out of the text. Quotes can stay,
      // because the text goes into elements and not into attributes.
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return {};
}

// Appends to out as it descends. After an error out still holds the part written so far and must
// be thrown away, as writeXMLPlist does.
base::Error writeValue(std::string& out, const plist::Value& v, int depth) {
  // The root has depth 0, so a value at exactly kMaxDepth is still written. The limit also bounds
  // the recursion.
  if (depth > plist::kMaxDepth) return base::Error::New("value nested too deeply");
  using K = plist::Value::Kind;
  switch (v.kind()) {
    // A value without a kind fails the whole document instead of being dropped from its array or
    // dictionary.
    case K::None: return base::Error::New("no value");
    case K::Bool: out += *v.asBool() ? "<true/>" : "<false/>"; return {};
    case K::Int: out += fmt::format("<integer>{}</integer>", *v.asInt()); return {};
    // Kept apart from the signed case so that numbers above the int64_t maximum, such as
    // 18446744073709551615, are printed in full.
    case K::Uint: out += fmt::format("<integer>{}</integer>", *v.asUint()); return {};
    case K::Real: {
      double d = *v.asReal();
      if (!std::isfinite(d)) return base::Error::New("non-finite real");
      out += "<real>" + shortestReal(d) + "</real>";
      return {};
    }
    case K::String:
      out += "<string>";
      TRY(escapeInto(out, *v.asString()));
      out += "</string>";
      return {};
    case K::Date: {
      // The conversion to UTC must come first because the format ends in a literal Z: 12:00 at
      // +08:00 is written as 04:00:00Z.
      auto c = v.asDate()->time.UTC().ToCivil();
      out += fmt::format("<date>{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z</date>", c.year, c.month, c.day, c.hour,
                         c.minute, c.second);
      return {};
    }
    case K::Data: out += "<data>" + base::Base64Encode(v.asData()->bytes) + "</data>"; return {};
    case K::Array:
      if (v.asArray()->empty()) {
        out += "<array/>";
        return {};
      }
      out += "<array>";
      for (const auto& e : *v.asArray()) TRY(writeValue(out, e, depth + 1));
      out += "</array>";
      return {};
    case K::Dict:
      if (v.asDict()->empty()) {
        out += "<dict/>";
        return {};
      }
      out += "<dict>";
      for (const auto& [k, e] : *v.asDict()) {
        out += "<key>";
        TRY(escapeInto(out, k));
        out += "</key>";
        TRY(writeValue(out, e, depth + 1));
      }
      out += "</dict>";
      return {};
  }
  return base::Error::New("unknown value");
}

// A failed generation gives an empty text, so the request goes out with an empty requestId instead
// of failing.
std::string upperUUID() {
  auto u = base::NewUUID();
  return u.ok() ? base::ToUpper(*u) : std::string();
}

// The pointer reaches into d and is good only while d lives unchanged. Null stands for an absent
// member, and the plist readers skip it as a candidate.
const plist::Value* member(const plist::Dict& d, std::string_view k) {
  auto it = d.find(k);
  return it == d.end() ? nullptr : &it->second;
}

// The dictionaries of a list member, others skipped.
std::vector<const plist::Dict*> entries(const plist::Dict& d, std::string_view k) {
  // The collected pointers borrow from d, which is why callers keep the reply in a local variable
  // while they walk the list. A missing member or one that is not an array gives an empty list.
  std::vector<const plist::Dict*> out;
  const plist::Value* v = member(d, k);
  if (!v || !v->asArray()) return out;
  for (const auto& e : *v->asArray())
    if (const plist::Dict* x = e.asDict()) out.push_back(x);
  return out;
}

// Null both for an absent member and for one of another kind, so callers can try one name after
// another.
const plist::Dict* dictMember(const plist::Dict& d, std::string_view k) {
  const plist::Value* v = member(d, k);
  return v ? v->asDict() : nullptr;
}

// Fields shared by the listing and the submission.
void fillCertFields(FreeCert& c, const plist::Dict& d) {
  // A missing member leaves its field empty or zero for fillFromContent to complete. The serial is
  // upper-cased here and there, so both sources give the same form.
  c.CertContent = extractPlistBytes(d, {"certContent", "certificateContent", "encodedCertificate"});
  c.SerialNo = base::ToUpper(plistString({member(d, "serialNumber"), member(d, "serialNum")}));
  c.ExpiresAt = plistTime({member(d, "expirationDate")});
}

// Completes serial and expiry from the certificate itself. Values from the reply win, and
// CertContent must be set before the call.
void fillFromContent(FreeCert& c) {
  auto cert = crypto::Certificate::ParseDER(c.CertContent);
  // The content may be text that was not base64 or bytes that are no certificate; the record then
  // stays as it is.
  if (c.CertContent.empty() || !cert.ok()) return;
  if (c.SerialNo.empty()) {
    // The ASN1_INTEGER belongs to the certificate and is not freed here, while the BIGNUM and the
    // hex text are owned by this block.
    ASN1_INTEGER* s = X509_get_serialNumber(cert->native());
    BIGNUM* bn = ASN1_INTEGER_to_BN(s, nullptr);
    if (bn) {
      char* hex = BN_bn2hex(bn);
      // BN_bn2hex writes whole bytes, so a serial 0x0A1B comes as "0A1B" and is cut to "A1B"; the
      // size test keeps a lone "0". A null result becomes empty text, and OPENSSL_free accepts
      // null.
      std::string h = hex ? hex : "";
      OPENSSL_free(hex);
      BN_free(bn);
      while (h.size() > 1 && h[0] == '0') h.erase(0, 1);
      c.SerialNo = base::ToUpper(h);
    }
  }
  if (c.ExpiresAt.IsZero()) {
    // struct tm counts years from 1900 and months from 0, so March 2025 arrives as 125 and 2. If
    // the conversion fails, the expiry stays zero.
    struct tm t {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->native()), &t) == 1)
      c.ExpiresAt = base::Time::Date(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  }
}

// 168 hours are seven days. This is an estimate for records whose reply gave no readable expiry.
base::Time inAWeek() { return base::Time::Now().UTC().Add(std::chrono::hours(168)); }

}  // namespace

// --- readers ------------------------------------------------------------------------------

base::Result<std::string> writeXMLPlist(const plist::Value& v) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";
  TRY(writeValue(out, v, 0));
  out += "</plist>\n";
  return out;
}

// The flag tells an absent or unreadable number from a real 0. readFreeSignReply depends on it,
// since a reply without resultCode passes.
std::pair<int64_t, bool> plistInt(const plist::Value* v) {
  if (!v) return {0, false};
  if (auto i = v->asInt()) return {*i, true};
  if (auto u = v->asUint()) return {static_cast<int64_t>(*u), true};
  if (auto r = v->asReal()) {
    if (auto t = truncateToInt64(*r)) return {*t, true};
    return {0, false};
  }
  // Digits sent as text count too, so a resultCode of "1100" in a string element is still seen as
  // an error.
  if (auto s = v->asString())
    if (auto d = parseWholeDecimal(*s)) return {*d, true};
  return {0, false};
}

std::string plistString(std::initializer_list<const plist::Value*> candidates,
                        std::initializer_list<std::string_view> fixed) {
  auto usable = [](std::string_view t) { return !t.empty() && t != "<nil>"; };
  for (const plist::Value* v : candidates) {
    if (!v) continue;
    // Scalars are turned into text, so an id sent as the integer 42 or as the string "42" reads
    // the same. Dates, data, arrays and dictionaries are passed over.
    std::string text;
    if (auto s = v->asString()) text = *s;
    else if (auto i = v->asInt()) text = std::to_string(*i);
    else if (auto u = v->asUint()) text = std::to_string(*u);
    else if (auto r = v->asReal()) text = shortestReal(*r);
    else if (auto b = v->asBool()) text = *b ? "true" : "false";
    else continue;
    std::string t = base::TrimSpaceCopy(text);
    if (usable(t)) return t;
  }
  // The fixed texts meet the same test, so a blank one is skipped and the result may still be
  // empty.
  for (auto f : fixed) {
    std::string t = base::TrimSpaceCopy(f);
    if (usable(t)) return t;
  }
  return "";
}

std::string extractPlistBytes(const plist::Dict& d, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    const plist::Value* v = member(d, n);
    if (!v) continue;
    // Data elements are returned as they are; an empty one lets the search go on to the next name.
    if (auto data = v->asData(); data && !data->bytes.empty()) return data->bytes;
    // Text is decoded as base64 where possible and otherwise returned trimmed. The result is
    // therefore not sure to be DER, and fillFromContent parses it before relying on it.
    if (auto s = v->asString(); s && !base::IsBlank(*s)) {
      std::string t = base::TrimSpaceCopy(*s);
      auto dec = base::Base64Decode(t);
      if (dec.ok() && !dec->empty()) return std::move(*dec);
      return t;
    }
  }
  return "";
}

base::Time plistTime(std::initializer_list<const plist::Value*> candidates) {
  for (const plist::Value* v : candidates) {
    if (!v) continue;
    if (auto d = v->asDate()) {
      // A zero date counts as missing, so the next candidate gets its turn.
      if (!d->time.IsZero()) return d->time.UTC();
      continue;
    }
    const std::string* s = v->asString();
    if (!s) continue;
    std::string t = base::TrimSpaceCopy(*s);
    if (auto r = base::Time::Parse(t); r.ok()) return r->UTC();
    // +0800 written without the colon.
    if (t.size() > 5 && (t[t.size() - 5] == '+' || t[t.size() - 5] == '-')) {
      // "2025-01-02T03:04:05+0800" has its sign five places from the end and becomes "...+08:00".
      // A bare date such as "2025-01-02" has a digit there and goes on to the next test.
      std::string withColon = t.substr(0, t.size() - 2) + ":" + t.substr(t.size() - 2);
      if (auto r = base::Time::Parse(withColon); r.ok()) return r->UTC();
    }
    // A date without a time is taken as midnight UTC.
    if (t.size() == 10 && t[4] == '-' && t[7] == '-')
      if (auto r = base::Time::Parse(t + "T00:00:00Z"); r.ok()) return r->UTC();
  }
  // The zero time means that no candidate was readable; callers test it with IsZero before using a
  // fallback.
  return base::Time();
}

// --- client core -----------------------------------------------------------------------------

FreeSignClient::FreeSignClient() : BaseURL(DeveloperServicesEndpoint()), Client(net::TransportOptions{}, std::chrono::seconds(60)) {}

// The constructor reads the endpoint setting now, so a later change of the environment does not
// move this client's BaseURL. Blank cookies are accepted here and reported by callPlist.
FreeSignClient NewFreeSign(std::string_view teamID, std::string_view cookies) {
  FreeSignClient c;
  c.TeamID = base::TrimSpaceCopy(teamID);
  c.Cookies = base::TrimSpaceCopy(cookies);
  return c;
}

// The argument goes before the client's own TeamID. If both are blank, the request carries an
// empty teamId and the service has to judge it.
std::string FreeSignClient::teamFor(std::string_view team) const {
  if (!base::IsBlank(team)) return std::string(team);
  if (!base::IsBlank(TeamID)) return TeamID;
  return "";
}

base::Result<plist::Dict> FreeSignClient::callPlist(const base::Context& ctx, std::string_view action,
                                                    const plist::Dict* members) const {
  if (base::IsBlank(Cookies)) return base::Error::New("freesign: Apple ID session cookies are required");
  plist::Dict req;
  req["clientId"] = FreeSignClientID();
  // The same text ends the built-in developer-services address; overriding that address through
  // its setting leaves this field unchanged.
  req["protocolVersion"] = "QH65B2";
  req["requestId"] = upperUUID();
  req["userLocale"] = plist::Array{plist::Value("en_US")};
  // Copied after the common fields, so a member with the same name as one of them replaces it.
  // ListTeams passes null because it has nothing to add.
  if (members)
    for (const auto& [k, v] : *members) req[k] = v;
  auto body = writeXMLPlist(plist::Value(std::move(req)));
  if (!body.ok()) return base::Wrapf("freesign {}: encode plist: {}", action, body.error());

  // Trimming here and adding the slash below keep "…/services/" and "listTeams.action" from
  // joining with a doubled or missing slash. The variable hides the namespace in plain use, but a
  // name before :: ignores variables, so base::HasPrefix still resolves.
  std::string base = std::string(base::TrimRight(BaseURL, "/"));
  if (base.empty()) base = DeveloperServicesEndpoint();
  std::string path(action);
  if (!base::HasPrefix(path, "/")) path.insert(0, "/");
  net::ClientRequest r;
  r.method = "POST";
  r.url = base + path;
  r.body = net::ClientBody::Bytes(std::move(*body));
  // The limit is 8 << 20, or 8388608 bytes. An oversized reply is asked to fail instead of
  // reaching the parser cut short.
  r.maxBody = kFreeSignMaxReplyBytes;
  r.failOnOverflow = true;
  r.headers.Set("Content-Type", "text/x-xml-plist");
  r.headers.Set("Accept", "text/x-xml-plist");
  r.headers.Set("User-Agent", "Xcode");
  // XcodeVer is a public field that a caller may blank; the default then goes out in place of an
  // empty header.
  r.headers.Set("X-Xcode-Version", base::IsBlank(XcodeVer) ? kFreeSignDefaultXcodeVersion : XcodeVer);
  r.headers.Set("Cookie", Cookies);
  auto resp = TRY(Client.Do(ctx, r));
  return readFreeSignReply(action, resp.status, resp.body);
}

base::Result<plist::Dict> readFreeSignReply(std::string_view action, int status, std::string_view body) {
  // Tested before the general status check so that a rejected session gets its own message, apart
  // from other HTTP failures.
  if (status == 401 || status == 403)
    return base::Errorf("freesign {}: session expired (HTTP {})", action, status);
  if (status < 200 || status >= 300)
    return base::Errorf("freesign {}: HTTP {}: {}", action, status, base::TrimSpace(body));
  auto parsed = plist::Parse(body);
  // A well-formed list or string at the root is turned into a parse error, so the dereference of
  // asDict below has a dictionary to work on.
  if (parsed.ok() && !parsed->asDict()) parsed = base::Error::New("reply is not a dictionary");
  if (!parsed.ok()) return base::Wrapf("freesign {}: invalid plist response: {}", action, parsed.error());
  plist::Dict d = std::move(*parsed->asDict());
  auto [code, present] = plistInt(member(d, "resultCode"));
  // A 2xx status can still carry a refusal. With resultCode 1100 and no usable userString, the
  // message comes from resultString, then errorString, then the fixed text.
  if (present && code != 0)
    return base::Errorf("freesign {}: resultCode {}: {}", action, code,
                        plistString({member(d, "userString"), member(d, "resultString"), member(d, "errorString")},
                                    {"unknown developer services error"}));
  return d;
}

// --- operations ---------------------------------------------------------------------------------

base::Result<std::vector<FreeTeam>> FreeSignClient::ListTeams(const base::Context& ctx) const {
  auto reply = TRY(callPlist(ctx, "/listTeams.action", nullptr));
  std::vector<FreeTeam> out;
  for (const plist::Dict* e : entries(reply, "teams")) {
    FreeTeam t;
    t.TeamID = plistString({member(*e, "teamId"), member(*e, "id")});
    // The id is what later requests send as teamId, so a team without one is left out.
    if (t.TeamID.empty()) continue;
    t.Type = plistString({member(*e, "type")}, {"Personal"});
    t.Name = plistString({member(*e, "name"), member(*e, "teamName")}, {"Personal Team"});
    t.Status = plistString({member(*e, "status")}, {"active"});
    // Used when the reply has no boolean freeAccount. An entry with just an id gets the type
    // "Personal" from above and is therefore guessed to be free.
    bool guess = base::EqualFold(t.Type, "Personal") || base::Contains(base::ToLower(t.Type), "free") ||
                 base::Contains(base::ToLower(t.Name), "personal team");
    const plist::Value* fa = member(*e, "freeAccount");
    t.FreeAccount = fa && fa->asBool() ? *fa->asBool() : guess;
    // A membership named free or personal sets the flag even if freeAccount said false, so this
    // loop must follow the assignment above.
    for (const plist::Dict* m : entries(*e, "memberships")) {
      std::string n = base::ToLower(plistString({member(*m, "name"), member(*m, "membershipName")}));
      if (base::Contains(n, "free") || base::Contains(n, "personal")) t.FreeAccount = true;
    }
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::vector<FreeCert>> FreeSignClient::ListAllDevelopmentCerts(const base::Context& ctx,
                                                                            std::string_view team) const {
  plist::Dict m{{"teamId", teamFor(team)}};
  auto reply = TRY(callPlist(ctx, "/ios/listAllDevelopmentCerts.action", &m));
  auto list = entries(reply, "certificates");
  // Taken when "certificates" is absent, empty or holds no dictionaries.
  if (list.empty()) list = entries(reply, "certRequests");
  std::vector<FreeCert> out;
  for (const plist::Dict* e : list) {
    // Entries without content are listed too. Their expiry stays zero if the reply gave none; the
    // seven-day estimate is not applied here.
    FreeCert c;
    fillCertFields(c, *e);
    fillFromContent(c);
    c.CertID = plistString({member(*e, "certificateId"), member(*e, "certRequestId"), member(*e, "id")});
    c.Name = plistString({member(*e, "name"), member(*e, "displayName")}, {"Apple Development"});
    c.Status = plistString({member(*e, "statusString"), member(*e, "status")}, {"ISSUED"});
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<FreeCert> FreeSignClient::SubmitDevelopmentCSR(const base::Context& ctx, std::string_view team,
                                                            std::string_view csrPEM) const {
  plist::Dict m{{"teamId", teamFor(team)}, {"csrContent", std::string(csrPEM)}};
  auto reply = TRY(callPlist(ctx, "/ios/submitDevelopmentCSR.action", &m));
  const plist::Dict* d = dictMember(reply, "certRequest");
  if (!d) d = dictMember(reply, "certificate");
  // The record may be nested under either name or lie flat in the reply. Ending at the reply
  // itself keeps d from being null below.
  if (!d) d = &reply;
  FreeCert c;
  fillCertFields(c, *d);
  // The content may sit beside the nested record. It must be found before fillFromContent, which
  // reads serial and expiry from it.
  if (c.CertContent.empty()) c.CertContent = extractPlistBytes(reply, {"certContent", "certificateContent", "encodedCertificate"});
  fillFromContent(c);
  c.CertID = plistString({member(*d, "certificateId"), member(*d, "certRequestId"), member(*d, "id"),
                          member(reply, "certificateId")});
  // Comes after fillFromContent, so a date from the reply or the certificate wins over the
  // estimate.
  if (c.ExpiresAt.IsZero()) c.ExpiresAt = inAWeek();
  c.Name = plistString({member(*d, "name")}, {"Apple Development"});
  c.Status = plistString({member(*d, "statusString")}, {"ISSUED"});
  return c;
}

// Reports through a struct because a failure after the submission still leaves a certificate and
// its key to hand over. Callers check Err first; HaveCert tells whether Cert was filled.
FreeCertP12 FreeSignClient::CreateDevelopmentCertP12(const base::Context& ctx, std::string_view team,
                                                     std::string_view commonName, std::string_view password) const {
  FreeCertP12 out;
  auto csr = certutil::GenerateCSR(commonName, "Vellumar");
  if (!csr.ok()) {
    out.Err = csr.error();
    return out;
  }
  auto submitted = SubmitDevelopmentCSR(ctx, team, csr->PEM);
  if (!submitted.ok()) {
    out.Err = submitted.error();
    return out;
  }
  out.Cert = std::move(*submitted);
  // Set before the content is examined, so the caller learns of the new certificate even if a
  // later step fails.
  out.HaveCert = true;
  if (out.Cert.CertContent.empty()) {
    // Only the certificate with the submitted id, else the one certifying
    // the new key: an older certificate that merely has content would fail
    // the pairing and lose the new key's certificate.
    if (auto listed = ListAllDevelopmentCerts(ctx, team); listed.ok()) {
      // pick points into the listing, which ends with this block, so the needed fields are copied
      // out before then. A failed listing is not reported itself; the empty content is caught
      // below.
      const FreeCert* pick = nullptr;
      for (const auto& c : *listed)
        if (!out.Cert.CertID.empty() && c.CertID == out.Cert.CertID && !c.CertContent.empty()) {
          pick = &c;
          break;
        }
      if (!pick) {
        for (const auto& c : *listed) {
          auto parsed = crypto::Certificate::ParseDER(c.CertContent);
          // The order of the tests matters: *parsed may be used only once ok() holds.
          if (!c.CertContent.empty() && parsed.ok() && certutil::keyMatchesCert(csr->Key, *parsed)) {
            pick = &c;
            break;
          }
        }
      }
      if (pick) {
        out.Cert.CertContent = pick->CertContent;
        if (out.Cert.CertID.empty()) out.Cert.CertID = pick->CertID;
      }
    }
  }
  if (out.Cert.CertContent.empty()) {
    // The private key was made in this call and is held nowhere else here, so it travels with the
    // error; without it the issued certificate could not sign.
    out.Err = withOrphanedKey(base::Error::New("freesign: submitDevelopmentCSR returned no certificate content"), csr->Key);
    return out;
  }
  auto p12 = certutil::P12FromKeyAndCert(csr->Key, out.Cert.CertContent, password);
  if (!p12.ok()) {
    out.Err = withOrphanedKey(p12.error(), csr->Key);
    return out;
  }
  out.P12 = std::move(p12->P12);
  out.Parsed = std::move(p12->Cert);
  return out;
}

base::Result<std::vector<FreeDevice>> FreeSignClient::ListDevices(const base::Context& ctx,
                                                                  std::string_view team) const {
  plist::Dict m{{"teamId", teamFor(team)}};
  auto reply = TRY(callPlist(ctx, "/ios/listDevices.action", &m));
  std::vector<FreeDevice> out;
  for (const plist::Dict* e : entries(reply, "devices")) {
    // Entries without an id are kept, unlike in ListTeams. A missing id or UDID stays empty, while
    // name, platform and status get fixed texts.
    FreeDevice d;
    d.DeviceID = plistString({member(*e, "deviceId"), member(*e, "id")});
    d.Name = plistString({member(*e, "name")}, {"Device"});
    d.UDID = plistString({member(*e, "deviceNumber"), member(*e, "udid")});
    d.Platform = plistString({member(*e, "devicePlatform"), member(*e, "platform")}, {"IOS"});
    d.Status = plistString({member(*e, "status")}, {"ENABLED"});
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<FreeDevice> FreeSignClient::AddDevice(const base::Context& ctx, std::string_view team,
                                                   std::string_view name, std::string_view udid) const {
  plist::Dict m{{"teamId", teamFor(team)}, {"deviceName", std::string(name)}, {"deviceNumber", std::string(udid)}};
  auto reply = TRY(callPlist(ctx, "/ios/addDevice.action", &m));
  const plist::Dict* e = dictMember(reply, "device");
  if (!e) {
    auto list = entries(reply, "devices");
    // Three shapes are accepted: a "device" dictionary, the first entry of "devices", or the reply
    // itself. The pointer stays good after list is gone because it reaches into reply.
    e = list.empty() ? &reply : list.front();
  }
  FreeDevice d;
  d.DeviceID = plistString({member(*e, "deviceId"), member(*e, "id")});
  // The caller's own name and UDID are the last candidates, so a sparse reply still describes the
  // device that was asked for.
  d.Name = plistString({member(*e, "name")}, {name});
  d.UDID = plistString({member(*e, "deviceNumber"), member(*e, "udid")}, {udid});
  d.Platform = plistString({member(*e, "devicePlatform")}, {"IOS"});
  d.Status = plistString({member(*e, "status")}, {"ENABLED"});
  return d;
}

base::Result<std::vector<FreeAppID>> FreeSignClient::ListAppIDs(const base::Context& ctx, std::string_view team) const {
  plist::Dict m{{"teamId", teamFor(team)}};
  auto reply = TRY(callPlist(ctx, "/ios/listAppIds.action", &m));
  // The records are built by position, so the order of the readers must follow the field order
  // AppIDID, Name, Identifier in the struct.
  std::vector<FreeAppID> out;
  for (const plist::Dict* e : entries(reply, "appIds"))
    out.push_back(FreeAppID{plistString({member(*e, "appIdId"), member(*e, "id")}), plistString({member(*e, "name")}),
                            plistString({member(*e, "identifier")})});
  return out;
}

base::Result<FreeAppID> FreeSignClient::AddAppID(const base::Context& ctx, std::string_view team,
                                                 std::string_view name, std::string_view identifier) const {
  plist::Dict m{{"teamId", teamFor(team)}, {"name", std::string(name)}, {"identifier", std::string(identifier)}};
  auto reply = TRY(callPlist(ctx, "/ios/addAppId.action", &m));
  const plist::Dict* e = dictMember(reply, "appId");
  if (!e) e = &reply;
  // Name and identifier fall back to the arguments, but the id does not: it stays empty when the
  // reply lacks it, and the profile download tests for that.
  return FreeAppID{plistString({member(*e, "appIdId"), member(*e, "id")}), plistString({member(*e, "name")}, {name}),
                   plistString({member(*e, "identifier")}, {identifier})};
}

base::Result<FreeProfile> FreeSignClient::DownloadTeamProvisioningProfile(const base::Context& ctx,
                                                                          std::string_view team,
                                                                          std::string_view appIDIn) const {
  std::string arg = base::TrimSpaceCopy(appIDIn);
  std::string bundleID, appIDID = arg;
  // A dot decides how the argument is read: "com.example.app" is a bundle id to be looked up,
  // while text without a dot is sent directly as the appIdId.
  if (base::Contains(arg, ".")) {
    bundleID = arg;
    if (auto listed = ListAppIDs(ctx, team); listed.ok()) {
      std::string found;
      for (const auto& a : *listed)
        if (base::EqualFold(a.Identifier, bundleID)) {
          found = a.AppIDID;
          break;
        }
      // An unknown bundle id is registered under a name with spaces for dots, such as "com example
      // app". If listing or registration fails, the bundle id itself is sent and the service's
      // answer to the download decides.
      if (found.empty()) {
        auto added = AddAppID(ctx, team, base::ReplaceAll(bundleID, ".", " "), bundleID);
        if (added.ok() && !added->AppIDID.empty()) found = added->AppIDID;
      }
      if (!found.empty()) appIDID = found;
    }
  }
  plist::Dict m{{"teamId", teamFor(team)}, {"appIdId", appIDID}};
  auto reply = TRY(callPlist(ctx, "/ios/downloadTeamProvisioningProfile.action", &m));
  const plist::Dict* d = dictMember(reply, "provisioningProfile");
  if (!d) d = dictMember(reply, "profile");
  if (!d) d = &reply;
  FreeProfile p;
  p.EncodedConfig = extractPlistBytes(*d, {"encodedProfile", "profileContent"});
  // The profile may lie beside the nested record, so the top level is searched as well. If both
  // lack it, EncodedConfig is empty and no error is raised, so callers must check.
  if (p.EncodedConfig.empty()) p.EncodedConfig = extractPlistBytes(reply, {"encodedProfile", "profileContent"});
  p.ExpiresAt = plistTime({member(*d, "dateExpire"), member(*d, "expirationDate")});
  // The profile's content is not parsed for a date, so a reply without one gets the seven-day
  // estimate.
  if (p.ExpiresAt.IsZero()) p.ExpiresAt = inAWeek();
  p.ProfileID = plistString({member(*d, "provisioningProfileId"), member(*d, "id"), member(reply, "provisioningProfileId")});
  p.UUID = plistString({member(*d, "UUID"), member(*d, "uuid"), member(reply, "UUID")});
  p.Name = plistString({member(*d, "name")}, {"iOS Team Provisioning Profile"});
  p.BundleID = !bundleID.empty() ? bundleID : plistString({member(*d, "appIdId")});
  return p;
}

base::Error FreeSignClient::DeleteAppID(const base::Context& ctx, std::string_view team,
                                        std::string_view appIDID) const {
  // The id is sent as given, without the bundle id lookup of the profile download; callers with a
  // bundle id must find its AppIDID first.
  plist::Dict m{{"teamId", teamFor(team)}, {"appIdId", std::string(appIDID)}};
  return callPlist(ctx, "/ios/deleteAppId.action", &m).error();
}

}  // namespace vellumar::apple
