// A UDP relay between one client and one server on loopback that drops and reorders a share
// of the datagrams in both directions. Runs its own thread; stops on destruction.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <thread>

namespace platform::endpoint::testing {

class LossyProxy {
 public:
  // `drop` and `reorder` are probabilities in [0, 1].
  LossyProxy(boost::asio::ip::udp::endpoint server, double drop, double reorder,
             std::uint32_t seed = 7);
  ~LossyProxy();
  boost::asio::ip::udp::endpoint address() const { return address_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t reordered() const { return reordered_; }

 private:
  void run();
  int fd_ = -1;
  boost::asio::ip::udp::endpoint address_;
  boost::asio::ip::udp::endpoint server_;
  double drop_, reorder_;
  std::uint32_t seed_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0}, reordered_{0};
  std::thread thread_;
};

}  // namespace platform::endpoint::testing
