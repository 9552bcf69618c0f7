// The address discovery listener: one UDP socket and every connection on it, all driven on one
// strand. A connection is found by the connection ids we issued (and, until the handshake
// moves on, the id the client chose); once its handshake completes it is told where its
// packets came from and then waits, a bounded time, for the client to close.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/net/source.h"
#include "platform/quic/retry.h"
#include "platform/relay/qad.h"
#include "qad_quic.h"

namespace platform::relay {
namespace {

namespace asio = boost::asio;
namespace quic = platform::quic;
using namespace qad;

constexpr const char* kTarget = "platform::relay::qad";
constexpr std::size_t kMaxConnections = 4096;
// After the answer: how long the client has to close before we do.
constexpr std::uint64_t kCloseWait = 10 * NGTCP2_SECONDS;
constexpr int kMaxCloseResends = 8;

// Credentials built from what the source handed out; a session keeps them alive for as long as
// it lives.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

// Where a new handshake stands: the share it holds, and for a client back from a Retry the
// destination id of its first Initial.
struct Admission {
  net::SourceLimiter::Slot slot;
  std::optional<ngtcp2_cid> retried_from;
};

struct ServerConn;

// A connection id as a map key, without an allocation per lookup.
struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  CidKey(const std::uint8_t* bytes, std::size_t n)
      : len(static_cast<std::uint8_t>(std::min<std::size_t>(n, NGTCP2_MAX_CIDLEN))) {
    std::memcpy(data.data(), bytes, len);
  }
  friend bool operator==(const CidKey& a, const CidKey& b) {
    return a.len == b.len && std::memcmp(a.data.data(), b.data.data(), a.len) == 0;
  }
};

struct CidHash {
  std::size_t operator()(const CidKey& k) const {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(k.data.data()), k.len));
  }
};

struct State : std::enable_shared_from_this<State> {
  asio::strand<asio::any_io_executor> strand;
  Udp::socket socket;
  Address local;
  CertificateSource source;
  // Reused while the source hands out the same object; identity only, the key is not kept.
  std::weak_ptr<const CertifiedKeyPem> last_pem;
  std::shared_ptr<Credentials> last_credentials;  // nullptr: last_pem did not load
  std::array<std::uint8_t, 32> retry_secret = platform::crypto::random_array<32>();
  std::shared_ptr<net::SourceLimiter> fresh =
      net::SourceLimiter::create({kFreshPerSource, kRetryAbove});
  std::shared_ptr<net::SourceLimiter> validated =
      net::SourceLimiter::create({kValidatedPerSource, kMaxHandshakes - kRetryAbove});
  std::unordered_map<CidKey, std::shared_ptr<ServerConn>, CidHash> by_cid;
  std::size_t handshakes = 0;
  std::size_t connections = 0;
  bool closed = false;
  bool refusing_logged = false;
  Inbox inbox;
  Outbox outbox;
  std::vector<std::shared_ptr<ServerConn>> touched;  // to flush after this round of input

  State(asio::any_io_executor ex, Udp::socket s)
      : strand(asio::make_strand(ex)), socket(std::move(s)) {}

  void receive();
  void on_datagram(const Address& from, std::span<const std::uint8_t> data);
  std::optional<Admission> admit(const Address& from, const ngtcp2_pkt_hd& hd);
  void send_retry(const Address& to, const ngtcp2_pkt_hd& hd);
  void at_limit();
  void accept(const Address& from, std::span<const std::uint8_t> data, const ngtcp2_pkt_hd& hd,
              Admission admission);
  void read(const std::shared_ptr<ServerConn>& c, const Address& from,
            std::span<const std::uint8_t> data);
  void answer(const std::shared_ptr<ServerConn>& c);
  void flush(const std::shared_ptr<ServerConn>& c);
  void end_handshake(ServerConn& c);
  void fail(const std::shared_ptr<ServerConn>& c, int rv);
  void send_close(const std::shared_ptr<ServerConn>& c);
  void arm(const std::shared_ptr<ServerConn>& c);
  void on_timer(const std::shared_ptr<ServerConn>& c);
  void remove(const std::shared_ptr<ServerConn>& c);
  void close_all();
  std::shared_ptr<Credentials> credentials();
};

struct ServerConn : Conn, std::enable_shared_from_this<ServerConn> {
  enum class Phase { handshaking, answered, closing, draining, gone };
  State* state = nullptr;
  Phase phase = Phase::handshaking;
  std::vector<CidKey> cids;
  std::shared_ptr<Credentials> credentials;
  // Held while the handshake is open: counted in `handshakes`, with a share of its source.
  bool counted = false;
  net::SourceLimiter::Slot slot;
  asio::steady_timer timer;
  std::uint64_t armed = UINT64_MAX;
  std::uint64_t close_by = UINT64_MAX;  // answered: when we stop waiting for the client
  std::uint64_t linger_until = 0;       // closing or draining: when the connection is forgotten
  int close_resends = 0;

  explicit ServerConn(State* s) : state(s), timer(s->strand) {}
};

ServerConn& server_conn(void* user_data) {
  return *static_cast<ServerConn*>(static_cast<Conn*>(user_data));
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                          void* user_data) {
  if (cidlen != kCidLen) return NGTCP2_ERR_CALLBACK_FAILURE;
  auto& c = server_conn(user_data);
  new_cid(*cid);
  platform::crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  auto key = CidKey(cid->data, cid->datalen);
  c.state->by_cid[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
  return 0;
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = server_conn(user_data);
  auto key = CidKey(cid->data, cid->datalen);
  auto it = c.state->by_cid.find(key);
  if (it != c.state->by_cid.end() && it->second.get() == &c) c.state->by_cid.erase(it);
  std::erase(c.cids, key);
  return 0;
}

const ngtcp2_callbacks& server_callbacks() {
  static const ngtcp2_callbacks cb = [] {
    auto c = crypto_callbacks(true);
    c.get_new_connection_id = get_new_connection_id;
    c.remove_connection_id = remove_connection_id;
    return c;
  }();
  return cb;
}

void State::receive() {
  if (closed) return;
  socket.async_wait(
      Udp::socket::wait_read,
      asio::bind_executor(strand, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->closed) return;
        self->inbox.drain(self->socket.native_handle(),
                          [&](const Address& from, std::span<const std::uint8_t> d) {
                            self->on_datagram(from, d);
                          });
        for (auto& c : std::exchange(self->touched, {})) self->flush(c);
        self->outbox.flush(self->socket.native_handle());
        self->receive();
      }));
}

void State::on_datagram(const Address& from, std::span<const std::uint8_t> data) {
  ngtcp2_version_cid vc;
  // Clients speak QUIC v1 only; anything else is ignored rather than negotiated.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    auto c = it->second;
    read(c, from, data);
    return;
  }
  if (vc.version == 0) return;  // a short header for a connection we no longer have
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (connections >= kMaxConnections) {
    at_limit();
    return;
  }
  auto admission = admit(from, hd);
  if (!admission) return;
  refusing_logged = false;
  accept(from, data, hd, std::move(*admission));
}

std::optional<Admission> State::admit(const Address& from, const ngtcp2_pkt_hd& hd) {
  const auto source = from.endpoint().address();
  if (quic::carries_retry_token(hd)) {
    auto original = quic::verify_retry_token(retry_secret, hd, from);
    if (!original) return std::nullopt;
    auto slot = validated->try_acquire(source);
    if (!slot) {
      at_limit();
      return std::nullopt;
    }
    return Admission{std::move(*slot), original};
  }
  if (handshakes < kRetryAbove) {
    if (auto slot = fresh->try_acquire(source)) return Admission{std::move(*slot), std::nullopt};
  }
  send_retry(from, hd);
  return std::nullopt;
}

void State::send_retry(const Address& to, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  new_cid(scid);
  const auto n = quic::write_retry(retry_secret, hd, to, scid, {outbox.reserve(), kMaxDatagram});
  if (n > 0) outbox.commit(to, n);
}

void State::at_limit() {
  if (refusing_logged) return;
  platform::log::warn(kTarget,
                      "address discovery is at its connection limit; ignoring new clients");
  refusing_logged = true;
}

std::shared_ptr<Credentials> State::credentials() {
  auto pem = source ? source() : nullptr;
  if (!pem) return nullptr;
  // The same object as last time: the same certificate, already loaded (or already refused).
  if (!last_pem.owner_before(pem) && !pem.owner_before(last_pem) && !last_pem.expired()) {
    return last_credentials;
  }
  last_pem = pem;
  last_credentials = nullptr;
  auto fresh = std::make_shared<Credentials>();
  int rv = gnutls_certificate_allocate_credentials(&fresh->cred);
  if (rv >= 0) {
    const auto key_text = pem->key_pem.expose();
    gnutls_datum_t chain{reinterpret_cast<unsigned char*>(const_cast<char*>(pem->chain_pem.data())),
                         static_cast<unsigned>(pem->chain_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_text.data())),
                       static_cast<unsigned>(key_text.size())};
    rv = gnutls_certificate_set_x509_key_mem2(fresh->cred, &chain, &key, GNUTLS_X509_FMT_PEM,
                                              nullptr, 0);
  }
  if (rv < 0) {
    platform::log::warn(kTarget, "address discovery certificate is unusable",
                        {{"error", gnutls_strerror(rv)}});
    return nullptr;
  }
  platform::log::info(kTarget, "address discovery certificate loaded");
  last_credentials = fresh;
  return fresh;
}

void State::accept(const Address& from, std::span<const std::uint8_t> data, const ngtcp2_pkt_hd& hd,
                   Admission admission) {
  auto c = std::make_shared<ServerConn>(this);
  c->alpns = {std::string(kQadAlpn)};
  c->local = local;
  c->remote = from;
  ngtcp2_path path{c->local.addr(), c->remote.addr(), nullptr};
  ngtcp2_settings settings;
  fill_settings(settings, kHandshakeTimeout);
  ngtcp2_transport_params params;
  fill_params(params, kCloseWait);
  quic::set_original_ids(hd, admission.retried_from, settings, params);
  ngtcp2_cid scid;
  new_cid(scid);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &server_callbacks(),
                             &settings, &params, nullptr, static_cast<Conn*>(c.get())) != 0) {
    c->conn = nullptr;
    return;
  }
  // Asked for every handshake, so a renewed certificate is served at once. Without one the
  // session has no credentials and the handshake fails with an alert the client sees.
  c->credentials = credentials();
  if (!c->credentials) {
    platform::log::debug(kTarget, "no certificate for address discovery; refusing the handshake");
  }
  if (auto attached =
          platform::quic::attach_tls(*c, true, c->credentials ? c->credentials->cred : nullptr);
      !attached) {
    platform::log::debug(kTarget, "TLS session set-up failed", {{"error", attached.error()}});
    return;
  }
  c->slot = std::move(admission.slot);
  c->cids = {CidKey(scid.data, scid.datalen), CidKey(hd.dcid.data, hd.dcid.datalen)};
  for (const auto& k : c->cids) by_cid[k] = c;
  c->counted = true;
  ++handshakes;
  ++connections;
  read(c, from, data);
}

void State::read(const std::shared_ptr<ServerConn>& c, const Address& from,
                 std::span<const std::uint8_t> data) {
  if (c->phase == ServerConn::Phase::closing) {
    // The client did not get our close: say it again, a bounded number of times.
    if (c->close_resends++ < kMaxCloseResends) send_close(c);
    return;
  }
  if (c->phase != ServerConn::Phase::handshaking && c->phase != ServerConn::Phase::answered) return;
  Address remote = from;
  ngtcp2_path path{c->local.addr(), remote.addr(), nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data.data(), data.size(), now_ns());
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  if (c->phase == ServerConn::Phase::handshaking && ngtcp2_conn_get_handshake_completed(c->conn)) {
    answer(c);
  }
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

void State::end_handshake(ServerConn& c) {
  if (!c.counted) return;
  c.counted = false;
  --handshakes;
  c.slot = {};
}

void State::answer(const std::shared_ptr<ServerConn>& c) {
  end_handshake(*c);
  c->phase = ServerConn::Phase::answered;
  c->close_by = now_ns() + kCloseWait;
  // The address of the path the handshake completed on: where the client's packets come from.
  const ngtcp2_path* path = ngtcp2_conn_get_path(c->conn);
  const auto seen = Address::from(path->remote).endpoint();
  if (ngtcp2_conn_open_uni_stream(c->conn, &c->send_stream, nullptr) != 0) {
    // The client allowed no stream from us: it cannot hear the answer.
    c->close_application(1);
    c->phase = ServerConn::Phase::closing;
    c->linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
    send_close(c);
    return;
  }
  c->send_bytes = encode_answer(seen);
  platform::log::trace(kTarget, "address discovery answered");
}

void State::flush(const std::shared_ptr<ServerConn>& c) {
  if (c->phase == ServerConn::Phase::handshaking || c->phase == ServerConn::Phase::answered) {
    if (int rv = c->write(outbox, now_ns()); rv != 0) {
      fail(c, rv);
      return;
    }
  }
  arm(c);
}

void State::fail(const std::shared_ptr<ServerConn>& c, int rv) {
  const auto why = c->close_for_error(rv);
  if (c->phase == ServerConn::Phase::handshaking) {
    platform::log::debug(kTarget, "address discovery handshake failed", {{"error", why}});
  }
  // A connection in its closing period holds no handshake place.
  end_handshake(*c);
  if (!c->close_packet.empty()) {
    c->phase = ServerConn::Phase::closing;
    send_close(c);
  } else if (rv == NGTCP2_ERR_DRAINING) {
    c->phase = ServerConn::Phase::draining;
  } else {
    remove(c);
    return;
  }
  c->linger_until = now_ns() + 3 * ngtcp2_conn_get_pto(c->conn);
  arm(c);
}

void State::send_close(const std::shared_ptr<ServerConn>& c) {
  if (c->close_packet.empty()) return;
  std::memcpy(outbox.reserve(), c->close_packet.data(), c->close_packet.size());
  outbox.commit(c->remote, c->close_packet.size());
}

void State::arm(const std::shared_ptr<ServerConn>& c) {
  using Phase = ServerConn::Phase;
  if (c->phase == Phase::gone) return;
  const std::uint64_t deadline = (c->phase == Phase::closing || c->phase == Phase::draining)
                                     ? c->linger_until
                                     : std::min(ngtcp2_conn_get_expiry(c->conn), c->close_by);
  if (deadline == c->armed) return;
  c->armed = deadline;
  c->timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
  c->timer.async_wait([self = shared_from_this(), c](boost::system::error_code ec) {
    if (ec) return;  // moved, or the connection is gone
    c->armed = UINT64_MAX;
    self->on_timer(c);
    self->outbox.flush(self->socket.native_handle());
  });
}

void State::on_timer(const std::shared_ptr<ServerConn>& c) {
  using Phase = ServerConn::Phase;
  const auto now = now_ns();
  if (c->phase == Phase::gone) return;
  if (c->phase == Phase::closing || c->phase == Phase::draining) {
    if (now >= c->linger_until) {
      remove(c);
    } else {
      arm(c);
    }
    return;
  }
  if (c->phase == Phase::answered && now >= c->close_by) {
    c->close_application(0);
    c->phase = Phase::closing;
    c->linger_until = now + 3 * ngtcp2_conn_get_pto(c->conn);
    send_close(c);
    arm(c);
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(c->conn, now); rv != 0) {
    fail(c, rv);
    return;
  }
  flush(c);
}

void State::remove(const std::shared_ptr<ServerConn>& c) {
  if (c->phase == ServerConn::Phase::gone) return;
  end_handshake(*c);
  c->phase = ServerConn::Phase::gone;
  --connections;
  for (const auto& k : c->cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  c->cids.clear();
  c->timer.cancel();
}

void State::close_all() {
  if (closed) return;
  closed = true;
  std::vector<std::shared_ptr<ServerConn>> all;
  for (auto& [key, c] : by_cid) {
    if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
  }
  for (auto& c : all) {
    // Best effort: tell live clients we are going.
    if (c->phase == ServerConn::Phase::handshaking || c->phase == ServerConn::Phase::answered) {
      c->close_application(0);
      send_close(c);
    }
    remove(c);
  }
  outbox.flush(socket.native_handle());
  boost::system::error_code ignored;
  socket.close(ignored);
}

class QadServerImpl final : public QadServer {
 public:
  explicit QadServerImpl(std::shared_ptr<State> state, Udp::endpoint local)
      : state_(std::move(state)), local_(local) {}
  ~QadServerImpl() override { close(); }
  Udp::endpoint local_endpoint() const override { return local_; }
  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(state_->strand, [state = state_] { state->close_all(); });
  }

 private:
  std::shared_ptr<State> state_;
  Udp::endpoint local_;
  std::atomic<bool> closed_{false};  // the relay's stop and the destructor both close
};

}  // namespace

tl::expected<std::unique_ptr<QadServer>, std::string> QadServer::bind(
    boost::asio::any_io_executor executor, QadConfig config) {
  auto fail = [&](const boost::system::error_code& ec) {
    std::ostringstream text;
    text << "cannot bind the address discovery socket " << config.bind << ": " << ec.message();
    return tl::make_unexpected(text.str());
  };
  boost::system::error_code ec;
  Udp::socket socket(executor);
  socket.open(config.bind.protocol(), ec);
  if (!ec) socket.bind(config.bind, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(ec);
  // Room for a burst of Initials while handshakes are being worked through; beyond the
  // system's cap only where we may force it.
  constexpr int kBuffer = 4 << 20;
  const int fd = socket.native_handle();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kBuffer, sizeof kBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
  }
  const auto local = socket.local_endpoint(ec);
  if (ec) return fail(ec);
  auto state = std::make_shared<State>(executor, std::move(socket));
  state->local = Address::from(local);
  state->source = std::move(config.certificate);
  asio::post(state->strand, [state] { state->receive(); });
  std::ostringstream address;
  address << local;
  platform::log::debug(kTarget, "address discovery listening", {{"address", address.str()}});
  return std::unique_ptr<QadServer>(new QadServerImpl(std::move(state), local));
}

}  // namespace platform::relay
