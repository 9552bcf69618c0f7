// The Pkarr relay endpoint: the checks in their fixed order (method, key, rate, in-flight,
// body), then the store work on the pool for blocking work.
#include <boost/asio/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "vorn/server/http.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
namespace runtime = platform::runtime;
using beast_http::status;

constexpr std::string_view kTarget = "vorn_server::http";

using StoreAnswer = tl::expected<HttpResponse, std::string>;

// The blocking part: verify, store or look up. A storage error stops the server.
StoreAnswer serve_pkarr_request(runtime::Permit permit, std::shared_ptr<PkarrStore> store,
                                PkarrPublicKey key, std::optional<std::string> body,
                                runtime::CancellationToken storage_failure) {
  (void)permit;  // held until the store work is over, whatever the request does meanwhile
  auto failed = [&storage_failure](const PkarrStoreError& error) -> StoreAnswer {
    platform::log::error(kTarget, "durable Pkarr operation failed", {{"error", error.message()}});
    storage_failure.cancel();
    return tl::unexpected(error.message());
  };
  if (body) {
    tl::expected<SignedPacket, std::string> packet = tl::unexpected(std::string());
    try {
      packet = SignedPacket::from_relay_payload(key, *body);
    } catch (const std::exception& error) {
      // Whatever a crafted body does to the parser, it is the body's fault, not the store's.
      packet = tl::unexpected(std::string(error.what()));
    }
    if (!packet) return static_response(status::bad_request, "invalid signed Pkarr relay payload");
    auto stored = store->put(*packet);
    if (!stored) {
      if (stored.error().is_full()) {
        return static_response(status::insufficient_storage, "Pkarr store at capacity");
      }
      return failed(stored.error());
    }
    return empty_response(status::no_content);
  }
  auto found = store->get(key);
  if (!found) return failed(found.error());
  if (!*found) return static_response(status::not_found, "not found");
  HttpResponse response = static_bytes_response(status::ok, std::move(**found));
  response.set(beast_http::field::content_type, "application/x-pkarr-signed-packet");
  return response;
}

}  // namespace

bool RateWindow::admit() {
  std::lock_guard lock(lock_);
  const auto now = clock_();
  if (now - start_ >= std::chrono::seconds(1)) {
    start_ = now;
    count_ = 0;
  }
  if (count_ >= limit_) return false;
  ++count_;
  return true;
}

asio::awaitable<HttpResponse> handle_pkarr_request(const HttpRequestHead& request,
                                                   std::string_view key_text, RequestBody& body,
                                                   const HttpState& state) {
  const std::shared_ptr<PkarrRelay> relay = state.pkarr;
  if (!relay) co_return static_response(status::not_found, "not found");
  const bool is_put = request.method() == beast_http::verb::put;
  if (!is_put && request.method() != beast_http::verb::get) {
    co_return static_response(status::method_not_allowed, "GET or PUT required");
  }
  auto key = PkarrPublicKey::parse(key_text);
  if (!key) co_return static_response(status::bad_request, "invalid z-base-32 key");
  if (!relay->window.admit()) {
    co_return static_response(status::too_many_requests, "Pkarr request rate exceeded");
  }
  std::optional<runtime::Permit> permit = relay->in_flight.try_acquire();
  if (!permit) co_return static_response(status::service_unavailable, "Pkarr busy");

  std::optional<std::string> payload;
  if (is_put) {
    auto collected = co_await body.read(kPkarrMaxPayload, relay->body_timeout);
    if (!collected) {
      switch (collected.error()) {
        case BodyError::timed_out:
          co_return static_response(status::request_timeout, "request body timed out");
        case BodyError::too_large:
          co_return static_response(status::payload_too_large,
                                    "Pkarr relay payload exceeds 1072 bytes");
        case BodyError::invalid:
          co_return static_response(status::bad_request, "invalid request body");
      }
    }
    payload = std::move(*collected);
  }

  auto job = [permit = std::move(*permit), store = relay->store, key = *key,
              payload = std::move(payload), token = state.storage_failure]() mutable {
    return serve_pkarr_request(std::move(permit), std::move(store), key, std::move(payload),
                               std::move(token));
  };
  auto answered = co_await runtime::spawn_blocking(std::move(job));
  if (!answered && answered.error().cancelled()) {
    // The request stopped waiting (its connection's bound, the web front's stop): it ends
    // here. The job runs on to its end and reports a real storage error itself.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  std::optional<std::string> failure;
  if (!answered) {
    failure = answered.error().message();
  } else if (!*answered) {
    failure = answered->error();
  } else {
    co_return std::move(**answered);
  }
  platform::log::error(kTarget, "Pkarr storage failure; stopping server", {{"error", *failure}});
  state.storage_failure.cancel();
  co_return static_response(status::service_unavailable, "Pkarr storage unavailable");
}

}  // namespace vorn::server
