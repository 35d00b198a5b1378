// From which public address does the engine's traffic to Apple arrive? Two
// address-echo services are asked in turn, through the configured proxy.
// The route never answers an error status: failures are reported inside
// the reply.
#include "engine/core/egress.h"

#include <chrono>

#include "base/strings.h"
#include "engine/core/envelope.h"
#include "net/client.h"

namespace vellumar::engine {

namespace {

// Answers one settings request by building a client for the configured proxy, asking the echo
// services in order and stopping at the first usable address. detectEgressIP returns either an
// address with its source or an error, which the handler turns into members of the reply. The same
// eight seconds is given to the client and, through the context, to both services together, so a
// slow first service leaves less time for the second.
constexpr auto kEgressTimeout = std::chrono::seconds(8);
constexpr int64_t kEgressMaxBody = 4096;

struct egressResult {
  std::string ip;
  std::string via;
  base::Error err;
};

// A body names the address when it is a JSON object with a non-empty "ip",
// or a short plain text.
std::string addressIn(std::string_view body) {
  if (auto v = json::Parse(body); v.ok() && v->isObject()) {
    if (const json::Value* ip = v->find("ip"); ip && ip->asString() && !ip->asString()->empty())
      return *ip->asString();
  }
  std::string_view t = base::TrimSpace(body);
  // At most 63 bytes after trimming count as an address; longer text, such as an HTML page, gives
  // an empty result, which the caller treats as a failed service.
  if (!t.empty() && t.size() < 64) return std::string(t);
  return {};
}

egressResult detectEgressIP(const base::Context& ctx, const net::Client& client,
                            const std::vector<std::string>& services) {
  egressResult out;
  base::Error last;
  for (const auto& url : services) {
    // Unlike the failures below, a bad scheme ends the check at once, and later services are not
    // asked.
    if (!base::HasPrefix(url, "http://") && !base::HasPrefix(url, "https://")) {
      out.err = base::Errorf("parse {}: unsupported protocol scheme", base::Quote(url));
      return out;
    }
    net::ClientRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.Set("User-Agent", "vellumar/" + std::string(Version));
    req.maxBody = kEgressMaxBody;
    auto resp = client.Do(ctx, req);
    if (!resp.ok()) {
      last = resp.error();
      continue;
    }
    // The short text of an error page could pass addressIn's plain-text rule, so the status is
    // checked first.
    if (resp->status >= 400) {
      last = base::Errorf("{}: HTTP {}", url, resp->status);
      continue;
    }
    std::string ip = addressIn(resp->body);
    if (ip.empty()) {
      last = base::Errorf("{}: empty response", url);
      continue;
    }
    out.ip = std::move(ip);
    out.via = url;
    return out;
  }
  // Each failure overwrites the one before, so the last service's is reported; the fixed text
  // covers an empty list.
  out.err = last ? last : base::Error::New("egress check failed");
  return out;
}

}  // namespace

void EgressHandlers::registerRoutes(RouteTable& t) {
  t.route("GET /api/settings/network/egress", this, &EgressHandlers::handleNetworkEgress);
}

void EgressHandlers::handleNetworkEgress(net::ResponseWriter& w, net::Request& r) {
  std::string proxy = eng_.proxySetting();
  json::Object o;
  o["proxy"] = proxy;
  auto client = net::NewClient(kEgressTimeout, proxy);
  if (!client.ok()) {
    o["ok"] = false;
    o["error"] = client.error().message();
    return writeData(w, 200, json::Value(std::move(o)));
  }
  // The span includes failed attempts, not only the service that answered.
  auto start = std::chrono::steady_clock::now();
  egressResult got = detectEgressIP(r.Ctx.WithTimeout(kEgressTimeout), *client, {eng_.EgressJSONURL, eng_.EgressTextURL});
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  client->CloseIdleConnections();
  o["latency_ms"] = static_cast<int64_t>(elapsed.count());
  if (got.err) {
    o["ok"] = false;
    o["error"] = got.err.message();
  } else {
    o["ok"] = true;
    o["ip"] = got.ip;
    o["via"] = got.via;
    o["proxied"] = !proxy.empty();
  }
  writeData(w, 200, json::Value(std::move(o)));
}

}  // namespace vellumar::engine
