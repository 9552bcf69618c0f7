/*
 * Pins the rules for single service URLs, for the merged relay and pkarr lists, and for the
 * bootstrap origin, together with the exact refusal texts. The list tests build on the single-URL
 * rules: entries are expected to come out in canonical form, and a bad one to surface the same
 * reason text. In the two URL tables one string column holds either the canonical result or the
 * refusal. Relative inputs are resolved against one shared base origin.
 */
#include "vorn/core/services.h"

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

using platform::url::Url;

// The base that relative inputs resolve against. The function-local static is built once and
// outlives the tests, so its address can be passed to the validators. The parse result is
// dereferenced unchecked, so the literal must stay a valid URL.
const Url& origin() {
  static const Url url = *Url::parse("https://community.example");
  return url;
}

// Takes the expected full text from BootstrapError itself, so callers only check that the reason
// is wrapped the same way. The literal prefix is pinned in the HttpsOrigin test.
std::string prefixed(std::string_view message) {
  return BootstrapError{std::string(message)}.message();
}

TEST(ServiceUrl, AcceptedAndRefusedForms) {
  struct Case {
    std::string text;
    // True demands a bare origin: the same URL ending in /pkarr passes with false and is refused
    // with true.
    bool relay;
    // False passes a null base, which turns /pkarr from a resolvable path into a refusal.
    bool with_base;
    std::string result;  // canonical text, or the refusal message
  };
  const std::string bad = "invalid service URL";
  const std::string not_https = "service URL must be HTTPS without credentials, query or fragment";
  const std::vector<Case> cases = {
      {"https://R.Example", true, false, "https://r.example/"},
      {"https://r.example:443/", true, false, "https://r.example/"},
      {"https://r.example:7843", true, false, "https://r.example:7843/"},
      {"https://r.example/pkarr", false, false, "https://r.example/pkarr"},
      {"https://r.example/pkarr", true, false, "relay URL must be an origin"},
      {"/pkarr", false, true, "https://community.example/pkarr"},
      {"/pkarr", false, false, bad},
      {"/", true, true, "https://community.example/"},
      {"", true, true, bad},
      {"//r.example/", true, true, bad},
      {"https://r.example/\\", false, false, bad},
      {"https:\\\\r.example", false, false, bad},
      {"https://r.example/" + std::string(2049 - 18, 'a'), false, false, bad},
      {"http://r.example/", true, false, not_https},
      {"https://user@r.example/", true, false, not_https},
      {"https://:secret@r.example/", true, false, not_https},
      {"https://r.example/?q", true, false, not_https},
      {"https://r.example/?", true, false, not_https},
      {"https://r.example/#f", true, false, not_https},
      {"https://r.example:0/", true, false, not_https},
      {"https://p.example:x", false, false, bad},
      {"https://p.example:8443x/pkarr", false, false, bad},
      {"mailto:ops@r.example", false, false, not_https},
      {"r.example", false, true, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = validate_service_url(c.text, c.with_base ? &origin() : nullptr, c.relay);
    // A wrong outcome shows up as a text mismatch, so success needs no separate check.
    EXPECT_EQ(url ? url->text() : url.error().reason, c.result);
  }
  // 2048 bytes are still allowed.
  const std::string longest = "https://r.example/" + std::string(2048 - 18, 'a');
  EXPECT_TRUE(validate_service_url(longest, nullptr, false).has_value());
}

TEST(NetworkServices, MergesSortsAndRefuses) {
  // The two default flags differ, so swapping them on the way through would fail the checks below.
  auto validate = [](std::vector<Relay> relays, std::vector<PkarrServer> pkarr = {}) {
    return validate_network_services(relays, true, pkarr, false, &origin());
  };

  // Four relays become three: R.Example and r.example/ share one canonical URL and both leave the
  // port unset, so they merge. Output order follows the canonical URL, not the input. For pkarr,
  // /pkarr first becomes a community.example URL and therefore sorts ahead of p.example.
  auto ok = validate({{"https://z.example", 3478},
                      {"https://R.Example", std::nullopt},
                      {"https://r.example/", std::nullopt},
                      {"https://a.example:443", 1}},
                     {{"https://p.example/b"}, {"/pkarr"}, {"https://P.example/b"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->relays, (std::vector<Relay>{{"https://a.example/", 1},
                                            {"https://r.example/", std::nullopt},
                                            {"https://z.example/", 3478}}));
  EXPECT_EQ(ok->pkarr, (std::vector<PkarrServer>{{"https://community.example/pkarr"},
                                                 {"https://p.example/b"}}));
  EXPECT_TRUE(ok->include_default_relays);
  EXPECT_FALSE(ok->include_default_pkarr);

  struct Case {
    const char* label;
    std::vector<Relay> relays;
    std::vector<PkarrServer> pkarr;
    std::string error;
  };
  // Several rows break two rules at once to fix which check wins: the count comes before the
  // entries, and a zero port before an unparsable URL. Equal canonical URLs merge only if their
  // ports agree; 1 against 2, or 1 against unset, is a conflict.
  const std::vector<Case> cases = {
      {"33 identical relays",
       std::vector<Relay>(33, Relay{"https://r.example/", {}}),
       {},
       "too many services"},
      {"33 pkarr servers",
       {},
       std::vector<PkarrServer>(33, PkarrServer{"/pkarr"}),
       "too many services"},
      {"count before entries", std::vector<Relay>(33, Relay{"bad", 0}), {}, "too many services"},
      {"port zero before url", {{"not a url", 0}}, {}, "QAD port must be nonzero"},
      {"ports differ",
       {{"https://R.Example", 1}, {"https://r.example/", 2}},
       {},
       "conflicting relay configuration"},
      {"one port unset",
       {{"https://r.example", 1}, {"https://r.example/", std::nullopt}},
       {},
       "conflicting relay configuration"},
      {"relay with path", {{"https://r.example/relay", {}}}, {}, "relay URL must be an origin"},
      {"pkarr failure",
       {},
       {{"https://p.example/"}, {"http://p.example/"}},
       "service URL must be HTTPS without credentials, query or fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = validate(c.relays, c.pkarr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason, c.error);
    EXPECT_EQ(result.error().message(), prefixed(c.error));
  }
  // The limit counts entries before merging: 32 copies pass, while 33 copies are refused although
  // they would collapse into one relay.
  EXPECT_TRUE(validate(std::vector<Relay>(32, Relay{"https://r.example/", {}})).has_value());
}

TEST(HttpsOrigin, Rule) {
  struct Case {
    std::string text;
    std::string result;
  };
  // An unparsable text has its own refusal here, a path is refused as a bootstrap target, and a
  // wrong scheme or a query keeps the service URL text.
  const std::vector<Case> cases = {
      {"https://Community.Example", "https://community.example/"},
      {"https://community.example:443/", "https://community.example/"},
      {"https://community.example:8443", "https://community.example:8443/"},
      {"https://community.example/app", "bootstrap target must be an HTTPS origin"},
      {"https://community.example:x", "invalid HTTPS origin"},
      {"community.example", "invalid HTTPS origin"},
      {"", "invalid HTTPS origin"},
      {"http://community.example",
       "service URL must be HTTPS without credentials, query or fragment"},
      {"https://community.example/?x",
       "service URL must be HTTPS without credentials, query or fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_https_origin(c.text);
    EXPECT_EQ(url ? url->text() : url.error().reason, c.result);
  }
  EXPECT_EQ(parse_https_origin("x").error().message(), "invalid bootstrap: invalid HTTPS origin");
  EXPECT_EQ(BootstrapError{"m"}.debug(), "BootstrapError(\"m\")");
  EXPECT_EQ(fmt::format("{}", BootstrapError{"m"}), "invalid bootstrap: m");
}

}  // namespace
}  // namespace vorn::core
