// What `admin` sends for each request, how it checks the replies, and how it prints them.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/crypto/base64.h"
#include "platform/json/json.h"
#include "platform/text/rfc3339.h"
#include "platform/text/utf8.h"
#include "vorn/coordinator/access.h"
#include "vorn/core/text.h"
#include "vorn/server/cli.h"
#include "vorn/server/config.h"

namespace vorn::server {

namespace asio = boost::asio;
namespace json = platform::json;
using coordinator::AdminReply;
using coordinator::Command;
using coordinator::Reply;
using nlohmann::ordered_json;

namespace {

// An error with text alone; the second member stays empty. The refusals made in this file itself
// are built here, while errors handed back by `send` pass through untouched.
AdminError failure(std::string text) { return AdminError{std::move(text), {}}; }

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as 1. render_table pads by this number; byte lengths would push columns out of line after
// non-ASCII names.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

// Removes trailing Unicode White_Space. Malformed bytes count as content and stay.
void trim_trailing_space(std::string& line) {
  // `end` is the offset just past the last character that is content, so spaces between words
  // survive. For "ab  " it stops at 2 and the line is cut there; a line of nothing but whitespace
  // becomes empty.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    char32_t c = 0;
    const std::size_t n = platform::text::decode_utf8(line, pos, c);
    // A decode length of 0 marks a malformed byte. Stepping over exactly one byte keeps the loop
    // moving and lets decoding resume at the next.
    if (n == 0) {
      end = ++pos;
      continue;
    }
    pos += n;
    if (!platform::text::is_unicode_whitespace(c)) end = pos;
  }
  line.resize(end);
}

// Encodes as application/x-www-form-urlencoded: a space becomes '+', other reserved bytes become
// two uppercase hex digits, so "a b/c" gives "a+b%2Fc". Multi-byte characters are escaped byte by
// byte.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be read as unsigned: a negative char is undefined for std::isalnum and would
  // index kHex out of range after the shift.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

std::string pretty(const ordered_json& j) { return json::dump_pretty(j) + "\n"; }

// An absent value becomes JSON null, so the key still appears in the output and scripts can rely
// on it.
ordered_json optional_text(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

ordered_json session_json(const coordinator::SessionRecord& s) { return write_json(s); }

// Shared by the room list and the single-room output. An absent max_members prints as "unlimited",
// and an empty list still yields the header row.
std::string room_table(const std::vector<coordinator::RoomRecord>& rooms) {
  std::vector<std::vector<std::string>> rows = {{"ROOM", "NAME", "MAX MEMBERS"}};
  for (const auto& r : rooms) {
    rows.push_back({r.room_id, r.name,
                    r.max_members ? std::to_string(*r.max_members) : std::string("unlimited")});
  }
  return render_table(rows);
}

// Reads the whole file as raw bytes, in blocks of up to 8192. Nothing is decoded here; run_admin
// checks the text for UTF-8 afterwards.
tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // errno is taken at once, before another library call can overwrite it.
  if (f == nullptr) return tl::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) text.append(buffer, n);
  // fread returns 0 both at the end of the file and on an error, so only ferror tells them apart.
  // It has to be asked before fclose, after which `f` may no longer be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return tl::unexpected(std::make_error_code(std::errc::io_error));
  return text;
}

// The reply's result, or the request's failure.
AdminResult<Reply> result_of(AdminResult<AdminReply>& exchanged) {
  // There are two layers of failure: the exchange itself may fail, or it may succeed and carry a
  // refusal. Both come out as an AdminError, so callers test only once.
  if (!exchanged) return tl::unexpected(std::move(exchanged.error()));
  if (!exchanged->result) {
    return tl::unexpected(failure(std::string(message(exchanged->result.error()))));
  }
  // Only the Reply is moved out. The coordinator and origin stay in `exchanged`, and the status
  // and invite branches still read them after this call.
  return std::move(*exchanged->result);
}

AdminError unexpected_reply() { return failure("unexpected reply from the server"); }

// None maps to an empty optional, which SetRole then carries in place of a role.
std::optional<coordinator::Role> role_of(RoleChange role) {
  switch (role) {
    case RoleChange::Admin:
      return coordinator::Role::admin;
    case RoleChange::Moderator:
      return coordinator::Role::moderator;
    case RoleChange::None:
      break;
  }
  return std::nullopt;
}

coordinator::RoomSettings room_settings(const RoomArgs& args) {
  return coordinator::RoomSettings{args.name, args.max_members};
}

// The request's one command for the requests the common rule answers.
std::optional<Command> common_command(const AdminRequest& request) {
  // Returns nothing for status, the device and invite lists and invite creation; run_admin_request
  // answers those before it calls here. A new request kind needs either a branch here or its own
  // handling there, or it ends as an unexpected reply.
  if (const auto* d = std::get_if<DevicesRequest>(&request)) {
    if (const auto* add = std::get_if<DevicesAdd>(d)) return Command::EnrollDevice{add->device_id};
    if (const auto* rev = std::get_if<DevicesRevoke>(d)) {
      // `all` is tested first, so it wins over an id when both are set.
      if (rev->target.all) return Command::RevokeAllDevices{};
      return Command::RevokeDevice{rev->target.id.value_or("")};
    }
  }
  if (const auto* i = std::get_if<InvitesRequest>(&request)) {
    if (const auto* rev = std::get_if<InvitesRevoke>(i)) {
      if (rev->target.all) return Command::RevokeAllInvites{};
      return Command::RevokeInvite{rev->target.id.value_or("")};
    }
  }
  if (const auto* r = std::get_if<RolesRequest>(&request)) {
    // std::get throws if another alternative is held, so a further kind of roles request would
    // need its own test before this line.
    const auto& set = std::get<RolesSet>(*r);
    return Command::SetRole{set.device_id, role_of(set.role)};
  }
  if (const auto* r = std::get_if<RoomsRequest>(&request)) {
    if (std::holds_alternative<RoomsList>(*r)) return Command::ListRooms{};
    if (const auto* c = std::get_if<RoomsCreate>(r)) {
      return Command::CreateRoom{room_settings(c->settings)};
    }
    if (const auto* e = std::get_if<RoomsEdit>(r)) {
      return Command::EditRoom{e->room_id, room_settings(e->settings)};
    }
    if (const auto* del = std::get_if<RoomsDelete>(r)) return Command::DeleteRoom{del->room_id};
  }
  return std::nullopt;
}

}  // namespace

// Times past the limit are printed as plain seconds: 253402207200 is still formatted as a date,
// 253402207201 comes out as digits. The limit also keeps the cast to a signed value in range.
std::string format_unix_time(std::uint64_t seconds) {
  if (seconds > 253'402'207'200ULL) return std::to_string(seconds);
  return platform::text::rfc3339_seconds(static_cast<std::int64_t>(seconds));
}

// Joins each device with its role. The snapshot is taken by value because its strings are moved
// into the result. Devices keep their order, one without a role gets an empty one, and a role
// whose device is not listed is dropped.
std::vector<DeviceListing> build_device_listing(coordinator::AccessSnapshot snapshot) {
  std::vector<DeviceListing> out;
  out.reserve(snapshot.devices.size());
  for (auto& device : snapshot.devices) {
    DeviceListing entry{std::move(device.device_id), std::nullopt, std::move(device.source),
                        device.enrolled_at};
    for (const auto& role : snapshot.roles) {
      // The comparison uses entry.device_id because device.device_id has already been moved from.
      // The first matching role wins.
      if (role.device_id == entry.device_id) {
        entry.role = role.role_id;
        break;
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

tl::expected<std::string, std::string> build_invite_link(std::string_view coordinator,
                                                         const std::optional<std::string>& origin,
                                                         std::string_view token) {
  std::string text = "vorn://invite/v1/community/" + std::string(coordinator);
  if (origin) {
    // The coordinator text must keep the URL to a host and a plain path.
    for (char c : coordinator) {
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        return tl::unexpected(std::string("invalid URL: coordinator text is not a path segment"));
      }
    }
    text += "?origin=";
    text += form_encode(*origin);
  }
  text += '#';
  text.append(token);
  std::string encoded = platform::crypto::to_base64url(text);
  // `text` holds the token in the clear, so it is wiped once encoded. The returned link still
  // carries the token, only in another form, and must be handled as a secret.
  platform::crypto::wipe(text);
  return std::string(kInviteWebAddress) + "/i#" + encoded;
}

// Works in two passes: the first finds the widest cell of each column, the second pads to it.
// Columns are two spaces apart, so under "ROOM" a cell "a" is followed by three padding spaces and
// two separating ones. Rows may differ in length.
std::string render_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], char_count(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      line += row[i];
      // The unsigned subtraction cannot wrap, since widths[i] is the maximum of the same count
      // over this column.
      line.append(widths[i] - char_count(row[i]), ' ');
    }
    // The last column is padded like the others, so the surplus is cut here. Trailing whitespace
    // belonging to the last cell itself goes too.
    trim_trailing_space(line);
    out += line + "\n";
  }
  return out;
}

// The two forms differ in content. JSON carries every field, with null for a missing origin; text
// leaves the origin line out and mentions the password and invite switches only when access is not
// open.
std::string print_status(bool as_json, const StatusView& s) {
  if (as_json) {
    ordered_json j = ordered_json::object();
    j["coordinator"] = s.coordinator;
    j["origin"] = optional_text(s.origin);
    j["mode"] = std::string(to_text(s.mode));
    j["password_enabled"] = s.password_enabled;
    j["invites_enabled"] = s.invites_enabled;
    j["bootstrap_available"] = s.bootstrap_available;
    j["sessions"] = ordered_json::array();
    for (const auto& session : s.sessions) j["sessions"].push_back(session_json(session));
    return pretty(j);
  }
  std::string out = "Coordinator  " + s.coordinator + "\n";
  if (s.origin) out += "Origin       " + *s.origin + "\n";
  if (s.mode == coordinator::AccessMode::Open) {
    out += "Access       open\n";
  } else {
    out += std::string("Access       protected (password ") +
           (s.password_enabled ? "enabled" : "disabled") + ", invites " +
           (s.invites_enabled ? "enabled" : "disabled") + ")\n";
  }
  out += std::string("Bootstrap    ") + (s.bootstrap_available ? "open" : "closed") + "\n";
  out += "Connected    " + std::to_string(s.sessions.size()) + "\n";
  // With nobody connected the output ends at the count, without a blank line or a bare table
  // header. A session outside a room shows "-".
  if (!s.sessions.empty()) {
    std::vector<std::vector<std::string>> rows = {{"DEVICE", "NICKNAME", "ROOM"}};
    for (const auto& session : s.sessions) {
      rows.push_back({session.device_id, session.nickname, session.room_id.value_or("-")});
    }
    out += '\n';
    out += render_table(rows);
  }
  return out;
}

// JSON keeps enrolled_at as raw seconds and a missing role as null; the table shows a formatted
// time and "-".
std::string print_device_list(bool as_json, const std::vector<DeviceListing>& devices) {
  if (as_json) {
    ordered_json j = ordered_json::array();
    for (const auto& d : devices) {
      ordered_json o = ordered_json::object();
      o["device_id"] = d.device_id;
      o["role"] = optional_text(d.role);
      o["source"] = d.source;
      o["enrolled_at"] = d.enrolled_at;
      j.push_back(std::move(o));
    }
    return pretty(j);
  }
  std::vector<std::vector<std::string>> rows = {{"DEVICE", "ROLE", "SOURCE", "ENROLLED"}};
  for (const auto& d : devices) {
    rows.push_back({d.device_id, d.role.value_or("-"), d.source, format_unix_time(d.enrolled_at)});
  }
  return render_table(rows);
}

std::string print_invite_list(bool as_json, const std::vector<coordinator::InviteRecord>& invites) {
  if (as_json) {
    ordered_json j = ordered_json::array();
    for (const auto& i : invites) j.push_back(write_json(i));
    return pretty(j);
  }
  std::vector<std::vector<std::string>> rows = {{"INVITE", "ROLE", "CREATED", "EXPIRES", "CLAIMS"}};
  for (const auto& i : invites) {
    // Claims print as "2/5" when a maximum is set and as "2" otherwise; an invite without an
    // expiry shows "never".
    rows.push_back({i.id, i.role ? std::string(to_text(*i.role)) : std::string("-"),
                    format_unix_time(i.created_at),
                    i.expires_at ? format_unix_time(*i.expires_at) : std::string("never"),
                    i.max_claims ? std::to_string(i.claims) + "/" + std::to_string(*i.max_claims)
                                 : std::to_string(i.claims)});
  }
  return render_table(rows);
}

// Text output is the bare link on one line; the id, needed to revoke the invite later, appears
// only in JSON.
std::string print_created_invite(bool as_json, std::string_view id, std::string_view link) {
  if (as_json) {
    ordered_json j = ordered_json::object();
    j["id"] = std::string(id);
    j["link"] = std::string(link);
    return pretty(j);
  }
  return std::string(link) + "\n";
}

std::string print_room_list(bool as_json, const std::vector<coordinator::RoomRecord>& rooms) {
  if (as_json) {
    ordered_json j = ordered_json::array();
    for (const auto& r : rooms) j.push_back(write_json(r));
    return pretty(j);
  }
  return room_table(rooms);
}

std::string print_room(bool as_json, const coordinator::RoomRecord& room) {
  // This serializer's text gets its newline here, since it does not pass through pretty().
  if (as_json) return coordinator::serialize_room_record_pretty(room) + "\n";
  return room_table({room});
}

asio::awaitable<AdminResult<void>> run_admin_request(const std::filesystem::path& socket,
                                                     const Admin& admin, std::ostream& out,
                                                     AdminSender send) {
  // Status, the two lists and invite creation are answered in their own branches; the rest becomes
  // one command from common_command. Output is written only after all replies have been checked,
  // so a failure leaves `out` untouched. The reference parameters must outlive the coroutine,
  // which run_admin ensures by awaiting it while holding them.
  const bool as_json = admin.json;
  const AdminRequest& request = admin.request;

  if (std::holds_alternative<Status>(request)) {
    auto first = co_await send(Command::Snapshot{}, socket);
    auto snapshot = result_of(first);
    if (!snapshot) co_return tl::unexpected(std::move(snapshot.error()));
    const auto* access = snapshot->get_if<Reply::Snapshot>();
    if (access == nullptr) co_return tl::unexpected(unexpected_reply());
    // Sessions need a second exchange, so they may reflect a slightly later moment than the
    // snapshot. `access` points into the local `snapshot`, which stays alive across this
    // suspension.
    auto second = co_await send(Command::ListSessions{}, socket);
    auto sessions = result_of(second);
    if (!sessions) co_return tl::unexpected(std::move(sessions.error()));
    const auto* list = sessions->get_if<Reply::Sessions>();
    if (list == nullptr) co_return tl::unexpected(unexpected_reply());
    StatusView view{first->coordinator,
                    first->origin,
                    access->snapshot.mode,
                    access->snapshot.password_enabled,
                    access->snapshot.invites_enabled,
                    access->snapshot.bootstrap_available,
                    list->sessions};
    out << print_status(as_json, view);
    co_return AdminResult<void>{};
  }

  // Both lists are cut from one full snapshot: devices and roles for the first, invites for the
  // second.
  const bool devices_list = std::holds_alternative<DevicesRequest>(request) &&
                            std::holds_alternative<DevicesList>(std::get<DevicesRequest>(request));
  const bool invites_list = std::holds_alternative<InvitesRequest>(request) &&
                            std::holds_alternative<InvitesList>(std::get<InvitesRequest>(request));
  if (devices_list || invites_list) {
    auto exchanged = co_await send(Command::Snapshot{}, socket);
    auto reply = result_of(exchanged);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    const auto* access = reply->get_if<Reply::Snapshot>();
    if (access == nullptr) co_return tl::unexpected(unexpected_reply());
    if (devices_list) {
      out << print_device_list(as_json, build_device_listing(access->snapshot));
    } else {
      out << print_invite_list(as_json, access->snapshot.invites);
    }
    co_return AdminResult<void>{};
  }

  if (const auto* invites = std::get_if<InvitesRequest>(&request)) {
    if (const auto* create = std::get_if<InvitesCreate>(invites)) {
      coordinator::Wire limits;
      if (create->expires_in) {
        const std::uint64_t now = coordinator::unix_now_secs();
        // Compares against the room left, because the sum itself would wrap. With now = 1000, a
        // lifetime of UINT64_MAX - 999 is refused; adding it would give 0. This happens before
        // sending, so no invite is requested.
        if (*create->expires_in > UINT64_MAX - now) {
          co_return tl::unexpected(failure("expiry overflow"));
        }
        // The command carries an absolute time, worked out from the clock of the machine running
        // this command.
        limits.expires_at = now + *create->expires_in;
      }
      limits.max_claims = create->max_claims;
      std::optional<coordinator::Role> role;
      if (create->role) {
        role = *create->role == InviteRole::Admin ? coordinator::Role::admin
                                                  : coordinator::Role::moderator;
      }
      auto exchanged = co_await send(Command::CreateInvite{limits, role}, socket);
      auto reply = result_of(exchanged);
      if (!reply) co_return tl::unexpected(std::move(reply.error()));
      const auto* invite = reply->get_if<Reply::Invite>();
      if (invite == nullptr) co_return tl::unexpected(unexpected_reply());
      // The token comes from the reply's result, the coordinator and origin from the surrounding
      // exchange; the link is put together on this side.
      auto link =
          build_invite_link(exchanged->coordinator, exchanged->origin, invite->token.expose());
      if (!link) co_return tl::unexpected(failure(std::move(link.error())));
      out << print_created_invite(as_json, invite->id, *link);
      co_return AdminResult<void>{};
    }
    // A malformed id is reported here without contacting the server. A valid one, or a request to
    // revoke all, falls through to the common path below.
    if (const auto* revoke = std::get_if<InvitesRevoke>(invites); revoke && !revoke->target.all) {
      if (!core::parse_invite_id(revoke->target.id.value_or(""))) {
        co_return tl::unexpected(failure(std::string(core::InvalidInviteId::message())));
      }
    }
  }

  auto command = common_command(request);
  if (!command) co_return tl::unexpected(unexpected_reply());
  auto exchanged = co_await send(std::move(*command), socket);
  auto reply = result_of(exchanged);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // The reply's type alone decides what is printed. RoomId and Done count as success without
  // output; any other type is an error.
  if (const auto* rooms = reply->get_if<Reply::Rooms>()) {
    out << print_room_list(as_json, rooms->rooms);
  } else if (const auto* room = reply->get_if<Reply::Room>()) {
    out << print_room(as_json, room->room);
  } else if (!reply->is<Reply::RoomId>() && !reply->is<Reply::Done>()) {
    co_return tl::unexpected(unexpected_reply());
  }
  co_return AdminResult<void>{};
}

// The arguments are taken by value so that they live in the coroutine frame across suspensions.
// The result is the process exit code: 0 on success, 1 after a message on stderr.
asio::awaitable<int> run_admin(std::filesystem::path config, Admin admin) {
  auto fail = [](const std::string& text) {
    std::cerr << "error: " << text << "\n" << std::flush;
    return 1;
  };
  auto text = read_file(config);
  if (!text) co_return fail(text.error().message());
  if (!platform::text::is_valid_utf8(*text)) co_return fail("stream did not contain valid UTF-8");
  // The config path goes along with the text because relative paths in it are resolved against the
  // file's own directory.
  auto socket = admin_socket_path(*text, config);
  if (!socket) co_return fail(socket.error().message());
  // Output is collected here and reaches stdout only on success, so a failed request prints
  // nothing but its error.
  std::ostringstream out;
  auto done = co_await run_admin_request(*socket, admin, out, send_admin_command);
  if (!done) co_return fail(done.error().message());
  std::cout << out.str() << std::flush;
  co_return 0;
}

}  // namespace vorn::server
