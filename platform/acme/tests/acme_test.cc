// The client without a server: encodings, the challenge certificate, signatures,
// certificate loading and the cache files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cache.h"
#include "challenge.h"
#include "jws.h"
#include "pki.h"
#include "platform/acme/testing/pebble.h"
#include "platform/crypto/hex.h"
#include "platform/testing/temp_dir.h"
#include "session.h"

namespace platform::acme {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A fixed account key; its thumbprint and the digest below were computed with the openssl
// command line (the JWK by hand from the public point, then `openssl dgst -sha256`).
constexpr char fixed_account_key[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgP7tOKBgoZQML6Clr
0m5kTjmSl3TthStI8aeJenLDs96hRANCAAQxHMTqNF+8K1OM++YN+nre78b7wlGB
uuA6c24F0MfB9uZgrkTujpS/hlVPtm623jOBEaMhSshCY+uuHd+kst8Y
-----END PRIVATE KEY-----
)";
constexpr char fixed_thumbprint[] = "VDEu9q56Ezgvk48MDV7xeG2Jjm8KIsCQCKo8w-OES8Y";
constexpr char fixed_token[] = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA";
constexpr char fixed_digest_hex[] =
    "f8a899e2f3b123163957f79b0445ef5427f56a98d8ff3425adbb6e72e14f9062";

std::string hex(const std::string& bytes) {
  return crypto::to_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string base64url_decode(const std::string& text) {
  std::string padded = text;
  for (char& c : padded) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (padded.size() % 4 != 0) padded += '=';
  std::string out(padded.size(), '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(padded.data()),
                             static_cast<int>(padded.size()));
  out.resize(static_cast<std::size_t>(size) - (padded.size() - text.size()));
  return out;
}

TEST(AcmeEncoding, base64url_without_padding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
      {"\xff\xef", "_-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jws::base64url(c.bytes), c.text);
  }
}

TEST(AcmeChallenge, extension_holds_digest_of_key_authorization_of_fixed_vector) {
  auto key = pki::read_private_key(fixed_account_key);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(jws::thumbprint(key->get()), fixed_thumbprint);
  std::string authorization = jws::key_authorization(fixed_token, key->get());
  EXPECT_EQ(authorization, std::string(fixed_token) + "." + fixed_thumbprint);

  auto certificate = challenge_certificate("acme.vorn.test", authorization);
  ASSERT_TRUE(certificate) << certificate.error();
  X509* leaf = (*certificate)->leaf();
  ASN1_OBJECT* oid = OBJ_txt2obj(acme_identifier_oid, 1);
  int at = X509_get_ext_by_OBJ(leaf, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* extension = X509_get_ext(leaf, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1);
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
  std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                    static_cast<std::size_t>(ASN1_STRING_length(value)));
  EXPECT_EQ(hex(bytes), std::string("0420") + fixed_digest_hex);
  EXPECT_EQ(X509_check_host(leaf, "acme.vorn.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(leaf, "other.vorn.test", 0, 0, nullptr), 0);
}

TEST(AcmeJws, signature_verifies_and_header_names_the_signer) {
  auto key = pki::read_private_key(fixed_account_key);
  ASSERT_TRUE(key);
  nlohmann::ordered_json payload = {{"termsOfServiceAgreed", true}};
  struct Case {
    std::string kid;
    const nlohmann::ordered_json* payload;
  };
  const Case cases[] = {{"", &payload}, {"https://ca.test/acct/1", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kid);
    auto signed_body =
        jws::sign(jws::Signer{key->get(), c.kid}, "nonce-1", "https://ca.test/x", c.payload);
    ASSERT_TRUE(signed_body) << signed_body.error();
    auto body = nlohmann::json::parse(*signed_body);
    auto header = nlohmann::json::parse(base64url_decode(body["protected"]));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/x");
    if (c.kid.empty()) {
      EXPECT_EQ(header["jwk"]["x"], "MRzE6jRfvCtTjPvmDfp63u_G-8JRgbrgOnNuBdDHwfY");
      EXPECT_FALSE(header.contains("kid"));
      EXPECT_EQ(base64url_decode(body["payload"]), R"({"termsOfServiceAgreed":true})");
    } else {
      EXPECT_EQ(header["kid"], c.kid);
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(body["payload"], "");
    }

    // r || s back to DER, checked by OpenSSL against the public key.
    std::string raw = base64url_decode(body["signature"]);
    ASSERT_EQ(raw.size(), 64u);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int der_size = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::string signing_input =
        body["protected"].get<std::string>() + "." + body["payload"].get<std::string>();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key->get());
    EXPECT_EQ(EVP_DigestVerify(context, der, static_cast<std::size_t>(der_size),
                               reinterpret_cast<const unsigned char*>(signing_input.data()),
                               signing_input.size()),
              1);
    EVP_MD_CTX_free(context);
    OPENSSL_free(der);
  }
}

TEST(AcmeSession, retry_after_in_seconds_or_as_a_date) {
  auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20
  struct Case {
    std::string value;
    std::optional<std::chrono::seconds> wait;
  };
  const Case cases[] = {
      {"0", 0s},
      {"7", 7s},
      {"Tue, 14 Nov 2023 22:13:30 GMT", 10s},
      {"Tue, 14 Nov 2023 22:00:00 GMT", 0s},  // already past
      {"", std::nullopt},
      {"-3", std::nullopt},
      {"soon", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:30 GMT trailing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value, now), c.wait);
  }
}

TEST(AcmeClient, renewal_is_due_when_a_third_of_the_lifetime_remains) {
  auto start = std::chrono::system_clock::from_time_t(1'700'000'000);
  EXPECT_EQ(renewal_time(start, start + 90 * 24h), start + 60 * 24h);
  EXPECT_EQ(renewal_time(start, start), start);
}

TEST(AcmeClient, create_refuses_settings_it_cannot_serve) {
  struct Case {
    std::string directory;
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1/dir", "acme.vorn.test", "https URL"},
      {"not a url", "acme.vorn.test", "https URL"},
      {"https://127.0.0.1/dir", "", "DNS host name"},
      {"https://127.0.0.1/dir", "192.0.2.1", "DNS host name"},
      {"https://127.0.0.1/dir", "a/b", "DNS host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory + " " + c.host);
    AcmeConfig config;
    config.directory_url = c.directory;
    config.host = c.host;
    config.cache_dir = "/nonexistent";
    auto client = AcmeClient::create(config);
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().message(), HasSubstr(c.expected));
  }
}

struct Pair {
  std::string chain;
  std::string key;
};

Pair self_signed(const std::string& host) {
  auto key = pki::generate_p256();
  auto cert = pki::make_self_signed(key->get(), "DNS:" + host, {}, -1h, 24h);
  return {pki::certificate_pem(cert->get()),
          std::string(pki::private_key_pem(key->get()).expose())};
}

TEST(AcmeCertifiedKey, refuses_what_cannot_be_served) {
  Pair pair = self_signed("acme.vorn.test");
  Pair other = self_signed("acme.vorn.test");
  std::string encrypted;
  {
    auto key = pki::read_private_key(pair.key);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key->get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("secret"));
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    encrypted.assign(data, static_cast<std::size_t>(size));
    BIO_free(bio);
  }
  struct Case {
    const char* name;
    std::string chain;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"mismatched key", pair.chain, other.key, "does not match"},
      {"no certificate", "", pair.key, "no PEM certificate"},
      {"damaged certificate", pair.chain.substr(0, 80), pair.key, "PEM"},
      {"no key", pair.chain, pair.chain, "no PEM private key"},
      {"encrypted key", pair.chain, encrypted, "no PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = CertifiedKey::from_pem(c.chain, c.key);
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), HasSubstr(c.expected));
  }
  auto loaded = CertifiedKey::from_pem(pair.chain, pair.key);
  ASSERT_TRUE(loaded) << loaded.error();
  // What the cache keeps reads back as the same pair.
  auto pem = (*loaded)->to_pem();
  auto again = CertifiedKey::from_pem(pem.expose(), pem.expose());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(X509_cmp((*again)->leaf(), (*loaded)->leaf()), 0);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(AcmeCache, private_modes_and_whole_replacement_whatever_the_umask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    platform::testing::TempDir dir;
    mode_t old = ::umask(mask);
    Cache cache(dir.path() / "deep" / "acme", "https://ca.test/dir", "acme.vorn.test");
    ASSERT_TRUE(cache.prepare());
    ASSERT_TRUE(cache.write_account("first"));
    ASSERT_TRUE(cache.write_account("second"));
    ASSERT_TRUE(cache.write_certificate("chain"));
    ::umask(old);
    EXPECT_EQ(mode_of(dir.path() / "deep" / "acme"), 0700u);
    EXPECT_EQ(mode_of(cache.account_path()), 0600u);
    EXPECT_EQ(mode_of(cache.certificate_path()), 0600u);
    EXPECT_EQ((*cache.read_account())->expose(), "second");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "deep" / "acme")) {
      EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr(".tmp-")));
    }
  }
}

TEST(AcmeCache, keyed_by_directory_and_host) {
  platform::testing::TempDir dir;
  Cache one(dir.path(), "https://ca.test/dir", "a.vorn.test");
  Cache other_host(dir.path(), "https://ca.test/dir", "b.vorn.test");
  Cache other_directory(dir.path(), "https://ca2.test/dir", "a.vorn.test");
  EXPECT_NE(one.account_path(), other_host.account_path());
  EXPECT_NE(one.account_path(), other_directory.account_path());
  EXPECT_NE(one.certificate_path(), other_host.certificate_path());
  ASSERT_TRUE(one.write_account("one"));
  EXPECT_FALSE(*other_host.read_account());
}

}  // namespace
}  // namespace platform::acme
