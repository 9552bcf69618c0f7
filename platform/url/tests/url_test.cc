/*
 * Checks the URL parser from the outside: what text a URL is stored as, which parts it reports,
 * which inputs it refuses and how references resolve against a base. Two tests run tables of
 * inputs through Url::parse, one comparing the resulting text and the other the exact error. The
 * others call the accessors and join on a few literal URLs. The tests share no state, so they can
 * run in any order.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(UrlNormalise, CanonicalText) {
  struct Case {
    std::string input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"https://R.Example", "https://r.example/"},
      {"HTTPS://r.example/", "https://r.example/"},
      {"https://r.example:443", "https://r.example/"},
      {"https://r.example:0443/x", "https://r.example/x"},
      {"https://r.example:8443", "https://r.example:8443/"},
      {"http://r.example:80/", "http://r.example/"},
      {"http://r.example:443/", "http://r.example:443/"},
      {"https://r.example:", "https://r.example/"},
      {"https://r.example/a/./b/../c", "https://r.example/a/c"},
      {"https://r.example/a/b/..", "https://r.example/a/"},
      {"https://r.example/a/.", "https://r.example/a/"},
      {"https://r.example/..", "https://r.example/"},
      {"https://r.example/a/%2E%2e/b", "https://r.example/b"},
      {"https://r.example/A/B", "https://r.example/A/B"},
      {"https://%52.example/", "https://r.example/"},
      {"https://@r.example/", "https://r.example/"},
      {"https://1.2.3.4/", "https://1.2.3.4/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://010.0.0.1/", "https://8.0.0.1/"},
      {"https://[::1]:443/", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"https://r.example/?", "https://r.example/?"},
      {"https://r.example/#", "https://r.example/#"},
  };
  for (const auto& c : cases) {
    // Every case shares the same assertion lines, so the trace is what names the failing input.
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << message(url.error());
    EXPECT_EQ(url->text(), c.text);
    // The canonical text is a fixed point: parsing it again gives the same text.
    auto again = Url::parse(url->text());
    ASSERT_TRUE(again.has_value()) << message(again.error());
    EXPECT_EQ(again->text(), c.text);
  }
}

TEST(UrlNormalise, DetectsPortCredentialsQueryFragment) {
  // An explicit port 0 must stay distinct from no port, so it cannot serve as the "absent" value.
  auto zero = Url::parse("https://r.example:0/");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->port(), 0);
  EXPECT_EQ(Url::parse("https://r.example/")->port(), std::nullopt);
  EXPECT_EQ(Url::parse("https://r.example/")->port_or_known_default(), 443);

  EXPECT_TRUE(Url::parse("https://user@r.example/")->has_credentials());
  EXPECT_TRUE(Url::parse("https://:pw@r.example/")->has_credentials());
  // A user name or a password alone counts as credentials, but a bare ":" with both empty does
  // not.
  EXPECT_FALSE(Url::parse("https://:@r.example/")->has_credentials());

  // A delimiter with nothing after it gives a present but empty part, whereas a missing delimiter
  // gives no value.
  auto lone = Url::parse("https://r.example/?#");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->query(), "");
  EXPECT_EQ(lone->fragment(), "");
  EXPECT_FALSE(Url::parse("https://r.example/")->query().has_value());
  EXPECT_EQ(Url::parse("https://r.example/p?a=1#f")->query(), "a=1");

  EXPECT_EQ(Url::parse("https://r.example/")->host_kind(), HostKind::Domain);
  EXPECT_EQ(Url::parse("https://10.0.0.1/")->host_kind(), HostKind::Ipv4);
  EXPECT_EQ(Url::parse("https://[::1]/")->host_kind(), HostKind::Ipv6);
}

TEST(UrlNormalise, Refusals) {
  struct Case {
    std::string input;
    UrlError error;
  };
  // Boundary cases sit just past the limit: 65536 is one above the largest 16-bit port, and 256
  // one above the largest IPv4 byte. A numeric last label, as in r.1, commits the host to IPv4
  // parsing, so it fails there instead of passing as a domain. Percent escapes in a host are
  // judged by what they decode to.
  const std::vector<Case> cases = {
      {"", UrlError::RelativeUrlWithoutBase},
      {"/pkarr", UrlError::RelativeUrlWithoutBase},
      {"r.example", UrlError::RelativeUrlWithoutBase},
      {"https://", UrlError::EmptyHost},
      {"https://:443/", UrlError::EmptyHost},
      {"https:r.example", UrlError::EmptyHost},
      {"https://r.example:65536/", UrlError::InvalidPort},
      // A port that is not a number must not run into the path and change the host's text.
      {"https://r.example:x", UrlError::InvalidPort},
      {"https://r.example:80abc", UrlError::InvalidPort},
      {"https://r.example:ps://other/", UrlError::InvalidPort},
      {"https://1.2.3.256/", UrlError::InvalidIpv4Address},
      {"https://r.1/", UrlError::InvalidIpv4Address},
      {"https://r%C3%A9.example/", UrlError::InternationalDomain},
      {"https://r%20x.example/", UrlError::InvalidDomainCharacter},
      {"https://%22/", UrlError::InvalidDomainCharacter},
      {"https://r%7Bx%7D.example/", UrlError::InvalidDomainCharacter},
      {"https://r.example/a b", UrlError::InvalidSyntax},
      {"https://r.example\\x", UrlError::InvalidSyntax},
      {"https://[v1.x]/", UrlError::InvalidIpv6Address},
      {"https://0%2E0.0%2E0https/", UrlError::InvalidSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    // The streamed text is evaluated only when the assertion fails, which is when url holds a
    // value to read.
    ASSERT_FALSE(url.has_value()) << url->text();
    EXPECT_EQ(url.error(), c.error);
  }
}

TEST(UrlJoin, ResolvesReferencesAgainstBase) {
  auto base = Url::parse("https://Community.Example:8443");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->join("/pkarr")->text(), "https://community.example:8443/pkarr");
  EXPECT_EQ(base->join("/")->text(), "https://community.example:8443/");
  EXPECT_EQ(base->join("/a/../b")->text(), "https://community.example:8443/b");
  // An absolute reference replaces the base entirely, so port 8443 is not carried over.
  EXPECT_EQ(base->join("https://other.example")->text(), "https://other.example/");
  EXPECT_FALSE(base->join("/a b").has_value());
}

}  // namespace
}  // namespace platform::url
