/*
 * Packs outgoing datagrams end to end in one buffer and sends up to 64 per system call, and reads
 * up to 16 incoming ones per call into fixed slots that the next receive overwrites.
 */
#include "platform/quic/datagrams.h"

#include <algorithm>
#include <cerrno>

namespace platform::quic {

void Outbox::commit(const Address& to, std::size_t n) {
  // Keeps an offset, not a pointer, because the next reserve() may reallocate the buffer.
  packets_.push_back(Packet{to, used_, n});
  used_ += n;
  bytes_.resize(used_);
}

void Outbox::flush(int fd) {
  constexpr std::size_t kMax = 64;
  std::array<mmsghdr, kMax> msgs{};
  std::array<iovec, kMax> iov{};
  for (std::size_t i = 0; i < packets_.size();) {
    const std::size_t n = std::min(kMax, packets_.size() - i);
    for (std::size_t j = 0; j < n; ++j) {
      Packet& p = packets_[i + j];
      iov[j] = {bytes_.data() + p.offset, p.len};
      msgs[j] = {};
      if (p.to.len != 0) {
        msgs[j].msg_hdr.msg_name = &p.to.storage;
        msgs[j].msg_hdr.msg_namelen = p.to.len;
      }
      msgs[j].msg_hdr.msg_iov = &iov[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
    }
    // Best effort: what the kernel refuses now is lost, and QUIC recovers.
    const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    // A short send resumes at the first unsent packet: with 100 queued and 10 sent, the next batch
    // starts at 10. An error skips the whole batch, so the loop still ends.
    i += sent > 0 ? static_cast<std::size_t>(sent) : n;
  }
  packets_.clear();
  bytes_.clear();
  used_ = 0;
}

int Inbox::receive(int fd) {
  for (std::size_t i = 0; i < kBatch; ++i) {
    iov_[i] = {buf_.data() + i * kSlot, kSlot};
    // Reset before each call, since the kernel overwrites the name length and flags.
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &from_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(from_[i]);
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  const int n = ::recvmmsg(fd, msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) error_ = errno;
  // Zero is below kBatch, so a failure also ends drain().
  return n < 0 ? 0 : n;
}

}  // namespace platform::quic
