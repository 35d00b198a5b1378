/*
 * Plays the server side of an SRP sign-in with an optional second factor. The init request stores
 * a challenge under a random token, and the complete request consumes it and checks the client's
 * proofs. Accounts without two-factor get their myacinfo cookie at once; the others must submit a
 * code and then request trust to get it. The session endpoint maps that cookie back to an account
 * and its providers. Handlers find earlier steps through maps in Impl, guarded by one mutex.
 */
#include "fakes/fake_idmsa.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "json/value.h"

namespace vellumar::fakes {

namespace {

constexpr const char* kN =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB"
    "4B03310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEA"
    "A80D740ADBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E68"
    "8F87748544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A"
    "5698F3A8D0C38271AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// Server-side numbers as OpenSSL BIGNUMs, freed with their scope.
struct Num {
  // This default applies only to Num(); the byte constructor initialises p itself, so BN_new does
  // not run there and nothing leaks.
  BIGNUM* p = BN_new();
  Num() = default;
  explicit Num(const std::string& bytes)
      : p(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr)) {}
  ~Num() { BN_clear_free(p); }
  // Each Num owns its BIGNUM, so a copy would free the same pointer twice.
  Num(const Num&) = delete;
  Num& operator=(const Num&) = delete;
  // Big-endian, without leading zeros unless pad asks for them: the value 2 gives one byte, or 00
  // 00 00 02 with pad 4. Zero without pad gives an empty string, and longer values are not cut.
  std::string bytes(size_t pad = 0) const {
    std::string out(static_cast<size_t>(BN_num_bytes(p)), '\0');
    BN_bn2bin(p, reinterpret_cast<unsigned char*>(out.data()));
    if (out.size() < pad) out.insert(0, pad - out.size(), '\0');
    return out;
  }
};

struct Ctx {
  BN_CTX* c = BN_CTX_new();
  ~Ctx() { BN_CTX_free(c); }
};

std::string sha(const std::string& d) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hexLower(const std::string& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps both indexes within 0 to 15; a negative char would shift to a negative
  // index. Byte 0xAB becomes "ab".
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Built once on first use, which the language makes thread-safe, and deliberately left allocated
// so that no handler can outlive it.
const Num& groupN() {
  static Num* n = [] {
    auto* x = new Num();
    BN_hex2bn(&x->p, kN);
    return x;
  }();
  return *n;
}

// Gives numbers one fixed width before hashing, so leading zeros in the client's encoding do not
// change the digest. The single byte 02 becomes 255 zero bytes and 02; anything still over 256
// bytes after stripping passes through uncut.
std::string pad(const std::string& b) {
  std::string s = b;
  while (!s.empty() && s[0] == '\0') s.erase(0, 1);
  if (s.size() < 256) s.insert(0, 256 - s.size(), '\0');
  return s;
}

// The account's verifier exponent x, by OpenSSL's own PBKDF2.
std::string verifierX(const FakeAppleAccount& a) {
  std::string p = sha(a.Password);
  // This protocol feeds PBKDF2 the 64-character hex text of the digest; otherwise the 32 raw bytes
  // are used.
  if (a.Protocol == "s2k_fo") p = hexLower(p);
  unsigned char t[32];
  PKCS5_PBKDF2_HMAC(p.data(), static_cast<int>(p.size()), reinterpret_cast<const unsigned char*>(a.Salt.data()),
                    static_cast<int>(a.Salt.size()), a.Iterations, EVP_sha256(), sizeof t, t);
  // Nothing precedes the colon, so x depends on the salt and password but not on the Apple ID.
  return sha(a.Salt + sha(":" + std::string(reinterpret_cast<char*>(t), sizeof t)));
}

// Splits each pair at its first '=', so "a=1; b=x=y" gives a as "1" and b as "x=y". Parts without
// '=' are dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> parseCookieHeader(const std::string& h) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < h.size()) {
    size_t j = h.find(';', i);
    if (j == std::string::npos) j = h.size();
    std::string part = h.substr(i, j - i);
    while (!part.empty() && part[0] == ' ') part.erase(0, 1);
    if (auto eq = part.find('='); eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
    i = j + 1;
  }
  return out;
}

// Returns two characters per random byte, so randomHex(16) is 32 characters long.
std::string randomHex(size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return hexLower(b);
}

FakeReply serviceError(int status, const std::string& code, const std::string& msg) {
  json::Value v;
  json::Value e;
  e["code"] = code;
  e["message"] = msg;
  v["serviceErrors"].push_back(e);
  return FakeReply::JSON(status, json::Write(v).value_or("{}"));
}

}  // namespace

struct FakeIDMSA::Impl {
  std::mutex mu;
  std::map<std::string, FakeAppleAccount> accounts;  // by Apple ID
  struct Challenge {
    std::string appleID, A, b, B;
  };
  std::map<std::string, Challenge> challenges;  // by c token
  struct Conversation {
    std::string appleID, scnt;
    // Set by a correct code submission and required by the trust request.
    bool codeAccepted = false;
  };
  std::map<std::string, Conversation> conversations;  // by X-Apple-ID-Session-Id
  // An entry is added on completing a sign-in without two-factor, or on trust after an accepted
  // code.
  std::map<std::string, std::string> signedIn;        // myacinfo cookie -> Apple ID
  std::string lastOlympusCookie;
};

FakeIDMSA::FakeIDMSA() : impl_(std::make_unique<Impl>()) {
  http_.On("POST", "/appleauth/auth/signin/init", [this](const RecordedRequest& r) {
    auto body = json::Parse(r.body);
    if (!body.ok()) return serviceError(400, "-1", "bad request");
    std::string appleID = body->find("accountName") ? body->find("accountName")->stringOr("") : "";
    auto A = base::Base64Decode(body->find("a") ? body->find("a")->stringOr("") : "");
    if (!A.ok()) return serviceError(400, "-1", "bad a");
    std::lock_guard lk(impl_->mu);
    FakeAppleAccount acc;
    // An unknown Apple ID still gets an ordinary challenge; the refusal comes at the complete
    // step, where the account lookup fails.
    if (auto it = impl_->accounts.find(appleID); it != impl_->accounts.end()) acc = it->second;
    else acc = FakeAppleAccount{appleID, randomHex(16)};  // unknown: a verifier nobody knows
    Ctx c;
    // The multiplier k is the hash of N and g, both padded to 256 bytes; a client must pad the
    // same way to reach the same secret.
    Num x(verifierX(acc)), g, v, k(sha(pad(groupN().bytes()) + pad(std::string("\x02", 1)))), bN, gb, kv, B;
    BN_set_word(g.p, 2);
    BN_mod_exp(v.p, g.p, x.p, groupN().p, c.c);
    BN_rand(bN.p, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(gb.p, g.p, bN.p, groupN().p, c.c);
    BN_mod_mul(kv.p, k.p, v.p, groupN().p, c.c);
    // B = k*v + g^b mod N, the server's public value in SRP-6a.
    BN_mod_add(B.p, kv.p, gb.p, groupN().p, c.c);
    std::string bBytes = B.bytes();
    // N, 2N and 0 are all zero modulo N, which an SRP client must refuse; 2N catches a client that
    // only compares against N itself. Only the bytes sent change, as the stored challenge keeps
    // the real B.
    switch (ServerB.load()) {
      case BadB::EqualsN: bBytes = groupN().bytes(); break;
      case BadB::TwiceN: {
        Num two;
        BN_lshift1(two.p, groupN().p);
        bBytes = two.bytes();
        break;
      }
      // Written out as one byte because Num::bytes() would give an empty string for zero.
      case BadB::Zero: bBytes = std::string(1, '\0'); break;
      case BadB::None: break;
    }
    std::string token = randomHex(12);
    impl_->challenges[token] = Impl::Challenge{appleID, *A, bN.bytes(), B.bytes()};
    json::Value out;
    out["iteration"] = acc.Iterations;
    out["salt"] = base::Base64Encode(acc.Salt);
    // The override changes only the label in the reply; verifierX still follows the account's own
    // Protocol.
    out["protocol"] = ProtocolSpelling.empty() ? acc.Protocol : ProtocolSpelling;
    out["b"] = base::Base64Encode(bBytes);
    out["c"] = token;
    FakeReply rep = FakeReply::JSON(200, json::Write(out).value_or("{}"));
    rep.headers.push_back({"Set-Cookie", "aasp=" + randomHex(8) + "; Path=/; Secure"});
    return rep;
  });

  http_.On("POST", "/appleauth/auth/signin/complete", [this](const RecordedRequest& r) {
    auto body = json::Parse(r.body);
    if (!body.ok()) return serviceError(400, "-1", "bad request");
    auto field = [&](const char* k) { return body->find(k) ? body->find(k)->stringOr("") : std::string(); };
    std::lock_guard lk(impl_->mu);
    auto ch = impl_->challenges.find(field("c"));
    if (ch == impl_->challenges.end() || ch->second.appleID != field("accountName"))
      return serviceError(400, "-2", "unknown challenge");
    // Copied because erase invalidates ch. Erasing before the proof check makes a challenge good
    // for one attempt, so a wrong password needs a new init; a mismatched account name returns
    // earlier and leaves it in place.
    Impl::Challenge chal = ch->second;
    impl_->challenges.erase(ch);
    auto acc = impl_->accounts.find(chal.appleID);
    bool proofOK = false;
    if (acc != impl_->accounts.end()) {
      Ctx c;
      // The server reaches the shared secret as S = (A * v^u)^b mod N, where u hashes the padded A
      // and B. The client gets the same S from the password without sending it.
      Num x(verifierX(acc->second)), g, v, A(chal.A), b(chal.b), u(sha(pad(chal.A) + pad(chal.B))), vu, base, S;
      BN_set_word(g.p, 2);
      BN_mod_exp(v.p, g.p, x.p, groupN().p, c.c);
      BN_mod_exp(vu.p, v.p, u.p, groupN().p, c.c);
      BN_mod_mul(base.p, A.p, vu.p, groupN().p, c.c);
      BN_mod_exp(S.p, base.p, b.p, groupN().p, c.c);
      // S is padded to 256 bytes before hashing; otherwise a secret that happens to start with a
      // zero byte would give a different key.
      std::string K = sha(S.bytes(256));
      std::string hN = sha(pad(groupN().bytes())), hg = sha(pad(std::string("\x02", 1))), X(32, '\0');
      for (size_t i = 0; i < 32; ++i) X[i] = static_cast<char>(hN[i] ^ hg[i]);
      // The Apple ID enters the proof here in hashed form, although x leaves it out. The salt goes
      // in raw, while A and B are padded.
      std::string M1 = sha(X + sha(chal.appleID) + acc->second.Salt + pad(chal.A) + pad(chal.B) + K);
      std::string M2 = sha(pad(chal.A) + M1 + K);
      auto m1 = base::Base64Decode(field("m1"));
      auto m2 = base::Base64Decode(field("m2"));
      // The client sends both proofs and both must match. The ok() tests come first so that a
      // failed decode is not dereferenced.
      proofOK = m1.ok() && m2.ok() && *m1 == M1 && *m2 == M2;
    }
    if (!proofOK) {
      ++proofFailures_;
      return serviceError(401, "-20101", "Your Apple ID or password was incorrect.");
    }
    std::string sessionID = randomHex(16), scnt = randomHex(10);
    impl_->conversations[sessionID] = Impl::Conversation{chal.appleID, scnt, false};
    // The 409 reply carries the session id and scnt but no myacinfo, so the client is not signed
    // in until the trust step.
    if (acc->second.TwoFactor) {
      FakeReply rep = FakeReply::JSON(409, R"({"authType":"hsa2"})");
      rep.headers = {{"scnt", scnt}, {"X-Apple-ID-Session-Id", sessionID},
                     {"Set-Cookie", "aasp=" + randomHex(8) + "; Path=/"}};
      return rep;
    }
    std::string info = randomHex(20);
    impl_->signedIn[info] = chal.appleID;
    FakeReply rep = FakeReply::JSON(200, R"({"authType":"non-sa"})");
    // Set-Cookie appears twice on purpose: one grants the session, the other expires the aasp
    // cookie handed out by init.
    rep.headers = {{"scnt", scnt},
                   {"X-Apple-ID-Session-Id", sessionID},
                   {"Set-Cookie", "myacinfo=" + info + "; Path=/; Secure; HttpOnly"},
                   {"Set-Cookie", "aasp=; Max-Age=0"}};
    return rep;
  });

  // Call with mu held, and use the returned pointer only while it stays held. The session id and
  // the current scnt must both match. Handlers capture this lambda by value because it is local to
  // the constructor.
  auto conversationOf = [this](const RecordedRequest& r) -> Impl::Conversation* {
    auto it = impl_->conversations.find(r.Header("X-Apple-ID-Session-Id"));
    if (it == impl_->conversations.end() || it->second.scnt != r.Header("scnt")) return nullptr;
    return &it->second;
  };

  http_.On("PUT", "/appleauth/auth/verify/trusteddevice/securitycode", [this, conversationOf](const RecordedRequest& r) {
    std::lock_guard lk(impl_->mu);
    if (!conversationOf(r)) return serviceError(401, "-21669", "session unknown");
    ++triggers_;
    return FakeReply::JSON(202, R"({"trustedDeviceCount":1})");
  });

  http_.On("POST", "/appleauth/auth/verify/trusteddevice/securitycode", [this, conversationOf](const RecordedRequest& r) {
    // Counted before any check, so submissions with an unknown session or a wrong code count too,
    // whereas triggers_ counts accepted requests only.
    ++submits_;
    std::lock_guard lk(impl_->mu);
    Impl::Conversation* conv = conversationOf(r);
    if (!conv) return serviceError(401, "-21669", "session unknown");
    auto body = json::Parse(r.body);
    // Stays empty when the body does not parse or has no code, and is then compared like any other
    // submission.
    std::string code;
    if (body.ok())
      if (const json::Value* sc = body->find("securityCode"))
        code = sc->find("code") ? sc->find("code")->stringOr("") : "";
    if (code != impl_->accounts[conv->appleID].Code)
      return serviceError(401, "-21669", "Incorrect verification code.");
    conv->codeAccepted = true;
    // From here the old scnt no longer matches in conversationOf, so the client must take the new
    // one from this reply to request trust.
    conv->scnt = randomHex(10);  // the service rotates scnt on acceptance
    FakeReply rep = FakeReply::Status(204);
    rep.headers = {{"scnt", conv->scnt}, {"Set-Cookie", "acn01=" + randomHex(6) + "; Path=/"}};
    return rep;
  });

  http_.On("GET", "/appleauth/auth/2sv/trust", [this, conversationOf](const RecordedRequest& r) {
    std::lock_guard lk(impl_->mu);
    Impl::Conversation* conv = conversationOf(r);
    if (!conv || !conv->codeAccepted) return serviceError(401, "-21669", "not verified");
    std::string info = randomHex(20);
    impl_->signedIn[info] = conv->appleID;
    FakeReply rep = FakeReply::Status(204);
    rep.headers = {{"Set-Cookie", "myacinfo=" + info + "; Path=/; Secure"},
                   {"Set-Cookie", "DES6a1f2b3c4d=" + randomHex(24) + "; Max-Age=2592000; Path=/"}};
    return rep;
  });

  http_.On("GET", "/olympus/v1/session", [this](const RecordedRequest& r) {
    std::lock_guard lk(impl_->mu);
    // Stored before the fault switch and the session check, so tests can inspect the cookie of a
    // refused request as well.
    impl_->lastOlympusCookie = r.Header("Cookie");
    if (OlympusFails.load()) return FakeReply::JSON(500, "oops");
    auto cookies = parseCookieHeader(r.Header("Cookie"));
    // A missing cookie looks up "", which cannot match because the keys are 40-character random
    // strings.
    auto it = impl_->signedIn.find(cookies["myacinfo"]);
    if (it == impl_->signedIn.end()) return FakeReply::JSON(401, "{}");
    const FakeAppleAccount& acc = impl_->accounts[it->second];
    std::string out = "{\"user\":{\"emailAddress\":\"" + acc.Email + "\"}";
    // The first provider is written twice, as the current one and as the first array element; the
    // last one closes the array. With a single provider both happen in one pass, and with none
    // both keys are left out. The id is inserted unquoted, so it must be numeric text such as 42.
    for (size_t i = 0; i < acc.Providers.size(); ++i) {
      std::string p = "{\"providerId\":" + acc.Providers[i].first + ",\"name\":\"" + acc.Providers[i].second + "\"}";
      if (i == 0) out += ",\"provider\":" + p + ",\"availableProviders\":[";
      out += p + (i + 1 < acc.Providers.size() ? "," : "]");
    }
    out += "}";
    return FakeReply::JSON(200, out);
  });
}

FakeIDMSA::~FakeIDMSA() = default;

void FakeIDMSA::AddAccount(FakeAppleAccount a) {
  std::lock_guard lk(impl_->mu);
  // An account with the same Apple ID is replaced. The key is copied into the map before the move
  // assignment empties a.
  impl_->accounts[a.AppleID] = std::move(a);
}

std::string FakeIDMSA::LastOlympusCookie() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastOlympusCookie;
}

}  // namespace vellumar::fakes
