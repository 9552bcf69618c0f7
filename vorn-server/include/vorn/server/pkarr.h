// The Pkarr relay: signed endpoint records (Ed25519-signed DNS messages) that peers PUT and
// anyone GETs under "/pkarr/<z-base-32 key>", kept in one key-value store file with a capacity
// and a retention time. Packets and keys are plain values; the store is shared and its
// operations block (run them on the pool for blocking work); the relay's rate window and
// in-flight permits are shared by every connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "platform/kv/kv.h"
#include "platform/runtime/semaphore.h"
#include "vorn/server/config.h"

namespace vorn::server {

// z-base-32 (the human-oriented alphabet "ybndrfg8ejkmcpqxot1uwisza345h769"), no padding.
std::string zbase32_encode(std::span<const std::uint8_t> bytes);
// Refuses characters outside the alphabet and texts whose spare bits are not zero.
std::optional<std::vector<std::uint8_t>> zbase32_decode(std::string_view text);

// A Pkarr public key: an Ed25519 point, written as 52 z-base-32 characters.
class PkarrPublicKey {
 public:
  // Only the canonical text form is accepted.
  static std::optional<PkarrPublicKey> parse(std::string_view text);
  explicit PkarrPublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_text() const { return zbase32_encode(bytes_); }
  friend bool operator==(const PkarrPublicKey&, const PkarrPublicKey&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

inline constexpr std::size_t kPkarrSignatureSize = 64;
inline constexpr std::size_t kPkarrMaxDnsBytes = 1000;
// The largest relay payload: signature, timestamp and at most 1000 bytes of DNS message.
inline constexpr std::size_t kPkarrMaxPayload = kPkarrSignatureSize + 8 + kPkarrMaxDnsBytes;

// A signed packet whose signature has been checked against its key.
class SignedPacket {
 public:
  // The relay payload (signature, big-endian timestamp, DNS message) of `key`; fails with a
  // reason when it is malformed, its DNS message does not parse or the signature is wrong.
  static tl::expected<SignedPacket, std::string> from_relay_payload(const PkarrPublicKey& key,
                                                                    std::string_view payload);
  // The bytes Ed25519 signs: the bencoded "seq" and "v" of a mutable DHT item.
  static std::string signable(std::uint64_t timestamp, std::string_view dns);

  const PkarrPublicKey& key() const { return key_; }
  std::uint64_t timestamp() const;
  std::string_view dns() const { return std::string_view(payload_).substr(72); }
  const std::string& relay_payload() const { return payload_; }
  // A later timestamp wins; at equal timestamps the greater DNS bytes do.
  bool more_recent_than(const SignedPacket& other) const;

 private:
  SignedPacket(PkarrPublicKey key, std::string payload) : key_(key), payload_(std::move(payload)) {}
  PkarrPublicKey key_;
  std::string payload_;
};

// Why a store operation failed. `full` is the capacity error; every other kind stops the
// server.
struct PkarrStoreError {
  enum class Kind { full, storage };
  Kind kind = Kind::storage;
  std::string text;
  const std::string& message() const { return text; }
  bool is_full() const { return kind == Kind::full; }
};

template <class T>
using PkarrResult = tl::expected<T, PkarrStoreError>;

// Unix time in whole seconds, or the clock error.
using UnixClock = std::function<PkarrResult<std::uint64_t>()>;
PkarrResult<std::uint64_t> system_unix_seconds();

inline constexpr std::string_view kPkarrTable = "pkarr-v1";

class PkarrStore {
 public:
  PkarrResult<void> put(const SignedPacket& packet);
  // The stored relay payload, or nothing when no live record exists.
  PkarrResult<std::optional<std::string>> get(const PkarrPublicKey& key);

 private:
  friend PkarrResult<std::shared_ptr<PkarrStore>> open_pkarr_store(const PkarrConfig&, UnixClock);
  PkarrStore(PkarrConfig settings, platform::kv::Store store, UnixClock clock)
      : settings_(std::move(settings)), store_(std::move(store)), clock_(std::move(clock)) {}
  PkarrConfig settings_;
  platform::kv::Store store_;
  UnixClock clock_;
};

// Opens or creates the store at `settings.store` (an absolute path); validates every record.
// Blocking.
PkarrResult<std::shared_ptr<PkarrStore>> open_pkarr_store(const PkarrConfig& settings,
                                                          UnixClock clock = system_unix_seconds);

// One server-wide window of one second, restarted by the first request after it lapsed.
class RateWindow {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RateWindow(std::uint32_t limit, Clock clock = &std::chrono::steady_clock::now)
      : clock_(std::move(clock)), start_(clock_()), limit_(limit) {}
  bool admit();

 private:
  const Clock clock_;
  std::mutex lock_;  // guards start_ and count_
  std::chrono::steady_clock::time_point start_;
  std::uint32_t count_ = 0;
  const std::uint32_t limit_;
};

inline constexpr std::chrono::seconds kPkarrBodyTimeout{10};

// The Pkarr relay endpoint's shared part.
struct PkarrRelay {
  PkarrRelay(std::shared_ptr<PkarrStore> store, const PkarrConfig& settings,
             std::chrono::steady_clock::duration body_timeout = kPkarrBodyTimeout)
      : store(std::move(store)),
        in_flight(settings.max_in_flight),
        window(settings.requests_per_second),
        body_timeout(body_timeout) {}

  std::shared_ptr<PkarrStore> store;
  platform::runtime::Semaphore in_flight;
  RateWindow window;
  std::chrono::steady_clock::duration body_timeout;
};

}  // namespace vorn::server
