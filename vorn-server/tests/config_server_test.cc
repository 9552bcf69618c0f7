// The checks of the [server] table: each rule's message, its bounds, and the fixed order in
// which the first failing rule wins.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/settings_fixture.h"
#include "vorn/server/config.h"

namespace vorn::server {
namespace {

using boost::asio::ip::make_address;

// The tests compare these texts for equality with what validate() returns, so rewording a message
// in the validator means changing it here too. One text may stand for several rules: kPorts is
// expected for the listener port, the coordinator's bind port and its public port.
const char* const kListener = "configure exactly one of http_bind or https_bind";
const char* const kPorts = "stable listener and public ports must be nonzero";
const char* const kAddresses =
    "coordinator public_addresses must be 1..=32 distinct addresses, none unspecified, loopback "
    "or multicast";
const char* const kConnections = "HTTP(S) max_connections must be in 1..=65536";
const char* const kOneSource = "configure exactly one of certificates.manual or certificates.acme";
const char* const kAcmeBind = "ACME TLS-ALPN-01 requires https_bind";
const char* const kAcmeDirectory = "ACME directory must be an HTTPS URL without credentials";
const char* const kAcmeContacts = "ACME requires a DNS hostname and mailto: contacts";
const char* const kReload = "certificate reload_seconds must be in 1..=86400";
const char* const kSelfRelay =
    "self relay requires at least two HTTPS connections to reserve HTTP capacity";
const char* const kRelayLimits =
    "invalid relay connection/traffic limits (at least 10 bytes/second; burst must cover one "
    "second)";
// Expected both for a zero QAD port and for a QAD port or bind address that collides with the
// coordinator's.
const char* const kQad = "QAD needs nonzero UDP ports distinct from coordinator UDP";
const char* const kPkarr = "invalid Pkarr capacity, retention, or request limits";
// Shared by four paths: the certificate, its key, the ACME cache and the Pkarr store. The message
// alone does not tell which one was empty, so the case name has to.
const char* const kEmptyPath = "data/certificate path must not be empty";

// The full, valid [server] table as read.
ServerSettings base() {
  // Parsing again on each call gives the caller a record of its own to change. The cases below
  // dereference https_bind, certificates.manual, relay, relay->qad and pkarr without a check, so
  // the fixture must keep setting all of them.
  auto parsed = parse_config(testing::full_server_settings());
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  return *parsed->server;
}

// The address is a bare literal, so IPv6 is written without brackets, as in "::1". The port goes
// in separately.
SocketAddress address(const char* ip, std::uint16_t port) { return {make_address(ip), port}; }

// Filled by position: cache, contact, directory. It passes the ACME rules as it stands, so a case
// that changes one field is refused for that field alone.
Acme valid_acme() {
  return {"acme", {"mailto:admin@example.org"}, "https://acme.example.net/directory"};
}

// One edit to a valid table and the whole message it must lead to.
struct Case {
  std::string name;
  std::function<void(ServerSettings&)> change;
  std::string message;  // empty: accepted
};

// Applies each change to a new base() and validates the result, so cases cannot affect one another
// and their order has no meaning.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Failures in this loop share the same source lines; the trace adds the case name that tells
    // them apart.
    SCOPED_TRACE(c.name);
    ServerSettings settings = base();
    c.change(settings);
    auto valid = settings.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
    } else {
      // Reading error() needs a refused result, so a table accepted by mistake ends run() here and
      // the later cases are not tried. A wrong message, on the next line, is only recorded and the
      // loop goes on.
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().message(), c.message);
    }
  }
}

// The baseline for the other cases: if the untouched table were refused, a refusal after a change
// would prove nothing about that change.
TEST(ServerSettingsValidate, AcceptsTheFullTable) { EXPECT_TRUE(base().validate().has_value()); }

TEST(ServerSettingsValidate, OriginListenerPortsAndAddresses) {
  run({
      {"origin with a path, before everything",
       [](ServerSettings& s) {
         // Three faults at once: a path in the origin, a second listener beside the fixture's
         // https_bind, and a zero connection limit. Getting the origin's message shows that its
         // rule runs before the other two.
         s.origin = "https://chat.example.org/app";
         s.http_bind = address("0.0.0.0", 80);
         s.max_connections = 0;
       },
       "invalid bootstrap: bootstrap target must be an HTTPS origin"},
      {"origin without a scheme", [](ServerSettings& s) { s.origin = "chat.example.org"; },
       "invalid bootstrap: invalid HTTPS origin"},
      {"both listeners, with other faults",
       [](ServerSettings& s) {
         // Port 0 would give kPorts and the zero limit kConnections, but the count of listeners is
         // checked before either.
         s.http_bind = address("0.0.0.0", 0);
         s.max_connections = 0;
       },
       kListener},
      {"no listener", [](ServerSettings& s) { s.https_bind.reset(); }, kListener},
      {"listener port 0", [](ServerSettings& s) { s.https_bind->port = 0; }, kPorts},
      {"coordinator bind port 0", [](ServerSettings& s) { s.coordinator.bind.port = 0; }, kPorts},
      {"coordinator public port 0", [](ServerSettings& s) { s.coordinator.public_port = 0; },
       kPorts},
      {"http listener only",
       [](ServerSettings& s) {
         // Moving the listener from HTTPS to HTTP keeps the count at one. The manual certificate
         // stays in place, so this also shows that it is accepted beside a plain HTTP listener.
         s.https_bind.reset();
         s.http_bind = address("0.0.0.0", 80);
       },
       ""},
  });

  const std::vector<std::pair<std::vector<const char*>, bool>> addresses = {
      {{}, false},
      {{"10.0.0.1", "10.0.0.1"}, false},
      {{"127.1.2.3"}, false},
      {{"239.255.255.250"}, false},
      {{"224.0.0.1"}, false},
      {{"0.0.0.0"}, false},
      {{"::"}, false},
      {{"::1"}, false},
      {{"ff02::1"}, false},
      {{"10.0.0.1", "169.254.1.1", "255.255.255.255", "240.0.0.1", "::ffff:127.0.0.1"}, true},
      {{"203.0.113.10", "2001:db8::10", "223.255.255.255", "126.0.0.1"}, true},
  };
  for (const auto& [list, accepted] : addresses) {
    ServerSettings settings = base();
    // Replaces the list with one that is present but empty. The first row therefore tests an empty
    // list, which is not the same as a missing key.
    settings.coordinator.public_addresses.emplace();
    for (const char* ip : list) settings.coordinator.public_addresses->push_back(make_address(ip));
    // The first address names the row; front() must not be called on the empty list.
    SCOPED_TRACE(list.empty() ? "empty" : list.front());
    auto valid = settings.validate();
    EXPECT_EQ(valid.has_value(), accepted);
    // A list accepted by mistake is already reported by the line above and has no error to read.
    if (!accepted && !valid) {
      EXPECT_EQ(valid.error().message(), kAddresses);
    }
  }
  ServerSettings many = base();
  many.coordinator.public_addresses.emplace();
  for (int i = 1; i <= 33; ++i) {
    many.coordinator.public_addresses->push_back(make_address("10.0.0." + std::to_string(i)));
  }
  EXPECT_EQ(many.validate().error().message(), kAddresses);
  many.coordinator.public_addresses->pop_back();
  EXPECT_TRUE(many.validate().has_value());
}

TEST(ServerSettingsValidate, ConnectionsAndCertificates) {
  run({
      {"max_connections 0", [](ServerSettings& s) { s.max_connections = 0; }, kConnections},
      {"max_connections 65537", [](ServerSettings& s) { s.max_connections = 65537; }, kConnections},
      {"max_connections 65536", [](ServerSettings& s) { s.max_connections = 65536; }, ""},
      {"max_connections before the certificate source",
       [](ServerSettings& s) {
         // Both the connection limit and the certificate source are wrong here, and the limit's
         // message must win.
         s.max_connections = 0;
         s.certificates.manual.reset();
       },
       kConnections},
      {"no source with https", [](ServerSettings& s) { s.certificates.manual.reset(); },
       kOneSource},
      {"both sources", [](ServerSettings& s) { s.certificates.acme = valid_acme(); }, kOneSource},
      {"no source, http, relay without QAD",
       [](ServerSettings& s) {
         // With a plain HTTP listener and no QAD nothing requires a certificate, so having no
         // source is accepted.
         s.certificates.manual.reset();
         s.https_bind.reset();
         s.http_bind = address("0.0.0.0", 80);
         s.relay->qad.reset();
       },
       ""},
      {"no source, http, no relay",
       [](ServerSettings& s) {
         s.certificates.manual.reset();
         s.https_bind.reset();
         s.http_bind = address("0.0.0.0", 80);
         s.relay.reset();
         s.relays.servers.clear();
       },
       ""},
      {"no source, http, QAD",
       [](ServerSettings& s) {
         // The relay keeps its QAD here, unlike in the two cases above. That alone makes a
         // certificate source necessary, although the listener is HTTP.
         s.certificates.manual.reset();
         s.https_bind.reset();
         s.http_bind = address("0.0.0.0", 80);
       },
       kOneSource},
      {"empty cert", [](ServerSettings& s) { s.certificates.manual->cert.clear(); }, kEmptyPath},
      {"empty key", [](ServerSettings& s) { s.certificates.manual->key.clear(); }, kEmptyPath},
      {"reload 0", [](ServerSettings& s) { s.certificates.manual->reload_seconds = 0; }, kReload},
      {"reload 86401", [](ServerSettings& s) { s.certificates.manual->reload_seconds = 86401; },
       kReload},
      {"reload 1", [](ServerSettings& s) { s.certificates.manual->reload_seconds = 1; }, ""},
      {"reload 86400", [](ServerSettings& s) { s.certificates.manual->reload_seconds = 86400; },
       ""},
  });
}

TEST(ServerSettingsValidate, Acme) {
  // Swaps the manual source for a valid ACME one, since having both is refused, and then applies
  // the change. The change is captured by value because the returned function runs later, inside
  // run().
  auto with_acme = [](std::function<void(Acme&)> change) {
    return [change](ServerSettings& s) {
      s.certificates.manual.reset();
      s.certificates.acme = valid_acme();
      change(*s.certificates.acme);
    };
  };
  // Text that is no URL gets the URL parser's own message; a URL that parses but breaks a rule
  // gets kAcmeDirectory. A port other than 443 is allowed, but port 0 is not.
  auto directory = [&](const char* url) {
    return with_acme([url](Acme& a) { a.directory = url; });
  };
  // One bad entry refuses the whole list, even after a good one. White space counts beyond ASCII:
  // the escaped bytes in the cases are U+00A0 and U+3000 in UTF-8. The check stops at prefix, @
  // and spaces, so "mailto:@" passes.
  auto contacts = [&](std::vector<std::string> list) {
    return with_acme([list](Acme& a) { a.contact = list; });
  };
  run({
      {"valid", with_acme([](Acme&) {}), ""},
      {"with http only",
       [&](ServerSettings& s) {
         with_acme([](Acme&) {})(s);
         s.https_bind.reset();
         s.http_bind = address("0.0.0.0", 80);
       },
       kAcmeBind},
      {"empty cache", with_acme([](Acme& a) { a.cache.clear(); }), kEmptyPath},
      {"unparsable directory", directory("not a url"), "invalid URL syntax"},
      {"http directory", directory("http://acme.example/dir"), kAcmeDirectory},
      {"user name", directory("https://user@acme.example/dir"), kAcmeDirectory},
      {"password", directory("https://:pw@acme.example/dir"), kAcmeDirectory},
      {"query", directory("https://acme.example/dir?x=1"), kAcmeDirectory},
      {"fragment", directory("https://acme.example/dir#x"), kAcmeDirectory},
      {"port 0", directory("https://acme.example:0/dir"), kAcmeDirectory},
      {"port 8443 with a path", directory("https://acme.example:8443/acme/dir"), ""},
      {"IP origin",
       [&](ServerSettings& s) {
         // The contacts stay valid, so the refusal comes from the origin's host being an IP
         // address; the hostname and contact rules share one message.
         with_acme([](Acme&) {})(s);
         s.origin = "https://203.0.113.10";
         s.relays.servers.clear();
         s.discovery.servers.clear();
       },
       kAcmeContacts},
      {"no contacts", contacts({}), kAcmeContacts},
      {"prefix alone", contacts({"mailto:"}), kAcmeContacts},
      {"no @", contacts({"mailto:admin"}), kAcmeContacts},
      {"upper-case prefix", contacts({"MAILTO:a@example.org"}), kAcmeContacts},
      {"space", contacts({"mailto:a@example.org", "mailto:b @example.org"}), kAcmeContacts},
      {"no-break space", contacts({"mailto:a@example.org\xc2\xa0"}), kAcmeContacts},
      {"ideographic space", contacts({"mailto:a@\xe3\x80\x80x"}), kAcmeContacts},
      {"prefix and @ alone", contacts({"mailto:@"}), ""},
  });
}

TEST(ServerSettingsValidate, RelayAndPkarr) {
  auto pkarr = [](std::function<void(PkarrConfig&)> change) {
    return [change](ServerSettings& s) { change(*s.pkarr); };
  };
  run({
      {"self relay with one connection, own limits wrong too",
       [](ServerSettings& s) {
         // One connection is within 1..=65536, so the general limit passes and the self-relay rule
         // is the one that refuses. It also comes before the relay's own limits, which a rate of 0
         // would break.
         s.max_connections = 1;
         s.relay->bytes_per_second = 0;
       },
       kSelfRelay},
      {"relay max_connections 0", [](ServerSettings& s) { s.relay->max_connections = 0; },
       kRelayLimits},
      {"relay max_connections 65537", [](ServerSettings& s) { s.relay->max_connections = 65537; },
       kRelayLimits},
      {"rate 9",
       [](ServerSettings& s) {
         // A burst of 9 does cover one second at rate 9, which leaves the minimum rate of 10 as
         // the only rule broken.
         s.relay->bytes_per_second = 9;
         s.relay->burst_bytes = 9;
       },
       kRelayLimits},
      {"burst equal to rate",
       [](ServerSettings& s) {
         // Both values sit on their lowest bound: the rate is exactly 10 and the burst covers
         // exactly one second of it.
         s.relay->bytes_per_second = 10;
         s.relay->burst_bytes = 10;
       },
       ""},
      {"burst below rate",
       [](ServerSettings& s) {
         // The rate of 11 is allowed by itself; the burst of 10 falls one byte short of a second.
         s.relay->bytes_per_second = 11;
         s.relay->burst_bytes = 10;
       },
       kRelayLimits},
      {"QAD bind port 0", [](ServerSettings& s) { s.relay->qad->bind.port = 0; }, kQad},
      {"QAD public port 0", [](ServerSettings& s) { s.relay->qad->public_port = 0; }, kQad},
      {"QAD public port of the coordinator",
       [](ServerSettings& s) { s.relay->qad->public_port = s.coordinator.public_port; }, kQad},
      {"QAD bound where the coordinator is",
       [](ServerSettings& s) { s.relay->qad->bind = s.coordinator.bind; }, kQad},
      {"QAD on the coordinator's port, another address",
       [](ServerSettings& s) { s.relay->qad->bind = address("127.0.0.1", 7842); }, ""},
      {"empty store", pkarr([](PkarrConfig& p) { p.store.clear(); }), kEmptyPath},
      {"capacity 0", pkarr([](PkarrConfig& p) { p.capacity = 0; }), kPkarr},
      {"capacity 1000001", pkarr([](PkarrConfig& p) { p.capacity = 1000001; }), kPkarr},
      {"retention 599", pkarr([](PkarrConfig& p) { p.retention_seconds = 599; }), kPkarr},
      {"retention 31536001", pkarr([](PkarrConfig& p) { p.retention_seconds = 31536001; }), kPkarr},
      {"requests 0", pkarr([](PkarrConfig& p) { p.requests_per_second = 0; }), kPkarr},
      {"requests 100001", pkarr([](PkarrConfig& p) { p.requests_per_second = 100001; }), kPkarr},
      {"in flight 0", pkarr([](PkarrConfig& p) { p.max_in_flight = 0; }), kPkarr},
      {"in flight 1025", pkarr([](PkarrConfig& p) { p.max_in_flight = 1025; }), kPkarr},
      {"lower bounds", pkarr([](PkarrConfig& p) {
         // Filled in the order store, capacity, retention, requests, in flight. All the lower
         // bounds are accepted together, while the single cases above go one below each: 0, 599, 0
         // and 0.
         p = {"p.mdb", 1, 600, 1, 1};
       }),
       ""},
      {"upper bounds", pkarr([](PkarrConfig& p) {
         // The same for the upper bounds, whose refused neighbours are 1000001, 31536001, 100001
         // and 1025.
         p = {"p.mdb", 1000000, 31536000, 100000, 1024};
       }),
       ""},
      {"relay checked before Pkarr",
       [](ServerSettings& s) {
         s.relay->max_connections = 0;
         s.pkarr->capacity = 0;
       },
       kRelayLimits},
      {"Pkarr checked before the services",
       [](ServerSettings& s) {
         s.pkarr->capacity = 0;
         s.relays.servers.push_back({"http://relay.example", std::nullopt});
       },
       kPkarr},
      {"services checked last",
       [](ServerSettings& s) {
         // The plain HTTP relay is the only fault, so the service rule is reached. Its message has
         // the same "invalid bootstrap" prefix as the origin's, though the origin is checked first
         // and the services last.
         s.relays.servers.push_back({"http://relay.example", std::nullopt});
       },
       "invalid bootstrap: service URL must be HTTPS without credentials, query or fragment"},
  });
}

// Calls stable_listener() without validate(), so the method has to check the number of listeners
// by itself.
TEST(ServerSettingsStableListener, ReturnsTheOneListener) {
  ServerSettings settings = base();
  EXPECT_EQ(settings.stable_listener(), address("0.0.0.0", 443));
  settings.https_bind.reset();
  settings.http_bind = address("::1", 8080);
  EXPECT_EQ(settings.stable_listener(), address("::1", 8080));
  // With the HTTP listener still set there are now two, and the method gives the same message as
  // validate() instead of preferring one of them.
  settings.https_bind = address("0.0.0.0", 443);
  EXPECT_EQ(settings.stable_listener().error().message(), kListener);
}

TEST(ServerSettingsOriginUrl, GivesTheCanonicalOrigin) {
  ServerSettings settings = base();
  // The scheme and host come back in lower case, the default port 443 is dropped and the empty
  // path becomes "/".
  settings.origin = "HTTPS://Chat.Example.ORG:443";
  auto origin = settings.origin_url();
  ASSERT_TRUE(origin.has_value()) << origin.error().message();
  EXPECT_EQ(origin->text(), "https://chat.example.org/");
}

}  // namespace
}  // namespace vorn::server
