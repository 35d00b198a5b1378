// A fake Apple ID sign-in service with the App Store Connect user and
// provider service beside it, on 127.0.0.1. Its SRP-6a side is written here
// on its own (verifier from the account's password, salt and iteration
// count; it checks the client's M1 and M2), so a client that computes its
// proofs wrongly cannot sign in. Accounts may demand a two-factor code; the
// conversation state (challenge, pending code, trust) lives here, keyed by
// the session id it hands out. Faults are scripted with the knobs below or
// by adding routes to http() (later routes win).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_asc.h"

namespace vellumar::fakes {

struct FakeAppleAccount {
  std::string AppleID;
  std::string Password;
  std::string Protocol = "s2k";  // or "s2k_fo"
  int Iterations = 1000;
  std::string Salt = "fake-salt-16byte";
  bool TwoFactor = false;
  std::string Code = "123456";
  std::string Email;
  // (providerId as JSON text, name): "42" is a number, "\"77\"" a text.
  std::vector<std::pair<std::string, std::string>> Providers;
};

class FakeIDMSA {
 public:
  FakeIDMSA();
  ~FakeIDMSA();
  FakeIDMSA(const FakeIDMSA&) = delete;
  FakeIDMSA& operator=(const FakeIDMSA&) = delete;

  void AddAccount(FakeAppleAccount a);

  std::string BaseURL() const { return http_.BaseURL(); }          // sign-in service
  std::string OlympusURL() const { return http_.BaseURL() + "/olympus/v1"; }
  FakeASC& http() { return http_; }

  // --- scripted faults ---
  enum class BadB { None, EqualsN, TwiceN, Zero };
  std::atomic<BadB> ServerB{BadB::None};
  std::atomic<bool> OlympusFails{false};
  // Protocol named in the init reply in place of the account's (the
  // verifier still follows the account's), e.g. " S2K_FO ".
  std::string ProtocolSpelling;

  // --- what happened ---
  int Triggers() const { return triggers_.load(); }
  int SubmittedCodes() const { return submits_.load(); }
  // The password-bearing proof checks that failed.
  int ProofFailures() const { return proofFailures_.load(); }
  // Cookie header of the last olympus request.
  std::string LastOlympusCookie() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  FakeASC http_;
  std::atomic<int> triggers_{0}, submits_{0}, proofFailures_{0};
};

}  // namespace vellumar::fakes
