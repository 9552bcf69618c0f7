// The run loop: one inbox request at a time, each carried out to its end (pool waits
// included) before the next is taken; the shutdown token is looked at first on every pass.
// What a run of requests that wait for nothing causes leaves for the shards together.
#include <optional>
#include <utility>

#include "coordinator_internal.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking.h"
#include "platform/runtime/select.h"
#include "platform/runtime/waker.h"

namespace vorn::coordinator {

namespace rt = platform::runtime;
using proto::SessionRejectReason;

namespace {

constexpr std::string_view kTarget = "vorn_coordinator::coordinator";

SessionRejectReason rejection_for(AccessError error) {
  switch (error) {
    case AccessError::Required:
      return SessionRejectReason::AuthenticationRequired;
    case AccessError::PasswordRequired:
      return SessionRejectReason::PasswordRequired;
    case AccessError::InvalidPassword:
      return SessionRejectReason::InvalidPassword;
    case AccessError::InviteExpired:
      return SessionRejectReason::InviteExpired;
    case AccessError::InviteExhausted:
      return SessionRejectReason::InviteExhausted;
    case AccessError::RateLimited:
      return SessionRejectReason::RateLimited;
    case AccessError::Storage:
      return SessionRejectReason::ServerUnavailable;
    case AccessError::InvalidInvite:
    case AccessError::InvalidSettings:
    case AccessError::InvalidDevice:
    case AccessError::OwnerDevice:
      break;
  }
  return SessionRejectReason::InvalidInvite;
}

bool is_privileged(const core::ClientCommand& command) {
  using C = core::ClientCommand;
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        return std::is_same_v<T, C::CreateRoom> || std::is_same_v<T, C::DeleteRoom> ||
               std::is_same_v<T, C::ClaimAdmin> || std::is_same_v<T, C::SetRole> ||
               std::is_same_v<T, C::RemoveDevice> || std::is_same_v<T, C::CreateInvite> ||
               std::is_same_v<T, C::ListInvites> || std::is_same_v<T, C::RevokeInvite> ||
               std::is_same_v<T, C::RevokeAllInvites> || std::is_same_v<T, C::EditRoom> ||
               std::is_same_v<T, C::MoveMember>;
      },
      command.value);
}

// Whether carrying the request out never waits: no storage job, no pool.
bool completes_at_once(const CoordinatorRequest& request) {
  if (const auto* session = std::get_if<CoordinatorRequest::Session>(&request.value)) {
    const auto* command = std::get_if<core::SessionAction::Command>(&session->action.value);
    return command == nullptr || !is_privileged(command->command);
  }
  return std::holds_alternative<CoordinatorRequest::UpdateSettings>(request.value) ||
         std::holds_alternative<CoordinatorRequest::ProtocolViolation>(request.value) ||
         std::holds_alternative<CoordinatorRequest::Disconnected>(request.value);
}

// Requests carried out before what they caused goes to the shards. The bound keeps the first
// one's events from waiting long behind the rest.
constexpr int kRequestsPerHandOff = 32;

}  // namespace

boost::asio::awaitable<void> Coordinator::run(rt::CancellationToken shutdown) {
  // From here on the loop ends once every handle is gone.
  own_sender_.reset();
  // Named sources: g++ 12 mishandles temporaries inside a co_await expression.
  const auto cancelled = shutdown.on_cancelled();
  const auto received = inbox_.on_recv();
  std::optional<CoordinatorRequest> taken;  // taken from the inbox and not yet carried out
  for (;;) {
    if (!taken) {
      auto next = co_await rt::biased_select(cancelled, received);
      if (next.index() == 0) break;
      taken = std::get<1>(std::move(next));
      if (!taken) break;
    } else if (shutdown.is_cancelled()) {
      break;
    }
    CoordinatorRequest request = std::move(*taken);
    taken.reset();
    bool publish = false;
    if (!completes_at_once(request)) {
      publish = co_await carry_out(std::move(request));
    } else {
      // Requests already waiting that need no wait of their own share one hand-off: a
      // session that several of them send events gets them in one write, each shard one post.
      const Stretch together(*this);
      publish = co_await carry_out(std::move(request));
      for (int n = 1; n < kRequestsPerHandOff && !shutdown.is_cancelled(); ++n) {
        taken = inbox_.try_recv();
        if (!taken || !completes_at_once(*taken)) break;
        publish = co_await carry_out(std::move(*taken)) || publish;
        taken.reset();
      }
    }
    if (publish) publish_devices();
  }
  shut_down();
}

boost::asio::awaitable<bool> Coordinator::carry_out(CoordinatorRequest request) {
  bool publish = true;
  if (auto* management = std::get_if<CoordinatorRequest::Management>(&request.value)) {
    auto result = co_await management_command(std::move(management->command));
    // A caller that stopped waiting is no concern of ours.
    (void)std::move(management->reply).send(std::move(result));
  } else if (auto* settings = std::get_if<CoordinatorRequest::UpdateSettings>(&request.value)) {
    update_settings(settings->max_connected_devices, std::move(settings->name));
    (void)std::move(settings->reply).send(std::monostate{});
  } else if (auto* open = std::get_if<CoordinatorRequest::OpenSession>(&request.value)) {
    co_await open_session_request(std::move(*open));
  } else if (auto* session = std::get_if<CoordinatorRequest::Session>(&request.value)) {
    publish = !co_await session_request(std::move(*session));
  } else if (auto* violation = std::get_if<CoordinatorRequest::ProtocolViolation>(&request.value)) {
    end_session(violation->connection_id, proto::SessionEndReason::ProtocolViolation);
  } else if (auto* gone = std::get_if<CoordinatorRequest::Disconnected>(&request.value)) {
    end_session(gone->connection_id, std::nullopt);
  }
  co_return publish;
}

void Coordinator::update_settings(std::optional<std::uint64_t> max_connected_devices,
                                  std::optional<std::string> name) {
  // Applies to later openings only: nobody is disconnected by a lower limit.
  max_connected_devices_ = max_connected_devices;
  community_name_ = std::move(name);
}

boost::asio::awaitable<void> Coordinator::open_session_request(
    CoordinatorRequest::OpenSession request) {
  const bool cannot_open = !core::Nickname::parse(request.opening.nickname).has_value() ||
                           !has_room_for_device(request.device_id) ||
                           request.link.cancel.is_cancelled() || request.link.outgoing.is_closed();
  if (cannot_open) {
    // Refused (or dropped) without touching the access state or its rate window.
    open_session(request.connection_id, request.device_id, std::move(request.opening), request.link,
                 std::nullopt);
    co_return;
  }
  if (!store_) {
    reject_session(request.link, SessionRejectReason::ServerUnavailable);
    co_return;
  }
  // A named job: g++ 12 destroys the init-captures of a lambda temporary inside a co_await
  // expression twice.
  auto job = [store = store_, device = request.device_id, password = request.opening.password,
              invite = request.opening.invite]() {
    return enroll_session_device(*store, device, password, invite);
  };
  auto checked = co_await rt::spawn_blocking(std::move(job));
  if (!checked) {
    reject_session(request.link, SessionRejectReason::ServerUnavailable);
    co_return;
  }
  if (!*checked) {
    reject_session(request.link, rejection_for(checked->error()));
    co_return;
  }
  SessionEnrollment enrollment = std::move(**checked);
  if (enrollment.claimed) apply_invite_claim(request.device_id, *enrollment.claimed);
  open_session(request.connection_id, request.device_id, std::move(request.opening), request.link,
               enrollment.admission);
}

boost::asio::awaitable<bool> Coordinator::session_request(CoordinatorRequest::Session request) {
  auto* command = std::get_if<core::SessionAction::Command>(&request.action.value);
  if (command == nullptr || !is_privileged(command->command)) {
    // The reply and the events it causes leave together, one batch per shard.
    const Stretch stretch(*this);
    handle_session_request(request.connection_id, request.session_id, std::move(request.action));
    co_return true;
  }
  auto actor = session_device(request.connection_id, request.session_id);
  if (!actor) co_return true;
  co_await privileged_command(request.connection_id, request.session_id, command->request_id,
                              std::move(command->command), *actor);
  co_return false;
}

void Coordinator::shut_down() {
  {
    const Stretch stretch(*this);
    for (auto& [id, session] : sessions_) {
      platform::log::info(kTarget, "session ended",
                          {{"reason", proto::debug(proto::SessionEndReason::ServerShutdown)}},
                          &session.span);
      set_terminal_reason(session, proto::SessionEndReason::ServerShutdown);
      retire_lane(std::move(session.lane));
    }
  }
  // Requests still queued go with the inbox; their reply slots answer Unavailable.
  { InboxReceiver dropped = std::move(inbox_); }
  sessions_.clear();
  rooms_.clear();
  roles_.clear();
  store_.reset();
  publish_authenticated_devices(device_publisher_, {});
}

}  // namespace vorn::coordinator
