// The UDP path's socket set-up, batched sends and the receive loop. Runs on the path's shard.
#include "udp_path.h"

#include <linux/filter.h>
#include <netinet/udp.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "core.h"
#include "platform/log/log.h"

namespace platform::endpoint::detail {

tl::expected<Udp::socket, boost::system::error_code> open_udp_socket(asio::any_io_executor executor,
                                                                     const Udp::endpoint& addr,
                                                                     bool join) {
  boost::system::error_code ec;
  Udp::socket socket(executor);
  socket.open(addr.protocol(), ec);
  if (!ec && addr.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (ec) return tl::make_unexpected(ec);
  const int fd = socket.native_handle();
  // QUIC datagrams must not be fragmented on the way: DF is set. The size a path carries is
  // what QUIC's own discovery finds, not the kernel's cache of it, which a forged ICMP message
  // could shrink until sends fail.
  if (addr.address().is_v6()) {
    constexpr int kProbe = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &kProbe, sizeof kProbe);
  } else {
    constexpr int kProbe = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &kProbe, sizeof kProbe);
  }
  // Larger kernel buffers ride out bursts instead of dropping them; beyond the system's cap
  // only where we are allowed to force it.
  constexpr int kBuffer = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBuffer, sizeof kBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kBuffer, sizeof kBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
  }
  int on = 1;
  if (join) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  socket.bind(addr, ec);
  if (ec) return tl::make_unexpected(ec);
  // Other shards and address discovery's connected socket join the port; set after the bind,
  // so that the bind itself takes only a port nobody holds.
  if (!join) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  return socket;
}

bool steer_by_connection_id(Udp::socket& first, std::size_t shards) {
  if (shards < 2 || shards > 256) return false;
  // Offsets are into the UDP payload. A short header's destination id starts at byte 1; a long
  // header's at byte 6, after the version and the id's length. A datagram too short to load
  // from ends the program with 0: shard 0 takes it, as it takes any stray.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_STMT(BPF_JMP | BPF_JA, 1),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(shards)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(first.native_handle(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program,
                      sizeof program) == 0;
}

UdpPath::UdpPath(std::size_t index, Udp::socket socket, bool timestamps)
    : index_(index), socket_(std::move(socket)) {
  local_ = Address::from(socket_.local_endpoint());
  // The kernel's count of datagrams dropped for want of buffer space comes with each read.
  int on = 1;
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (timestamps) {
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
}

void UdpPath::stop_steering() {
  int unused = 0;
  // Every socket of the port shares the program: the first call takes it away, later ones fail.
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_DETACH_REUSEPORT_BPF, &unused,
               sizeof unused);
  steered_.store(false, std::memory_order_relaxed);
}

void UdpPath::send(const Address& remote, std::span<const std::uint8_t> datagram) {
  if (closed_) return;
  ::sendto(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT, remote.sa(),
           remote.len);
}

// One sendmmsg for up to 64 messages; a message is one datagram, or a run of equal datagrams
// to one peer (the last may be shorter) that the kernel cuts apart (UDP_SEGMENT).
void UdpPath::send_batch(const std::uint8_t* base, std::span<const Outgoing> packets) {
  if (closed_) return;
  constexpr std::size_t kMax = 64;
  constexpr std::size_t kMaxSegments = 64;  // the kernel's UDP_MAX_SEGMENTS
  constexpr std::size_t kMaxRun = 65000;    // one UDP datagram's worth
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  std::size_t first[kMax];  // the packet each message starts with
  alignas(cmsghdr) char control[kMax][CMSG_SPACE(sizeof(std::uint16_t))];
  std::size_t i = 0;
  while (i < packets.size()) {
    std::size_t n = 0;
    while (n < kMax && i < packets.size()) {
      const Outgoing& head = packets[i];
      std::size_t j = i + 1;
      std::size_t total = head.len;
      if (gso_) {
        while (j < packets.size() && j - i < kMaxSegments && packets[j].len <= head.len &&
               packets[j].offset == packets[j - 1].offset + packets[j - 1].len &&
               total + packets[j].len <= kMaxRun && packets[j].to == head.to) {
          total += packets[j].len;
          ++j;
          if (packets[j - 1].len < head.len) break;
        }
      }
      iov[n] = {const_cast<std::uint8_t*>(base + head.offset), total};
      msgs[n] = {};
      auto& hdr = msgs[n].msg_hdr;
      hdr.msg_name = const_cast<sockaddr*>(head.to.sa());
      hdr.msg_namelen = head.to.len;
      hdr.msg_iov = &iov[n];
      hdr.msg_iovlen = 1;
      if (j - i > 1) {
        hdr.msg_control = control[n];
        hdr.msg_controllen = sizeof control[n];
        cmsghdr* cm = CMSG_FIRSTHDR(&hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(head.len);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      }
      first[n] = i;
      ++n;
      i = j;
    }
    const int sent =
        ::sendmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent == static_cast<int>(n)) continue;
    if (sent > 0) {
      // The kernel stopped at a message without saying why: the next call starts with it and
      // tells.
      i = first[sent];
      continue;
    }
    const int error = errno;
    if (error == EINTR) {
      i = first[0];
      continue;
    }
    // A full socket buffer drops the rest; QUIC's loss recovery resends.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) return;
    if (gso_ && msgs[0].msg_hdr.msg_control != nullptr &&
        (error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP)) {
      // No segmentation offload here: datagram by datagram from the one refused on.
      gso_ = false;
      i = first[0];
      continue;
    }
    // Refused for its own peer (too large for the link, no route, an address we may not send
    // to): only that message is lost, and the others of the batch still go.
    if (n > 1) i = first[1];
  }
}

void UdpPath::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

void UdpPath::start(std::shared_ptr<Core> core, Shard* shard) { receive(std::move(core), shard); }

struct UdpPath::Inbox {
  static constexpr std::size_t kControl =
      CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec));
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  alignas(cmsghdr) char control[kBatch][kControl];
  // Headers the kernel wrote into since they were set; the others still hold their set-up.
  std::size_t dirty = kBatch;
};

UdpPath::~UdpPath() = default;

// On the shard. The wait's own read brings the first batch; while batches come full, more are
// read here, a bounded number so that timers and other work get a turn, and one flush answers
// them all. Only the wait's read can tell the reactor the socket is drained: after a drain
// here, the next wait tries one read of its own first.
void UdpPath::receive(std::shared_ptr<Core> core, Shard* shard) {
  if (closed_) return;
  if (!inbox_) inbox_ = std::make_unique<Inbox>();
  socket_.async_read_batch(
      kBatch, [this] { return read_now(); },
      [this, core = std::move(core), shard](boost::system::error_code ec, std::size_t n) mutable {
        asio::dispatch(shard->strand, [this, core = std::move(core), shard, ec, n]() mutable {
          if (ec || closed_) return;
          take_batch(*shard, n);
          for (int round = 1; round < kRounds && n == kBatch && !closed_; ++round) {
            n = static_cast<std::size_t>(std::max(read_now(), 0));
            take_batch(*shard, n);
          }
          shard->flush_pending();
          receive(std::move(core), shard);
        });
      });
}

// Inside the wait, where the socket's context runs the reactor, or on the shard between two
// waits; either way it alone touches the inbox while it runs.
int UdpPath::read_now() {
  Inbox& in = *inbox_;
  // A read usually brings a few datagrams of the batch; only their headers are set again.
  for (std::size_t i = 0; i < in.dirty; ++i) {
    in.iov[i] = {buf_.data() + i * kSlot, kSlot};
    in.msgs[i] = {};
    auto& hdr = in.msgs[i].msg_hdr;
    hdr.msg_name = &in.from[i];
    hdr.msg_namelen = sizeof(in.from[i]);
    hdr.msg_iov = &in.iov[i];
    hdr.msg_iovlen = 1;
    hdr.msg_control = in.control[i];
    hdr.msg_controllen = sizeof in.control[i];
  }
  const int n = ::recvmmsg(socket_.native_handle(), in.msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (n >= 0) {
    in.dirty = static_cast<std::size_t>(n);
    return n;
  }
  const bool nothing = errno == EAGAIN || errno == EWOULDBLOCK;
  // A read that found nothing wrote nothing; after any other failure every header is set again.
  in.dirty = nothing ? 0 : kBatch;
  return nothing || errno == EINTR ? 0 : -1;
}

void UdpPath::take_batch(Shard& shard, std::size_t n) {
  Inbox& in = *inbox_;
  for (std::size_t i = 0; i < n && !closed_; ++i) {
    auto& hdr = in.msgs[i].msg_hdr;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr; cm = CMSG_NXTHDR(&hdr, cm)) {
      if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t drops = 0;
        std::memcpy(&drops, CMSG_DATA(cm), sizeof drops);
        if (drops != drops_seen_) {
          platform::log::debug(kLogTarget, "datagrams dropped at the receive buffer",
                               {{"dropped", static_cast<std::uint64_t>(drops - drops_seen_)},
                                {"total", static_cast<std::uint64_t>(drops)}});
          drops_seen_ = drops;
        }
      } else if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(cm), sizeof at);
        shard.arrival_ns = std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
      }
    }
    if (hdr.msg_flags & MSG_TRUNC) continue;  // larger than any datagram we accept
    Address remote;
    std::memcpy(&remote.storage, &in.from[i], hdr.msg_namelen);
    remote.len = hdr.msg_namelen;
    shard.on_datagram(index_, remote, {buf_.data() + i * kSlot, in.msgs[i].msg_len}, false);
    shard.arrival_ns = 0;
  }
}

}  // namespace platform::endpoint::detail
