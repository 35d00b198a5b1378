// A throw-away certificate authority for fakes that issue certificates:
// it signs posted CSRs (PEM) the way Apple's signing services do, and can
// issue a certificate for a key nobody asked for (a pairing fault).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vellumar::fakes {

class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // DER of a certificate for the CSR's key and subject; "" for a bad CSR.
  std::string SignCSR(std::string_view csrPEM, long serial) const;
  // DER of a certificate for a new key that no CSR holds.
  std::string IssueForStrangerKey(long serial) const;
  const std::string& CertPEM() const { return certPEM_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPEM_;
};

}  // namespace vellumar::fakes
