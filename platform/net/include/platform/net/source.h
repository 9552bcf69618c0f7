// Per-source shares: the key a source is counted under, and a counter of live holdings with a
// cap per source and a cap in all. Safe to use from any thread.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::net {

// An IPv4 address, or the /64 of an IPv6 address; an IPv4-mapped IPv6 address is its IPv4 form.
struct SourceKey {
  bool v6 = false;
  std::array<std::uint8_t, 8> bytes{};  // IPv4: the address in the first 4 bytes

  auto operator<=>(const SourceKey&) const = default;
};

SourceKey source_of(const boost::asio::ip::address& address);

class SourceLimiter : public std::enable_shared_from_this<SourceLimiter> {
 public:
  struct Limits {
    std::size_t per_source = 0;
    std::size_t total = 0;
  };

  // One place held by one source; given back on destruction.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    bool held() const { return owner_ != nullptr; }

   private:
    friend class SourceLimiter;
    Slot(std::shared_ptr<SourceLimiter> owner, SourceKey key)
        : owner_(std::move(owner)), key_(key) {}
    void release();

    std::shared_ptr<SourceLimiter> owner_;
    SourceKey key_{};
  };

  static std::shared_ptr<SourceLimiter> create(Limits limits);

  // A place for `source`, or nothing when it or the whole limiter is at its cap.
  std::optional<Slot> try_acquire(const boost::asio::ip::address& source);

  std::size_t held_by(const boost::asio::ip::address& source) const;
  std::size_t held() const;
  Limits limits() const { return limits_; }

 private:
  explicit SourceLimiter(Limits limits) : limits_(limits) {}
  void give_back(const SourceKey& key);

  const Limits limits_;
  mutable std::mutex mutex_;
  // Guarded by mutex_: live places per source (no entry at zero) and their sum.
  std::map<SourceKey, std::size_t> counts_;
  std::size_t total_ = 0;
};

}  // namespace platform::net
