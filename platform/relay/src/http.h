// The relay's HTTP answers and its private plain listener's connections. Pure answers here;
// the connection task reads requests on its own strand and hands an upgraded socket, with the
// bytes already read past the request, to the hub.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "hub.h"
#include "platform/relay/server.h"

namespace platform::relay::detail {

HttpResponse answer(const HttpRequest& request);

// The upgrade request's headers, in the order received, as the access policy sees them.
Headers request_headers(const HttpRequest& request);

// The places of the private listener: one per connection, held until its socket is gone
// (for an upgraded one, until the relay connection has ended).
class ListenerSlots : public std::enable_shared_from_this<ListenerSlots> {
 public:
  class Slot {
   public:
    explicit Slot(std::shared_ptr<ListenerSlots> owner) : owner_(std::move(owner)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot() {
      if (owner_) owner_->held_.fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::shared_ptr<ListenerSlots> owner_;
  };

  static std::shared_ptr<ListenerSlots> create(std::size_t capacity) {
    return std::shared_ptr<ListenerSlots>(new ListenerSlots(capacity));
  }
  std::optional<Slot> try_take() {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held >= capacity_) return std::nullopt;
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    return Slot(shared_from_this());
  }

 private:
  explicit ListenerSlots(std::size_t capacity) : capacity_(capacity) {}
  const std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
};

// Serves one accepted connection of the private listener until it ends or is upgraded.
void serve_connection(std::shared_ptr<Hub> hub, boost::asio::ip::tcp::socket socket,
                      ListenerSlots::Slot slot);

}  // namespace platform::relay::detail
