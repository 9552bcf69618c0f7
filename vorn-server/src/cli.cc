// The command tree on CLI11, with the adapters it needs: exit statuses 0 and 2, help
// subcommands, a bare group's help on stderr, strict decimal integers and UTF-8 text values.
#include "vorn/server/cli.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "platform/text/utf8.h"

namespace vorn::server {

namespace {

// The two error texts of parse_duration_arg: kM1 for a missing, malformed, zero or overflowing
// number, kM2 for a letter that is not a unit.
constexpr std::string_view kM1 = "expected a positive duration such as 3600, 12h, or 7d";
constexpr std::string_view kM2 = "units are s, m, h, d, and w";

// Decimal digits with an optional single "+", nothing else; none when it does not fit.
std::optional<std::uint64_t> plain_decimal(std::string_view text, std::uint64_t max,
                                           std::string* reason) {
  // One sign is dropped: "+5" reads as 5, "+" alone counts as empty, and "++5" fails on the second
  // sign as an invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) {
    *reason = "cannot parse integer from empty string";
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      *reason = "invalid digit found in string";
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. With max 4294967295 and value 429496729, a
    // next digit 5 gives a bound of 429496729 and passes, while 6 gives 429496728 and is refused.
    if (value > (max - digit) / 10) {
      *reason = "number too large to fit in target type";
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

std::string invalid_value(const std::string& value, std::string_view reason) {
  return "invalid value '" + value + "': " + std::string(reason);
}

// A CLI11 validator returns an empty string to accept and an error text to refuse. This one leaves
// the argument as text; to_u32 converts it after the parse.
CLI::Validator positive_u32() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::string reason;
        auto n = plain_decimal(value, UINT32_MAX, &reason);
        if (!n) return invalid_value(value, reason);
        if (*n == 0) return invalid_value(value, "number would be zero for non-zero type");
        return {};
      },
      "", "positive integer");
}

// Runs the same parser that later converts the value, so a text accepted here also converts.
CLI::Validator duration() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto d = parse_duration_arg(value);
        return d ? std::string() : invalid_value(value, d.error());
      },
      "", "duration");
}

CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return platform::text::is_valid_utf8(value) ? std::string()
                                                    : std::string("invalid UTF-8 was detected");
      },
      "", "");
}

// Makes an explicitly empty --config an error. An empty VORN_CONFIG, by contrast, is ignored in
// parse_arguments.
CLI::Validator non_empty() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        return value.empty() ? std::string("a value is required but none was supplied")
                             : std::string();
      },
      "", "");
}

// Meant for text that positive_u32 has already accepted, so the fallback to 0 does not come into
// play.
std::uint32_t to_u32(const std::string& text) {
  std::string ignored;
  return static_cast<std::uint32_t>(plain_decimal(text, UINT32_MAX, &ignored).value_or(0));
}

// The command definition and the storage its arguments are read into.
struct Tree {
  // The options registered on app write into the fields below by reference, so a Tree must stay
  // where it was built and outlive the parse.
  CLI::App app{"Runs a vorn coordinator, or administers a running one", std::string(kProgramName)};
  std::string config;
  bool json = false;
  // Numbers and durations are kept as text and converted in parse_arguments, so the validators
  // control the wording of the errors.
  std::string add_device, revoke_device_id, revoke_invite_id, role, expires_in, max_claims;
  bool revoke_devices_all = false, revoke_invites_all = false;
  std::string set_device, set_role;
  std::string create_name, create_max, edit_room, edit_name, edit_max, delete_room;

  // These point to subcommands owned by app. They are set in the constructor and let
  // parse_arguments ask which command was given.
  CLI::App* admin = nullptr;
  CLI::App *status = nullptr, *devices = nullptr, *invites = nullptr, *roles = nullptr,
           *rooms = nullptr;
  CLI::App *dev_list = nullptr, *dev_add = nullptr, *dev_revoke = nullptr;
  CLI::App *inv_list = nullptr, *inv_create = nullptr, *inv_revoke = nullptr;
  CLI::App* roles_set = nullptr;
  CLI::App *room_list = nullptr, *room_create = nullptr, *room_edit = nullptr,
           *room_delete = nullptr;
  // Filled by group with the commands that need a subcommand. parse_arguments uses it to recognise
  // a command line that stops at one of them.
  std::vector<CLI::App*> groups;

  Tree() {
    app.set_version_flag("--version",
                         std::string(kProgramName) + " " + std::string(kProgramVersion));
    // No subcommand at all is allowed: that is how the server itself is started.
    app.require_subcommand(0, 1);
    // The variable is named here for the help text alone; parse_arguments looks it up through the
    // function it is given. The default is likewise applied there, and default_str just shows it.
    app.add_option("--config", config, "Server configuration file [env: VORN_CONFIG]")
        ->type_name("CONFIG")
        ->default_str(std::string(kDefaultConfigFile))
        ->check(non_empty());
    admin = group(&app, "admin",
                  "Manage the running server over its local socket, as the server's OS user");
    // Defined on admin, yet accepted after deeper commands too, as in "admin rooms list --json",
    // because leaf turns on fallthrough.
    admin->add_flag("--json", json, "Print machine-readable JSON");

    status =
        leaf(admin, "status", "Show the coordinator, its access policy, and connected devices");

    devices = group(admin, "devices", "Enrolled devices");
    dev_list = leaf(devices, "list", "List enrolled devices and their roles");
    dev_add = leaf(devices, "add", "Enroll a device without a password or invitation");
    text(dev_add, "device_id", add_device, "DEVICE_ID", "")->required();
    dev_revoke = leaf(devices, "revoke",
                      "Revoke a device's enrollment and role, and end its sessions. `--all` keeps "
                      "administrators");
    target(dev_revoke, revoke_device_id, revoke_devices_all);

    invites = group(admin, "invites", "Invitation links");
    inv_list = leaf(invites, "list", "List invitations without their secrets");
    inv_create = leaf(invites, "create", "Create an invitation and print its link once");
    // When the option is absent the request carries no role, and that is what asks for a member
    // invitation.
    inv_create
        ->add_option("--role", role,
                     "The role the device that claims it gets; omitted is a member invitation")
        ->type_name("ROLE")
        ->check(CLI::IsMember({"admin", "moderator"}));
    inv_create
        ->add_option("--expires-in", expires_in,
                     "Lifetime, in seconds or with a unit: 90s, 30m, 12h, 7d, 2w")
        ->type_name("EXPIRES_IN")
        ->check(duration());
    inv_create->add_option("--max-claims", max_claims, "How many devices may enroll with it")
        ->type_name("MAX_CLAIMS")
        ->check(positive_u32());
    inv_revoke = leaf(invites, "revoke", "Revoke an invitation, or all of them");
    target(inv_revoke, revoke_invite_id, revoke_invites_all);

    roles = group(admin, "roles", "Administrator and moderator roles");
    roles_set =
        leaf(roles, "set", "Assign a role, or clear it with `none`. Enrolls the device if needed");
    text(roles_set, "device_id", set_device, "DEVICE_ID", "")->required();
    // Here "none" is a value to be given explicitly, since clearing a role must not be what
    // happens when the argument is forgotten.
    roles_set->add_option("role", set_role, "")
        ->type_name("ROLE")
        ->required()
        ->check(CLI::IsMember({"admin", "moderator", "none"}));

    rooms = group(admin, "rooms", "The room catalog");
    room_list = leaf(rooms, "list", "List rooms in either catalog mode");
    room_create = leaf(rooms, "create", "Create a managed room");
    text(room_create, "name", create_name, "NAME", "")->required();
    max_members(room_create, create_max);
    // Replaces both values: leaving out --max-members sends no limit, which makes the room
    // unlimited rather than keeping its old limit.
    room_edit = leaf(rooms, "edit", "Replace a managed room's name and member limit");
    text(room_edit, "room_id", edit_room, "ROOM_ID", "")->required();
    text(room_edit, "name", edit_name, "NAME", "")->required();
    max_members(room_edit, edit_max);
    room_delete = leaf(rooms, "delete", "Delete a managed room and move its members out");
    text(room_delete, "room_id", delete_room, "ROOM_ID", "")->required();
  }

  // A leaf that needs exactly one subcommand and is recorded in groups. A new group has to be made
  // through here, and also be added to the list in add_help_subcommands, to get the same help
  // behaviour.
  CLI::App* group(CLI::App* parent, const std::string& name, const std::string& about) {
    CLI::App* g = leaf(parent, name, about);
    g->require_subcommand(1);
    groups.push_back(g);
    return g;
  }
  static CLI::App* leaf(CLI::App* parent, const std::string& name, const std::string& about) {
    CLI::App* sub = parent->add_subcommand(name, about);
    // Lets options the subcommand does not know go up to its parent, so --config and --json may
    // stand after the command's name.
    sub->fallthrough();
    return sub;
  }
  // Returns the option so that the caller can go on to mark it required. The check refuses bytes
  // that are not UTF-8 before they get into a request.
  static CLI::Option* text(CLI::App* sub, const std::string& name, std::string& into,
                           const std::string& value_name, const std::string& help) {
    return sub->add_option(name, into, help)->type_name(value_name)->check(utf8_text());
  }
  // Neither the id nor --all is marked required, because CLI11 sees each as optional here;
  // parse_arguments enforces that exactly one is given.
  static void target(CLI::App* sub, std::string& id, bool& all) {
    text(sub, "id", id, "ID", "The one to revoke");
    sub->add_flag("--all", all, "Revoke every one");
  }
  static void max_members(CLI::App* sub, std::string& into) {
    sub->add_option("--max-members", into,
                    "Refuse new joins at this many members; omitted is unlimited")
        ->type_name("MAX_MEMBERS")
        ->check(positive_u32());
  }
  void add_help_subcommands() {
    // The root and every group get a help command. Words after it are kept as extras, and
    // parse_arguments reads them back through remaining().
    for (CLI::App* g : std::vector<CLI::App*>{&app, admin, devices, invites, roles, rooms}) {
      // Not inherited from the group: the words after `help` name commands, they are not
      // handed back to the group.
      g->add_subcommand("help", "Print this message or the help of the given subcommand(s)")
          ->fallthrough(false)
          ->allow_extras();
    }
  }
};

// The deepest subcommand the parse reached, and its full name for usage lines.
CLI::App* deepest(CLI::App* app, std::string* name) {
  *name = app->get_name();
  for (;;) {
    // Called without a filter, get_subcommands returns those the parse selected, so following the
    // first one at each level leads to the command the user typed.
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
    *name += " " + app->get_name();
  }
}

// The help of `app` itself under its full command name. App::help would append the command's
// own name to the one it is given and follow the subcommands the parse selected.
std::string help_of(const CLI::App* app, const std::string& name,
                    CLI::AppFormatMode mode = CLI::AppFormatMode::Normal) {
  return app->get_formatter()->make_help(app, name, mode);
}

// Gives the usage line by itself, for error messages where the whole help would bury the error.
std::string usage_of(CLI::App* app, const std::string& name) {
  CLI::Formatter formatter;
  return formatter.make_usage(app, name);
}

CliExit usage_error(CLI::App* at, const std::string& name, const std::string& what) {
  return CliExit{2, "error: " + what + "\n\n" + usage_of(at, name) +
                        "\nFor more information, try '--help'.\n"};
}

// Tells an omitted option from a given one by its count, so that "no limit" reaches the request as
// nullopt and not as a number.
std::optional<std::uint32_t> optional_u32(const std::string& text, const CLI::App* sub,
                                          const char* option) {
  if (sub->count(option) == 0) return std::nullopt;
  return to_u32(text);
}

}  // namespace

// Reads a whole number with an optional unit letter and returns seconds: "12h" is 12 * 3600 =
// 43200, and "90" without a unit is 90 seconds.
tl::expected<std::uint64_t, std::string> parse_duration_arg(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string(kM1));
  std::uint64_t unit = 1;
  const char last = text.back();
  // Any letter at the end is taken as a unit, so "5H" fails with the unit message. Another
  // character, as in "5%", stays in the text and fails as a malformed number. A lone "h" leaves
  // nothing to parse and is refused too.
  if ((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z')) {
    switch (last) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 604800;
        break;
      default:
        return tl::unexpected(std::string(kM2));
    }
    text.remove_suffix(1);
  }
  std::string ignored;
  auto n = plain_decimal(text, UINT64_MAX, &ignored);
  // Dividing the maximum by the unit finds an overflow without performing the multiplication that
  // would wrap.
  if (!n || *n == 0 || *n > UINT64_MAX / unit) return tl::unexpected(std::string(kM1));
  return *n * unit;
}

// Handles bare groups first, then lets CLI11 parse, then answers help commands, and finally turns
// the parsed fields into a Cli. It does not print or exit; a CliExit carries the text and status
// back to the caller.
std::variant<Cli, CliExit> parse_arguments(const std::vector<std::string>& args,
                                           const EnvLookup& env) {
  Tree tree;
  tree.add_help_subcommands();
  // Drops the program name; an empty args gives an empty rest instead of stepping past the end.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());

  // A bare group (`admin`, `admin rooms`) answers with its help, as a usage error.
  if (!rest.empty()) {
    // Done before the parse, since CLI11 would report a missing subcommand instead of giving the
    // group's help. An empty command line skips this and starts the server.
    CLI::App* at = &tree.app;
    std::string name = tree.app.get_name();
    bool all_groups = true;
    for (const auto& word : rest) {
      CLI::App* next = nullptr;
      // Matches by parent as well as name, so "rooms" counts as a group under admin but not at the
      // top level.
      for (CLI::App* g : tree.groups) {
        if (g->get_parent() == at && g->get_name() == word) next = g;
      }
      if (next == nullptr) {
        // A word that is not a group, such as "status" or an option, leaves the whole line to the
        // parser.
        all_groups = false;
        break;
      }
      at = next;
      name += " " + word;
    }
    if (all_groups) return CliExit{2, help_of(at, name)};
  }

  // The overload of CLI11's parse that takes a vector expects the arguments last to first.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    tree.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::string name;
    CLI::App* at = deepest(&tree.app, &name);
    return CliExit{0, help_of(at, name)};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, help_of(&tree.app, tree.app.get_name(), CLI::AppFormatMode::All)};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    // The help and version signals derive from ParseError, so this handler has to stay behind
    // theirs; in front, it would turn them into usage errors with status 2.
    std::string name;
    CLI::App* at = deepest(&tree.app, &name);
    return usage_error(at, name, e.what());
  }

  std::string name;
  CLI::App* at = deepest(&tree.app, &name);
  // A help command ends the call here, before any request is built.
  if (at->get_name() == "help") {
    // `help` alone shows its parent's help; `help rooms create` that of the named command.
    CLI::App* shown = at->get_parent();
    // Kept for the error below, while name is cut back to the parent and then grows with each
    // word: from "admin help" under the program name to "admin", and on to "admin rooms" if
    // "rooms" follows.
    const std::string help_name = name;
    name.resize(name.size() - std::string(" help").size());
    for (const std::string& word : at->remaining()) {
      CLI::App* next = nullptr;
      // The filter that accepts everything makes CLI11 list all defined subcommands; without it
      // there would be just the parsed ones, and the commands named after "help" are not parsed.
      for (CLI::App* sub : shown->get_subcommands([](CLI::App*) { return true; })) {
        // Leaves out help itself, so "help help" is reported as unrecognized.
        if (sub->get_name() == word && word != "help") next = sub;
      }
      if (next == nullptr) {
        return usage_error(at, help_name, "unrecognized subcommand '" + word + "'");
      }
      shown = next;
      name += " " + word;
    }
    return CliExit{0, help_of(shown, name)};
  }

  Cli cli;
  // The option comes before the environment, and the environment before the built-in default. An
  // empty variable is treated as unset.
  if (tree.app.get_option("--config")->count() > 0) {
    cli.config = tree.config;
  } else if (auto value = env("VORN_CONFIG"); value && !value->empty()) {
    cli.config = *value;
  } else {
    cli.config = std::string(kDefaultConfigFile);
  }
  // Without admin the command stays unset, which is how the caller knows to run the server.
  if (!tree.admin->parsed()) return cli;

  auto target = [&](CLI::App* sub, const std::string& id, bool all) -> std::optional<Target> {
    const bool has_id = sub->get_option("id")->count() > 0;
    // Equal values mean that both the id and --all were given or that neither was; the two cases
    // get the same error.
    if (has_id == all) return std::nullopt;
    Target t;
    if (has_id) t.id = id;
    t.all = all;
    return t;
  };
  const auto target_error = [&] {
    return usage_error(at, name, "exactly one of ID or --all is required");
  };

  Admin admin;
  admin.json = tree.json;
  if (tree.status->parsed()) {
    admin.request = Status{};
  } else if (tree.dev_list->parsed()) {
    admin.request = DevicesRequest(DevicesList{});
  } else if (tree.dev_add->parsed()) {
    admin.request = DevicesRequest(DevicesAdd{tree.add_device});
  } else if (tree.dev_revoke->parsed()) {
    auto t = target(tree.dev_revoke, tree.revoke_device_id, tree.revoke_devices_all);
    if (!t) return target_error();
    admin.request = DevicesRequest(DevicesRevoke{*t});
  } else if (tree.inv_list->parsed()) {
    admin.request = InvitesRequest(InvitesList{});
  } else if (tree.inv_create->parsed()) {
    InvitesCreate create;
    if (tree.inv_create->count("--role") > 0) {
      // The validator let just "admin" and "moderator" through, so anything other than "admin" is
      // the moderator role.
      create.role = tree.role == "admin" ? InviteRole::Admin : InviteRole::Moderator;
    }
    if (tree.inv_create->count("--expires-in") > 0) {
      // The duration validator has run this same parser on the text, so the 0 is not reached for a
      // value that got this far.
      create.expires_in = parse_duration_arg(tree.expires_in).value_or(0);
    }
    create.max_claims = optional_u32(tree.max_claims, tree.inv_create, "--max-claims");
    admin.request = InvitesRequest(create);
  } else if (tree.inv_revoke->parsed()) {
    auto t = target(tree.inv_revoke, tree.revoke_invite_id, tree.revoke_invites_all);
    if (!t) return target_error();
    admin.request = InvitesRequest(InvitesRevoke{*t});
  } else if (tree.roles_set->parsed()) {
    // The last branch stands for "none", the one remaining value the validator accepts.
    RoleChange role = tree.set_role == "admin"       ? RoleChange::Admin
                      : tree.set_role == "moderator" ? RoleChange::Moderator
                                                     : RoleChange::None;
    admin.request = RolesRequest(RolesSet{tree.set_device, role});
  } else if (tree.room_list->parsed()) {
    admin.request = RoomsRequest(RoomsList{});
  } else if (tree.room_create->parsed()) {
    admin.request = RoomsRequest(RoomsCreate{RoomArgs{
        tree.create_name, optional_u32(tree.create_max, tree.room_create, "--max-members")}});
  } else if (tree.room_edit->parsed()) {
    admin.request = RoomsRequest(RoomsEdit{
        tree.edit_room,
        RoomArgs{tree.edit_name, optional_u32(tree.edit_max, tree.room_edit, "--max-members")}});
  } else if (tree.room_delete->parsed()) {
    admin.request = RoomsRequest(RoomsDelete{tree.delete_room});
  } else {
    return usage_error(at, name, "A subcommand is required");
  }
  cli.command = std::move(admin);
  return cli;
}

// Returns just when there is something to run. For help, version or a usage error it prints the
// text and ends the process, so it should be called before anything that needs an orderly teardown
// is set up.
Cli parse_command_line(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_arguments(args, [](std::string_view name) -> std::optional<std::string> {
    // The name is copied into a string because getenv needs a terminating zero, which a
    // string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  if (auto* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(parsed);
  (exit.status == 0 ? std::cout : std::cerr) << exit.text << std::flush;
  // std::exit does not destroy the local objects of the functions still on the stack, the caller's
  // included.
  std::exit(exit.status);
}

}  // namespace vorn::server
