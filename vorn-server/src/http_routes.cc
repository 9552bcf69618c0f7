// Routing of one request: stopping and query checks, then the bootstrap document, the Pkarr
// relay and the embedded relay's paths by exact path; everything else is 404.
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <string>

#include "platform/log/log.h"
#include "vorn/server/http.h"

namespace vorn::server {
namespace {

namespace asio = boost::asio;
using beast_http::status;

// Turns one parsed request head into a response, leaving the body unread until a handler asks for
// it through RequestBody. An accepted relay upgrade yields more than a response: serve_relay also
// leaves the permit, the service and the request headers in the UpgradeSlot. The connection code
// finds them there with holds_relay_permit once the 101 answer is written, and hands the stream
// over. Fixed answers are built by static_bytes_response, which gives them their common headers.
constexpr std::string_view kTarget = "vorn_server::http";
constexpr std::string_view kPkarrPrefix = "/pkarr/";
// Compared whole, so "/relay/" is not found. These paths exist only while a relay service is
// published.
constexpr std::string_view kRelayPaths[] = {"/ping", "/relay", "/healthz", "/generate_204"};
constexpr std::chrono::seconds kRelayBodyTimeout{10};

// The cause goes to the log only; the client gets a generic 500.
HttpResponse dispatch_failed(std::string_view error) {
  platform::log::error(kTarget, "HTTP dispatch failed", {{"error", error}});
  return static_response(status::internal_server_error, "internal service error");
}

// The raw path of the request target; nothing when it does not parse. A target that starts
// with '/' is a path whole: read as a URI reference, "//evil/x" would lose "evil" as an
// authority. Otherwise only the absolute form is taken, its empty path being "/".
std::optional<std::string> request_path(std::string_view target) {
  if (target.starts_with('/')) {
    auto origin = boost::urls::parse_origin_form(target);
    if (!origin) return std::nullopt;
    // The path stays percent-encoded, so "/%70ing" does not match "/ping".
    return std::string(origin->encoded_path());
  }
  auto absolute = boost::urls::parse_absolute_uri(target);
  if (!absolute) return std::nullopt;
  std::string path(absolute->encoded_path());
  if (path.empty()) path = "/";
  return path;
}

HttpResponse serve_bootstrap(const HttpRequestHead& request, const HttpState& state) {
  if (request.method() != beast_http::verb::get) {
    return static_response(status::method_not_allowed, "GET required");
  }
  // Copied out so that the borrow ends with this statement, before the document is serialized.
  std::optional<BootstrapDocument> document = *state.bootstrap.borrow();
  if (!document) return static_response(status::service_unavailable, "coordinator is not ready");
  std::string json = serialize_bootstrap_document(*document);
  if (json.size() > kMaxBootstrapBytes) {
    return dispatch_failed("bootstrap exceeds maximum response size");
  }
  HttpResponse response = static_bytes_response(status::ok, std::move(json));
  response.set(beast_http::field::content_type, "application/json");
  // Replaces the "no-store" set by static_bytes_response, letting caches keep the document for 60
  // seconds.
  response.set(beast_http::field::cache_control, "public, max-age=" + std::to_string(60));
  return response;
}

asio::awaitable<HttpResponse> serve_relay(const HttpRequestHead& request, std::string_view path,
                                          RequestBody& body, const HttpState& state,
                                          UpgradeSlot& slot, std::string_view admission_key) {
  // This shared pointer keeps the service alive across the awaits below, even if another one is
  // published meanwhile.
  std::shared_ptr<RelayHttpService> service = *state.relay_service.borrow();
  if (!service) co_return static_response(status::not_found, "not found");
  std::optional<platform::runtime::Permit> permit;
  // Only a GET on "/relay" can become a long-lived connection, so only it needs a permit. Taking
  // it before the body is read turns away excess clients early. It stays local until the upgrade
  // is confirmed.
  if (path == "/relay" && request.method() == beast_http::verb::get) {
    permit = slot.relay_permits.try_acquire();
    if (!permit) {
      co_return static_response(status::service_unavailable, "public relay capacity exhausted");
    }
  }
  // Too large, too slow and malformed bodies all become 400. Reading the body to its end also lets
  // the connection be kept alive, since the connection code closes when part of it is left unread.
  auto collected = co_await body.read(kMaxHeaderBytes, kRelayBodyTimeout);
  if (!collected) co_return static_response(status::bad_request, "invalid request body");

  HttpRequest forwarded{HttpRequestHead(request)};
  forwarded.body() = std::move(*collected);
  // Only the server names the connection: whatever the client sent is replaced.
  forwarded.erase(kInternalConnectionHeader);
  // The key is the one admission gave this connection at registration, which ties the relay's view
  // of it to that entry.
  forwarded.set(kInternalConnectionHeader, admission_key);
  platform::relay::Headers headers;
  // Copied now because the request is moved into the service below; the copy includes the
  // connection header just set.
  if (permit) {
    for (const auto& field : forwarded) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }
  auto answered = co_await service->serve(std::move(forwarded));
  if (!answered) co_return dispatch_failed(answered.error());
  // All three fields are set under one lock, so whoever sees a permit in the slot also finds the
  // relay and headers. On any other answer the slot stays empty and no take-over follows.
  if (answered->result() == status::switching_protocols && permit) {
    std::lock_guard lock(slot.lock);
    slot.upgrade = std::move(permit);
    slot.relay = service;
    slot.upgrade_headers = std::move(headers);
  }
  co_return std::move(*answered);
}

}  // namespace

HttpResponse static_bytes_response(status code, std::string body) {
  HttpResponse response{code, 11};
  response.set(beast_http::field::cache_control, "no-store");
  response.set("x-content-type-options", "nosniff");
  response.body() = std::move(body);
  const auto kind = beast_http::to_status_class(code);
  if (code == status::no_content || code == status::not_modified ||
      kind == beast_http::status_class::informational) {
    // These answers have no body, so they carry no length either.
    response.body().clear();
    response.content_length(boost::none);
  } else {
    // Sets the length from the body, so an empty 404 announces 0 and a kept-alive client knows
    // where it ends.
    response.prepare_payload();
  }
  return response;
}

HttpResponse static_response(status code, std::string_view body) {
  return static_bytes_response(code, std::string(body));
}

HttpResponse empty_response(status code) { return static_bytes_response(code, {}); }

// Locks the same mutex under which serve_relay fills the slot.
bool holds_relay_permit(UpgradeSlot& slot) {
  std::lock_guard lock(slot.lock);
  return slot.upgrade.has_value();
}

asio::awaitable<HttpResponse> handle_http_request(const HttpRequestHead& request, RequestBody& body,
                                                  const HttpState& state, UpgradeSlot& slot,
                                                  std::string_view admission_key) {
  // Tested before routing, so while stopping even "/healthz" answers 503.
  if (state.storage_failure.is_cancelled() || state.web_stop.is_cancelled()) {
    co_return static_response(status::service_unavailable, "server is stopping");
  }
  const std::string_view target(request.target().data(), request.target().size());
  // A bare trailing '?' is refused too: "/ping?" gives 400.
  if (target.find('?') != std::string_view::npos) {
    co_return static_response(status::bad_request, "query parameters are not supported");
  }
  const std::optional<std::string> path = request_path(target);
  if (!path) co_return static_response(status::not_found, "not found");
  if (*path == kBootstrapPath) co_return serve_bootstrap(request, state);
  if (path->starts_with(kPkarrPrefix)) {
    // "/pkarr/abc" passes on "abc". The view points into the local path, which outlives the
    // handler because it is awaited here.
    auto answer = handle_pkarr_request(request, std::string_view(*path).substr(kPkarrPrefix.size()),
                                       body, state);
    co_return co_await std::move(answer);
  }
  for (std::string_view relay_path : kRelayPaths) {
    if (*path == relay_path) {
      auto answer = serve_relay(request, relay_path, body, state, slot, admission_key);
      co_return co_await std::move(answer);
    }
  }
  co_return static_response(status::not_found, "not found");
}

}  // namespace vorn::server
