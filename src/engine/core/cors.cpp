// Cross-origin policy. Only the console served from this very address may
// read replies across origins. On top of the Origin rule, the Host header
// must name this machine ("localhost", an IP literal or the host of the
// listen address): a page whose own name was re-pointed at 127.0.0.1 (DNS
// rebinding) is same-origin to the browser and sends no Origin on reads,
// and the engine holds API keys and PKCS#12 files.
#include "base/socket.h"
#include "base/strings.h"
#include "engine/core/server.h"
#include "net/server.h"

namespace vellumar::engine {

namespace {

// The host part of a Host header value ("[::1]:8480" → "::1").
std::string_view hostOnly(std::string_view hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return {};
    return hostport.substr(1, end - 1);
  }
  auto colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(':') == colon) return hostport.substr(0, colon);
  return hostport;
}

bool isIPLiteral(std::string_view h) {
  std::string s(h);
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// "http://127.0.0.1:8480" → "127.0.0.1:8480"; "" when it has no host.
std::string_view originHostPort(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = origin.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (auto at = rest.rfind('@'); at != std::string_view::npos) return {};
  return rest;
}

}  // namespace

bool Server::trustedHost(std::string_view hostHeader) const {
  std::string_view h = hostOnly(base::TrimSpace(hostHeader));
  // A trailing dot names the same host; browsers keep it in Host.
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty()) return false;
  if (base::EqualFold(h, "localhost")) return true;
  if (isIPLiteral(h)) return true;
  std::string host;
  int port = 0;
  if (!net::SplitHostPort(Addr, host, port) && !host.empty() && base::EqualFold(h, host)) return true;
  return false;
}

net::Handler Server::cors(net::Handler next) const {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    // Requests handed over in process carry no Host at all; a browser
    // always sends one.
    if (r.Header.Has("Host") || !r.Host.empty()) {
      std::string host = r.Host.empty() ? r.Header.Get("Host") : r.Host;
      if (!trustedHost(host)) {
        w.WriteHeader(403);
        return;
      }
    }
    std::string origin = r.Header.Get("Origin");
    if (r.Header.Has("Origin")) {
      std::string_view hp = originHostPort(origin);
      std::string host = r.Host.empty() ? r.Header.Get("Host") : r.Host;
      if (hp.empty() || !base::EqualFold(hp, host)) {
        w.WriteHeader(403);
        return;
      }
      auto& h = w.Header();
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Vary", "Origin");
      h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Vellumar-Fallback-Account");
      h.Set("Access-Control-Expose-Headers", "X-P12-Password, Content-Disposition, X-Cache");
      if (base::EqualFold(r.Header.Get("Access-Control-Request-Private-Network"), "true"))
        h.Set("Access-Control-Allow-Private-Network", "true");
      h.Set("Access-Control-Max-Age", "86400");
    }
    if (r.Method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

}  // namespace vellumar::engine
