// The local certificate authority of the LAN install server: a private root,
// made once and kept in the data folder, that the user trusts on each
// device, and a server certificate signed by it naming this computer's
// addresses. Only the install server's Start uses it (under its own lock);
// nothing else reads or writes the four files.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "crypto/crypto.h"

namespace vellumar::install {

inline constexpr const char* kCACertFile = "lan-ca.pem";
inline constexpr const char* kCAKeyFile = "lan-ca-key.pem";
inline constexpr const char* kLeafCertFile = "lan-leaf.pem";
inline constexpr const char* kLeafKeyFile = "lan-leaf-key.pem";

struct LocalCA {
  std::string dir;
  crypto::Certificate cert;
  crypto::Key key;
};

// The server certificate chain (leaf, then root) and its key, both PEM.
struct TLSKeyPair {
  std::string chainPEM;
  std::string keyPEM;
};

// Loads lan-ca.pem and lan-ca-key.pem from dir, or makes a new root and
// writes both (the folder is made 0700 when missing).
base::Result<LocalCA> LoadOrCreateCA(const std::string& dir);
// The stored server certificate while it has more than 7 days left, verifies
// against the root and names exactly the current addresses; else a new one
// (written to lan-leaf*.pem; a failed write is ignored).
base::Result<TLSKeyPair> LeafCertificate(const LocalCA& ca);

// PKCS#1, else PKCS#8 (which must hold an RSA key) DER.
base::Result<crypto::Key> ParseRSAPrivateKey(std::string_view der);

// 127.0.0.1 and ::1, then every address of every interface that is up, in
// the system's order. Each entry is 4 or 16 raw bytes.
std::vector<std::string> LocalIPAddresses();
// Same addresses at the same positions (an IPv4 address equals its
// IPv4-mapped form).
bool SameIPs(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace vellumar::install
