/*
 * Drives the ACME protocol from the directory to an issued certificate. Every signed request goes
 * through post, which fetches the directory and a nonce when they are missing, signs with the
 * account key and tries again when the nonce is refused. open_account must succeed before order:
 * it loads directory_ and sets kid_, which order and the requests after it depend on. order then
 * places the order, runs authorize for each listed authorization, polls until the order is ready,
 * sends the certificate request, polls again and downloads the chain. Failures travel up as
 * AcmeError values, and the cancellation token is watched during the waits between polls.
 */
#include "session.h"

#include <ctime>

#include "challenge.h"
#include "jws.h"
#include "platform/runtime/time.h"
#include "platform/url/url.h"
#include "shared.h"

namespace platform::acme {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

// Counts all sends of one request, the first included, so a request goes out at most five times.
constexpr int nonce_attempts = 5;
constexpr int poll_attempts = 60;
constexpr const char* jose = "application/jose+json";
constexpr const char* bad_nonce = "urn:ietf:params:acme:error:badNonce";

AcmeError error(std::string text) { return AcmeError{std::move(text)}; }

// Parsing doesn't throw here: damaged text, and valid JSON that is not an object, both come back
// as null. Callers test is_null or let string_member turn it into empty strings.
json parse_object(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed : json();
}

// A missing member, one of another type and a non-object all give an empty string, so callers need
// just one check for untrusted server data.
std::string string_member(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// "type: detail" of a problem document, or the bare status.
std::string problem_text(const json& problem, unsigned status) {
  std::string type = string_member(problem, "type");
  std::string detail = string_member(problem, "detail");
  if (type.empty() && detail.empty()) return "HTTP status " + std::to_string(status);
  if (detail.empty()) return type;
  return type.empty() ? detail : type + ": " + detail;
}

AcmeError refused(const std::string& what, const HttpResponse& response) {
  return error("ACME " + what +
               " refused: " + problem_text(parse_object(response.body), response.status));
}

// A Location header as an absolute URL. An absolute one is kept exactly as sent, since the
// account URL must come back byte for byte as the kid; a relative one is resolved.
std::optional<std::string> absolute(const std::string& base,
                                    const std::optional<std::string>& location) {
  // Gives no value when the header is missing or empty or can't be resolved; both callers treat
  // that as a failed request.
  if (!location || location->empty()) return std::nullopt;
  if (url::Url::parse(*location)) return location;
  auto base_url = url::Url::parse(base);
  if (!base_url) return std::nullopt;
  auto joined = base_url->join(*location);
  if (!joined) return std::nullopt;
  return joined->text();
}

bool is_success(const HttpResponse& response) {
  return response.status >= 200 && response.status < 300;
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(const std::string& value,
                                                      std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Ten or more digits are capped before std::stol could overflow; at most nine always fit.
    // "120" gives 120 seconds.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stol(value));
  }
  std::tm tm{};
  const char* end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date makes the value invalid, and the caller falls back to its own
  // interval.
  if (end == nullptr || *end != '\0') return std::nullopt;
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (when <= now) return std::chrono::seconds(0);
  // Rounded up so that the next request is not early: 1.2 seconds left gives 2. A date already
  // past gave 0 above.
  return std::chrono::ceil<std::chrono::seconds>(when - now);
}

// config_ refers into shared, so shared must outlive the session. The account key is owned from
// here on.
Session::Session(detail::Shared& shared, pki::PKey account_key, runtime::CancellationToken stop)
    : shared_(shared),
      config_(shared.config),
      http_(shared.config.request_timeout),
      account_key_(std::move(account_key)),
      stop_(std::move(stop)) {}

asio::awaitable<Result<void>> Session::fetch_directory() {
  HttpRequest request{"GET", config_.directory_url, {}, "application/json", {}};
  auto response = co_await http_.send(request);
  if (!response) co_return tl::unexpected(error("ACME directory unreachable: " + response.error()));
  if (!is_success(*response)) co_return tl::unexpected(refused("directory", *response));
  json body = parse_object(response->body);
  Directory directory{string_member(body, "newNonce"), string_member(body, "newAccount"),
                      string_member(body, "newOrder")};
  if (directory.new_nonce.empty() || directory.new_account.empty() || directory.new_order.empty()) {
    co_return tl::unexpected(error("ACME directory lacks newNonce, newAccount or newOrder"));
  }
  // Stored only once all three URLs are there, so after a failure directory_ is unchanged and a
  // later call fetches it again.
  directory_ = std::move(directory);
  co_return Result<void>();
}

asio::awaitable<Result<void>> Session::fetch_nonce() {
  HttpRequest request{"HEAD", directory_->new_nonce, {}, {}, {}};
  auto response = co_await http_.send(request);
  if (!response) co_return tl::unexpected(error("ACME newNonce failed: " + response.error()));
  auto nonce = response->header("replay-nonce");
  // A success status without a nonce is a failure too, since nothing could be signed with it.
  if (!is_success(*response) || !nonce || nonce->empty()) {
    co_return tl::unexpected(refused("newNonce", *response));
  }
  nonce_ = *nonce;
  co_return Result<void>();
}

// Returns the server's answer whatever its status, apart from badNonce, so each caller checks
// is_success itself. A null payload makes the request a read.
asio::awaitable<Result<HttpResponse>> Session::post(const std::string& url,
                                                    const ordered_json* payload,
                                                    const std::string& accept) {
  if (!directory_) {
    auto fetched = co_await fetch_directory();
    if (!fetched) co_return tl::unexpected(fetched.error());
  }
  for (int attempt = 0; attempt < nonce_attempts; ++attempt) {
    if (nonce_.empty()) {
      auto fetched = co_await fetch_nonce();
      if (!fetched) co_return tl::unexpected(fetched.error());
    }
    // Taken out of nonce_ before the request is sent, because a nonce is good for one request
    // only. If signing or sending fails, the next call starts with a new one.
    std::string nonce = std::exchange(nonce_, {});
    // Signed anew on each attempt, since the nonce is part of the signed header. With kid_ empty
    // the header carries the public key itself.
    auto body = jws::sign(jws::Signer{account_key_.get(), kid_}, nonce, url, payload);
    if (!body) co_return tl::unexpected(error(body.error()));
    HttpRequest request{"POST", url, jose, accept, std::move(*body)};
    auto response = co_await http_.send(request);
    if (!response) co_return tl::unexpected(error("ACME request failed: " + response.error()));
    // Every answer carries the next nonce; a refused one is simply replaced by it.
    if (auto next = response->header("replay-nonce")) nonce_ = *next;
    // Only this one refusal is retried. If the answer brought a nonce, the next attempt uses it;
    // otherwise nonce_ is still empty and fetch_nonce runs.
    if (response->status == 400 &&
        string_member(parse_object(response->body), "type") == bad_nonce) {
      continue;
    }
    co_return std::move(*response);
  }
  co_return tl::unexpected(error("ACME server refused " + std::to_string(nonce_attempts) +
                                 " nonces in a row (" + bad_nonce + ")"));
}

asio::awaitable<Result<AcmeEvent>> Session::open_account() {
  // post would fetch the directory as well, but new_account is read from it before post is
  // entered.
  if (!directory_) {
    auto fetched = co_await fetch_directory();
    if (!fetched) co_return tl::unexpected(fetched.error());
  }
  ordered_json payload;
  payload["termsOfServiceAgreed"] = true;
  payload["contact"] = config_.contacts;
  // newAccount has to be signed with the key itself and not an account URL. If the request then
  // fails, kid_ stays empty and has_account reports false.
  kid_.clear();
  auto response = co_await post(directory_->new_account, &payload);
  if (!response) co_return tl::unexpected(response.error());
  if (!is_success(*response)) co_return tl::unexpected(refused("newAccount", *response));
  auto location = absolute(directory_->new_account, response->header("location"));
  if (!location) {
    co_return tl::unexpected(error("ACME newAccount answered without the account URL"));
  }
  kid_ = *location;
  // 201 means that the server created the account now; any other success status means the key was
  // already registered.
  co_return response->status == 201 ? AcmeEvent::AccountCreated : AcmeEvent::AccountFound;
}

asio::awaitable<Result<Session::Fetched>> Session::fetch_object(const std::string& url,
                                                                const std::string& what) {
  auto response = co_await post(url, nullptr);
  if (!response) co_return tl::unexpected(response.error());
  if (!is_success(*response)) co_return tl::unexpected(refused(what, *response));
  json body = parse_object(response->body);
  if (body.is_null()) co_return tl::unexpected(error("ACME " + what + " is not a JSON object"));
  Fetched fetched{std::move(body), response->header("retry-after").value_or("")};
  co_return fetched;
}

// True when the full time has passed, false when the stop request came first: a value from
// with_timeout means that cancelled() finished in time.
asio::awaitable<bool> Session::pause(std::chrono::steady_clock::duration duration) {
  auto stopped = co_await runtime::with_timeout(stop_.cancelled(), duration);
  co_return !stopped.has_value();
}

// Returns the object as soon as its status is neither "pending" nor "processing". That includes
// "invalid" and a missing status, so callers must check what they got.
asio::awaitable<Result<json>> Session::poll(const std::string& url, const std::string& what) {
  for (int attempt = 0; attempt < poll_attempts; ++attempt) {
    auto fetched = co_await fetch_object(url, what);
    if (!fetched) co_return tl::unexpected(fetched.error());
    std::string status = string_member(fetched->object, "status");
    if (status != "pending" && status != "processing") co_return std::move(fetched->object);
    std::chrono::steady_clock::duration wait = config_.poll_interval;
    if (!fetched->retry_after.empty()) {
      if (auto asked = parse_retry_after(fetched->retry_after, config_.clock())) {
        // The server's wish is honoured up to the configured limit: with a limit of 30 seconds, a
        // Retry-After of 120 waits 30. A value that can't be parsed leaves poll_interval in place.
        wait = std::min<std::chrono::steady_clock::duration>(*asked, config_.longest_poll_wait);
      }
    }
    auto waited = co_await pause(wait);
    if (!waited) co_return tl::unexpected(error("ACME maintenance is stopping"));
  }
  co_return tl::unexpected(error("ACME " + what + " stayed pending"));
}

asio::awaitable<Result<void>> Session::authorize(const std::string& authorization_url) {
  auto fetched = co_await fetch_object(authorization_url, "authorization");
  if (!fetched) co_return tl::unexpected(fetched.error());
  json* authorization = &fetched->object;
  std::string status = string_member(*authorization, "status");
  // The server may still hold a valid authorization for the host; then there is nothing to prove.
  if (status == "valid") co_return Result<void>();
  if (status != "pending") {
    co_return tl::unexpected(error("ACME authorization is " + status));
  }
  std::string host = string_member((*authorization)["identifier"], "value");
  // Guards against answering a challenge for a name that this client was not configured for.
  if (host != config_.host) {
    co_return tl::unexpected(error("ACME authorization for an unexpected host: " + host));
  }
  // Stays null if no tls-alpn-01 entry is offered; token and URL are then empty and the check
  // below reports it.
  json challenge;
  for (const json& offered : (*authorization)["challenges"]) {
    if (string_member(offered, "type") == "tls-alpn-01") challenge = offered;
  }
  std::string token = string_member(challenge, "token");
  std::string challenge_url = string_member(challenge, "url");
  if (token.empty() || challenge_url.empty()) {
    co_return tl::unexpected(error("ACME server offers no tls-alpn-01 challenge for " + host));
  }
  auto certificate = challenge_certificate(host, jws::key_authorization(token, account_key_.get()));
  if (!certificate) co_return tl::unexpected(error(certificate.error()));

  // Served only from here until the authorization is decided.
  shared_.set_challenge(host, *certificate);
  // The destructor takes the certificate away on every way out of the coroutine: each co_return
  // below, an exception, or the frame being destroyed while suspended.
  struct Withdraw {
    detail::Shared& shared;
    std::string host;
    ~Withdraw() { shared.clear_challenge(host); }
  } withdraw{shared_, host};

  // An empty object tells the server to start validating. A null payload would only read the
  // challenge.
  ordered_json empty = ordered_json::object();
  auto answered = co_await post(challenge_url, &empty);
  if (!answered) co_return tl::unexpected(answered.error());
  if (!is_success(*answered)) co_return tl::unexpected(refused("challenge", *answered));
  auto decided = co_await poll(authorization_url, "authorization");
  if (!decided) co_return tl::unexpected(decided.error());
  status = string_member(*decided, "status");
  if (status == "valid") co_return Result<void>();
  std::string reason;
  // The reason for a failure sits in the challenge that was tried, not in the authorization
  // itself. If several carry an error, the last one is reported.
  for (const json& tried : (*decided)["challenges"]) {
    if (tried.is_object() && tried.contains("error")) reason = problem_text(tried["error"], 0);
  }
  co_return tl::unexpected(error("ACME authorization for " + host + " is " + status +
                                 (reason.empty() ? std::string() : ": " + reason)));
}

asio::awaitable<Result<std::shared_ptr<const CertifiedKey>>> Session::order(
    std::function<void()> placed) {
  ordered_json identifier;
  identifier["type"] = "dns";
  identifier["value"] = config_.host;
  ordered_json payload;
  payload["identifiers"] = ordered_json::array({identifier});
  // directory_ is read without a check, so open_account must have succeeded on this session
  // before.
  auto created = co_await post(directory_->new_order, &payload);
  if (!created) co_return tl::unexpected(created.error());
  if (!is_success(*created)) co_return tl::unexpected(refused("newOrder", *created));
  auto order_url = absolute(directory_->new_order, created->header("location"));
  json order = parse_object(created->body);
  if (!order_url || order.is_null()) {
    co_return tl::unexpected(error("ACME newOrder answered without an order"));
  }
  // Runs before any authorization, so the caller learns of the order even if a later step fails.
  // An empty function would throw here.
  placed();

  if (order["authorizations"].is_array()) {
    // Handled one after the other; the first failure ends the whole order.
    for (const json& authorization : order["authorizations"]) {
      if (!authorization.is_string()) continue;
      auto done = co_await authorize(authorization.get<std::string>());
      if (!done) co_return tl::unexpected(done.error());
    }
  }
  // The order turns "ready" once its authorizations are valid. Any other final status, "valid"
  // included, stops here, because finalize is only accepted for a ready order.
  auto ready = co_await poll(*order_url, "order");
  if (!ready) co_return tl::unexpected(ready.error());
  std::string status = string_member(*ready, "status");
  if (status != "ready") {
    co_return tl::unexpected(
        error("ACME order is " + status + ": " + problem_text((*ready)["error"], 0)));
  }

  // Each order gets its own new key, separate from the account key. It lives only in this
  // coroutine until the chain arrives, so a failure on the way discards it.
  auto key = pki::generate_p256();
  if (!key) co_return tl::unexpected(error(key.error()));
  auto csr = pki::make_csr(key->get(), config_.host);
  if (!csr) co_return tl::unexpected(error(csr.error()));
  ordered_json finalize;
  finalize["csr"] = jws::base64url(*csr);
  auto finalized = co_await post(string_member(*ready, "finalize"), &finalize);
  if (!finalized) co_return tl::unexpected(finalized.error());
  if (!is_success(*finalized)) co_return tl::unexpected(refused("finalize", *finalized));
  // Finalize may return while the certificate is still being issued, so the order is polled again.
  // The certificate URL is expected only on a "valid" order; a status still at "ready" ends in the
  // error below.
  auto issued = co_await poll(*order_url, "order");
  if (!issued) co_return tl::unexpected(issued.error());
  std::string certificate_url = string_member(*issued, "certificate");
  if (string_member(*issued, "status") != "valid" || certificate_url.empty()) {
    co_return tl::unexpected(
        error("ACME order is " + string_member(*issued, "status") + " after finalize"));
  }
  auto downloaded = co_await post(certificate_url, nullptr, "application/pem-certificate-chain");
  if (!downloaded) co_return tl::unexpected(downloaded.error());
  if (!is_success(*downloaded)) co_return tl::unexpected(refused("certificate", *downloaded));
  auto certified =
      CertifiedKey::from_pem(downloaded->body, pki::private_key_pem(key->get()).expose());
  if (!certified) {
    co_return tl::unexpected(error("ACME certificate unusable: " + certified.error()));
  }
  co_return std::move(*certified);
}

}  // namespace platform::acme
