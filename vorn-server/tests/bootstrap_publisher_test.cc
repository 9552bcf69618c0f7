// The bootstrap publisher over a stand-in coordinator address record.
#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "support/web_front.h"
#include "vorn/server/bootstrap.h"

namespace vorn::server {
namespace {

using namespace std::chrono_literals;
using platform::endpoint::AddressRecord;
using platform::endpoint::RelayUrl;
using platform::endpoint::TransportAddr;

// Runs the publisher inside a web front, feeds it address records and checks the resulting
// document in memory and, in places, as served over HTTP. Publishing happens apart from the test
// body, so the tests poll for an expected change instead of checking at once. The last test needs
// no web front: it drives the compare-before-send step directly on a watch channel.
const std::string kTable =
    "[server]\norigin = \"https://chat.example.org\"\nhttp_bind = \"127.0.0.1:0\"\n"
    "[server.coordinator]\nbind = \"127.0.0.1:0\"\npublic_port = 7000\n";

// The direct UDP address comes first and the relays keep the order of the argument. That order
// matters: of two relays, the first is expected to become the home relay.
AddressRecord record(std::vector<std::string> relays) {
  AddressRecord out;
  out.addresses.push_back(TransportAddr(
      platform::endpoint::Udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 7000)));
  for (std::string& url : relays) out.addresses.push_back(TransportAddr(RelayUrl{std::move(url)}));
  return out;
}

// Gives nullopt both for no document and for a document without a home relay, so a caller that
// means the second must first establish that a document exists.
std::optional<std::string> home_of(const std::optional<BootstrapDocument>& document) {
  return document ? document->coordinator.home_relay_url : std::nullopt;
}

TEST(BootstrapPublisher, follows_the_home_relay_without_an_embedded_relay) {
  platform::testing::TempDir dir;
  testing::WebFront::Options options;
  options.run_publisher = true;
  testing::WebFront front(kTable, dir.path(), options);
  ASSERT_TRUE(platform::testing::wait_until([&] { return front.published().has_value(); }));
  EXPECT_EQ(home_of(front.published()), std::nullopt);

  front.set_address_record(record({"https://relay.example.net/", "https://other.example.net/"}));
  ASSERT_TRUE(platform::testing::wait_until(
      [&] {
        return home_of(front.published()) ==
               std::optional<std::string>("https://relay.example.net/");
      },
      1000ms));
  auto served = testing::curl({front.url("/.well-known/vorn/bootstrap")});
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(served.body.find("\"home_relay_url\":\"https://relay.example.net/\""),
            std::string::npos);

  // Once the publisher has stopped with the listener, nothing changes the document any more.
  front.stop_accepting();
  // The late record may be set only after the publisher has ended; one still running could pick it
  // up and make the final check depend on timing.
  ASSERT_TRUE(front.publisher_ended(platform::testing::kPatience));
  front.set_address_record(record({"https://late.example.net/"}));
  EXPECT_EQ(home_of(front.published()), std::optional<std::string>("https://relay.example.net/"));
}

TEST(BootstrapPublisher, with_the_embedded_relay_publishes_only_while_it_is_home) {
  platform::testing::TempDir dir;
  testing::WebFront::Options options;
  options.run_publisher = true;
  options.private_relay_url = "http://127.0.0.1:40000/";
  testing::WebFront front(kTable, dir.path(), options);
  // The second look begins after the first one's document was placed.
  ASSERT_TRUE(platform::testing::wait_until([&] { return front.address_reads() >= 2; }));
  EXPECT_EQ(front.published(), std::nullopt);
  EXPECT_EQ(testing::curl({front.url("/.well-known/vorn/bootstrap")}).body,
            "coordinator is not ready");

  front.set_address_record(record({"http://127.0.0.1:40000/"}));
  ASSERT_TRUE(platform::testing::wait_until([&] { return front.published().has_value(); }));
  // The record names the private loopback URL, but the document carries the public origin in its
  // place.
  EXPECT_EQ(home_of(front.published()), std::optional<std::string>(front.origin()));

  // A foreign home relay withdraws the document already published, rather than replacing its URL.
  front.set_address_record(record({"https://elsewhere.example.net/"}));
  ASSERT_TRUE(platform::testing::wait_until([&] { return !front.published().has_value(); }));
}

TEST(BootstrapPublisher, an_unchanged_document_wakes_nobody) {
  auto [sender, receiver] =
      platform::runtime::make_watch<std::optional<BootstrapDocument>>(std::nullopt);
  BootstrapDocument document;
  document.coordinator.endpoint_id = std::string(64, 'b');
  EXPECT_FALSE(publish_if_changed(sender, std::nullopt));
  EXPECT_TRUE(publish_if_changed(sender, document));
  EXPECT_TRUE(receiver.has_changed());
  (void)receiver.borrow_and_update();
  // The receiver has just marked the current value as seen, so has_changed can turn true again
  // only through a new send, which an equal document must not cause.
  EXPECT_FALSE(publish_if_changed(sender, document));
  EXPECT_FALSE(receiver.has_changed());
  document.coordinator.home_relay_url = "https://relay.example.net/";
  EXPECT_TRUE(publish_if_changed(sender, document));
  EXPECT_TRUE(publish_if_changed(sender, std::nullopt));
}

}  // namespace
}  // namespace vorn::server
