// A throw-away certificate authority for tests: leaves for loopback names, PEM out, and one
// that the process trusts (through SSL_CERT_FILE) while it lives.
#pragma once

#include <gnutls/x509.h>

#include <string>
#include <vector>

#include "platform/relay/qad.h"

namespace platform::relay::testing {

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const { return pem_; }
  // A server certificate for the DNS names and IP addresses given, with the chain (leaf, then
  // this authority) and the leaf's key.
  CertifiedKeyPem issue(const std::vector<std::string>& dns_names,
                        const std::vector<std::string>& ip_addresses) const;

 private:
  gnutls_x509_privkey_t key_ = nullptr;
  gnutls_x509_crt_t crt_ = nullptr;
  std::string pem_;
};

// The only authority the process trusts while this lives: SSL_CERT_FILE names a file that
// holds its certificate.
class TrustedCa : public TestCa {
 public:
  explicit TrustedCa(const std::string& name);
  ~TrustedCa();

 private:
  std::string path_;
};

// A leaf for "localhost", 127.0.0.1 and ::1.
CertifiedKeyPem localhost_certificate(const TestCa& ca);

}  // namespace platform::relay::testing
