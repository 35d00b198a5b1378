#include "apple/apns.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "apple/endpoints.h"
#include "base/strings.h"
#include "base/url.h"
#include "certutil/certutil.h"
#include "json/value.h"

namespace vellumar::apple {

namespace {

// Base of a send: the sandbox endpoint stands in for the production one.
std::string sendBase(std::string_view configured, bool emptyMeansProduction, bool sandbox) {
  std::string base(base::TrimRight(configured, "/"));
  if (base.empty() && emptyMeansProduction) base = APNsProductionEndpoint();
  if (sandbox && base == base::TrimRight(APNsProductionEndpoint(), "/")) base = APNsSandboxEndpoint();
  return base;
}

base::Error post(const base::Context& ctx, const net::Client& client, const std::string& base,
                 std::string_view deviceToken, net::Headers headers, std::string payload) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/3/device/" + base::PathEscape(deviceToken);
  req.headers = std::move(headers);
  req.headers.Set("apns-push-type", "alert");
  req.headers.Set("content-type", "application/json");
  req.body = net::ClientBody::Bytes(std::move(payload));
  req.maxBody = kAPNsMaxErrorBytes;
  auto resp = TRY(client.Do(ctx, req));
  if (resp.status == 200) return {};
  return base::Errorf("apns: HTTP {}: {}", resp.status, resp.body);
}

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return "";
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Key, leaf and CA certificates of a PKCS#12 file.
base::Result<TLSClientCert> readChain(std::string_view p12, std::string_view password) {
  crypto::EnsureProviders();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(p12.data());
  PKCS12* pk = d2i_PKCS12(nullptr, &p, static_cast<long>(p12.size()));
  if (!pk) return crypto::LibraryError("pkcs12: parse");
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* ca = nullptr;
  std::string pw(password);
  int ok = PKCS12_parse(pk, pw.c_str(), &key, &leaf, &ca);
  PKCS12_free(pk);
  if (!ok || !key || !leaf) {
    EVP_PKEY_free(key);
    X509_free(leaf);
    sk_X509_pop_free(ca, X509_free);
    return crypto::LibraryError("pkcs12: open");
  }
  TLSClientCert c;
  c.PrivateKey = crypto::Key::Adopt(key);
  c.Leaf = crypto::Certificate::Adopt(leaf);
  c.ChainDER.push_back(c.Leaf.DER().empty() ? derOf(leaf) : c.Leaf.DER());
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) {
    std::string der = derOf(sk_X509_value(ca, i));
    if (!der.empty()) c.ChainDER.push_back(std::move(der));
  }
  sk_X509_pop_free(ca, X509_free);
  return c;
}

}  // namespace

std::string apnsPayload(std::string_view title, std::string_view body) {
  json::Value v;
  v["aps"]["alert"]["title"] = std::string(title);
  v["aps"]["alert"]["body"] = std::string(body);
  v["aps"]["sound"] = "default";
  return json::Write(v).value_or("");
}

// --- token sender ---------------------------------------------------------------------

// Pushes to one service share one HTTP/2 connection, as the service asks of
// its senders, instead of a handshake per parallel send.
APNS::APNS()
    : BaseURL(APNsProductionEndpoint()),
      Client(net::TransportOptions{.noProxy = true, .multiplex = true}, std::chrono::seconds(30)) {}

std::shared_ptr<APNS> NewAPNS(std::string keyID, std::string teamID, std::string p8PEM) {
  auto s = std::make_shared<APNS>();
  s->KeyID = keyID;
  s->TeamID = teamID;
  s->Key = vellumar::apple::Key{std::move(keyID), std::move(teamID), std::move(p8PEM)};
  return s;
}

int APNS::Mints() const {
  std::lock_guard lk(jwtMu);
  return mints;
}

base::Result<std::string> APNS::bearerToken() {
  std::lock_guard lk(jwtMu);
  std::string tag = KeyID + "|" + TeamID;
  auto now = Now ? Now() : std::chrono::system_clock::now();
  if (!cachedJWT.empty() && jwtKeyTag == tag && now < jwtExp) return cachedJWT;
  auto key = TRY(ParseP8(Key.PrivateKeyPEM));
  int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json::Object header{{"alg", "ES256"}, {"kid", KeyID}};
  json::Object claims{{"iss", TeamID}, {"iat", iat}};
  auto token = TRY(SignES256(key, header, claims));
  cachedJWT = token;
  jwtKeyTag = tag;
  jwtExp = now + kAPNsTokenReuse;
  ++mints;
  return token;
}

base::Error APNS::Send(const base::Context& ctx, std::string_view deviceToken, std::string_view topic,
                       std::string_view title, std::string_view body, bool sandbox) {
  std::string base = sendBase(BaseURL, false, sandbox);
  std::string payload = apnsPayload(title, body);
  auto token = TRY(bearerToken());
  net::Headers h;
  h.Set("authorization", "bearer " + token);
  h.Set("apns-topic", topic);
  return post(ctx, Client, base, deviceToken, std::move(h), std::move(payload));
}

base::Error APNS::UseProxy(std::string_view proxy) {
  auto c = TRY(net::NewClient(std::chrono::seconds(30), proxy));
  net::TransportOptions o = c.options();
  o.multiplex = true;
  Client = net::Client(std::move(o), c.timeout());
  return {};
}

// --- certificate sender ------------------------------------------------------------------

base::Result<std::shared_ptr<APNSCert>> NewAPNSCert(std::string_view p12, std::string_view password) {
  auto chain = readChain(p12, password);
  if (!chain.ok()) {
    auto single = certutil::decodeP12(p12, password);
    if (!single.ok()) return base::Wrapf("decode p12 for apns: {}", single.error());
    TLSClientCert c;
    c.PrivateKey = single->Key;
    c.Leaf = single->Cert;
    c.ChainDER = {single->Cert.DER()};
    chain = std::move(c);
  }
  auto s = std::make_shared<APNSCert>();
  s->Cert = std::move(*chain);
  net::TransportOptions o;
  o.noProxy = true;
  o.http2 = true;
  o.multiplex = true;
  o.maxIdlePerHost = 4;
  o.minTLSVersion = 12;
  for (const auto& der : s->Cert.ChainDER) o.clientCertPEM += crypto::PEMEncode("CERTIFICATE", der);
  o.clientKeyPEM = certutil::PrivateKeyPEMAny(s->Cert.PrivateKey);
  if (o.clientKeyPEM.empty()) return base::Error::New("decode p12 for apns: private key cannot be encoded");
  s->Client = net::Client(std::move(o), std::chrono::seconds(30));
  s->BaseURL = APNsProductionEndpoint();
  return s;
}

base::Error APNSCert::Send(const base::Context& ctx, std::string_view deviceToken, std::string_view topic,
                           std::string_view title, std::string_view body, bool sandbox) {
  std::string base = sendBase(BaseURL, true, sandbox);
  net::Headers h;
  if (std::string t = base::TrimSpaceCopy(topic); !t.empty()) h.Set("apns-topic", t);
  return post(ctx, Client, base, deviceToken, std::move(h), apnsPayload(title, body));
}

base::Error APNSCert::UseProxy(std::string_view proxy) {
  auto c = TRY(Client.WithProxy(base::TrimSpace(proxy)));
  Client = std::move(c);
  return {};
}

void APNSCert::UseTrustAnchors(std::string caPEM) {
  net::TransportOptions o = Client.options();
  o.caPEM = std::move(caPEM);
  Client = net::Client(std::move(o), Client.timeout());
}

}  // namespace vellumar::apple
