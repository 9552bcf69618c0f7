#include "platform/net/source.h"

#include <algorithm>

namespace platform::net {

SourceKey source_of(const boost::asio::ip::address& address) {
  SourceKey key;
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    const auto bytes = address.to_v6().to_bytes();
    key.v6 = true;
    std::copy_n(bytes.begin(), key.bytes.size(), key.bytes.begin());
    return key;
  }
  const auto v4 = address.is_v4()
                      ? address.to_v4()
                      : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                         address.to_v6());
  const auto bytes = v4.to_bytes();
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

SourceLimiter::Slot::Slot(Slot&& other) noexcept
    : owner_(std::move(other.owner_)), key_(other.key_) {}

SourceLimiter::Slot& SourceLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    key_ = other.key_;
  }
  return *this;
}

SourceLimiter::Slot::~Slot() { release(); }

void SourceLimiter::Slot::release() {
  if (owner_) {
    owner_->give_back(key_);
    owner_.reset();
  }
}

std::shared_ptr<SourceLimiter> SourceLimiter::create(Limits limits) {
  return std::shared_ptr<SourceLimiter>(new SourceLimiter(limits));
}

std::optional<SourceLimiter::Slot> SourceLimiter::try_acquire(
    const boost::asio::ip::address& source) {
  const SourceKey key = source_of(source);
  {
    std::lock_guard lock(mutex_);
    if (total_ >= limits_.total) return std::nullopt;
    std::size_t& count = counts_[key];
    if (count >= limits_.per_source) {
      if (count == 0) counts_.erase(key);
      return std::nullopt;
    }
    ++count;
    ++total_;
  }
  return Slot(shared_from_this(), key);
}

void SourceLimiter::give_back(const SourceKey& key) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  --total_;
  if (--it->second == 0) counts_.erase(it);
}

std::size_t SourceLimiter::held_by(const boost::asio::ip::address& source) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(source_of(source));
  return it == counts_.end() ? 0 : it->second;
}

std::size_t SourceLimiter::held() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace platform::net
