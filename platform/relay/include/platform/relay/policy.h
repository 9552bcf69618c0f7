// What the relay server asks of its host: an access policy, consulted once a client has proved
// its key and told exactly once when an admitted connection ends, and what the host may ask of
// the relay's registry of connected clients. Both are called from any thread; an
// implementation guards its own state and never blocks.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform::relay {

// A relay client's identity: its 32-byte Ed25519 public key.
using EndpointId = std::array<std::uint8_t, 32>;
// The relay's own number for one client connection, unique for the relay's life.
using ConnectionId = std::uint64_t;
// The headers of the upgrade request, in the order received; names as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Client {
  EndpointId endpoint{};
  ConnectionId connection = 0;
  Headers headers;
  // The address the client's TCP connection comes from.
  boost::asio::ip::address source{};
};

// What an admitted connection may exchange datagrams with: everyone, or while limited one
// peer only, both ways (it then hears no PeerGone for anyone else either). The policy keeps
// its handle and may limit or free the connection at any time, from any thread; the relay
// reads it once per batch.
class Reach {
 public:
  Reach(EndpointId peer, bool limited) : peer_(peer), limited_(limited) {}

  void limit(bool limited) { limited_.store(limited, std::memory_order_release); }
  bool limited() const { return limited_.load(std::memory_order_acquire); }
  bool allows(const EndpointId& other) const { return other == peer_ || !limited(); }

 private:
  const EndpointId peer_;
  std::atomic<bool> limited_;
};

struct Admitted {
  std::shared_ptr<const Reach> reach;  // null: everyone, for the connection's whole life
};
struct Refused {
  std::string reason;  // sent to the client in the refusal frame
};
using Decision = std::variant<Admitted, Refused>;

class AccessPolicy {
 public:
  virtual ~AccessPolicy() = default;
  // Asked after the client's signature checked out, before anything is relayed for it.
  virtual boost::asio::awaitable<Decision> admit(Client client) = 0;
  // Called exactly once for every admitted connection when it ends, whatever ends it.
  virtual void release(const EndpointId& endpoint, ConnectionId connection) = 0;
};

// The relay's default: every client is admitted.
class AllowAll final : public AccessPolicy {
 public:
  boost::asio::awaitable<Decision> admit(Client) override { co_return Admitted{}; }
  void release(const EndpointId&, ConnectionId) override {}
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Ends one client connection; false when the relay knows no such connection.
  virtual bool close(const EndpointId& endpoint, ConnectionId connection) = 0;
  // Ends every client connection; later calls do nothing.
  virtual void shutdown() = 0;
};

}  // namespace platform::relay
