// One reader per settings record, and parse_config around them.
#include <fmt/format.h>

#include "config_reader.h"
#include "vorn/server/config.h"

namespace vorn::server {

using reader::Field;
using reader::Read;
using reader::RecordShape;
using reader::Status;
using reader::store;

namespace {

// The readers of the [server] table and below.

Read<CoordinatorSettings> read_coordinator_settings(const toml::node& node);
// These readers are declared ahead because the field tables call them, while their definitions
// further down need the tables.
Read<Certificates> read_certificates(const toml::node& node);
Read<Manual> read_manual(const toml::node& node);
Read<Acme> read_acme(const toml::node& node);
Read<RelayConfig> read_relay_config(const toml::node& node);
Read<Qad> read_qad(const toml::node& node);
Read<PkarrConfig> read_pkarr_config(const toml::node& node);
Read<RelayPolicy> read_relay_policy(const toml::node& node);
Read<PkarrPolicy> read_pkarr_policy(const toml::node& node);
Read<core::Relay> read_relay(const toml::node& node);
Read<core::PkarrServer> read_pkarr_server(const toml::node& node);

// The order of entries is part of the format: in the array form, element i goes to entry i, so new
// fields belong at the end. The two flags are `required` for tables and `omittable_in_array` for
// arrays, and they are independent. http_bind may be absent from a table, yet an array has to run
// through pkarr, seven elements, before the last three can be left off.
const Field<ServerSettings> kServerFields[] = {
    {"origin",
     [](const toml::node& v, ServerSettings& r) { return store(reader::read_string(v), r.origin); },
     true, false},
    {"http_bind",
     [](const toml::node& v, ServerSettings& r) {
       // store assigns only on success, so a field whose reader fails keeps its default and the
       // error travels up through read_record.
       return store(reader::read_socket_address(v), r.http_bind);
     },
     false, false},
    {"https_bind",
     [](const toml::node& v, ServerSettings& r) {
       return store(reader::read_socket_address(v), r.https_bind);
     },
     false, false},
    {"coordinator",
     [](const toml::node& v, ServerSettings& r) {
       return store(read_coordinator_settings(v), r.coordinator);
     },
     true, false},
    {"certificates",
     [](const toml::node& v, ServerSettings& r) {
       return store(read_certificates(v), r.certificates);
     },
     false, true},
    {"relay",
     [](const toml::node& v, ServerSettings& r) { return store(read_relay_config(v), r.relay); },
     false, false},
    {"pkarr",
     [](const toml::node& v, ServerSettings& r) { return store(read_pkarr_config(v), r.pkarr); },
     false, false},
    {"relays",
     [](const toml::node& v, ServerSettings& r) { return store(read_relay_policy(v), r.relays); },
     false, true},
    {"discovery",
     [](const toml::node& v, ServerSettings& r) {
       return store(read_pkarr_policy(v), r.discovery);
     },
     false, true},
    {"max_connections",
     [](const toml::node& v, ServerSettings& r) {
       return store(reader::read_u64(v), r.max_connections);
     },
     false, true},
};

const Field<CoordinatorSettings> kCoordinatorFields[] = {
    {"bind",
     [](const toml::node& v, CoordinatorSettings& r) {
       return store(reader::read_socket_address(v), r.bind);
     },
     true, false},
    {"public_port",
     [](const toml::node& v, CoordinatorSettings& r) {
       // The whole u16 range passes, zero included; 65536 fails with "expected u16".
       return store(reader::read_u16(v), r.public_port);
     },
     true, false},
    {"public_addresses",
     [](const toml::node& v, CoordinatorSettings& r) {
       return store(reader::read_list<IpAddress>(v, reader::read_ip_address), r.public_addresses);
     },
     false, true},
};

// Neither key is required and they do not exclude each other at this stage: an empty table and a
// table with both keys are read alike. The array form needs both positions filled.
const Field<Certificates> kCertificatesFields[] = {
    {"manual", [](const toml::node& v, Certificates& r) { return store(read_manual(v), r.manual); },
     false, false},
    {"acme", [](const toml::node& v, Certificates& r) { return store(read_acme(v), r.acme); },
     false, false},
};

// The paths are taken as text, with no look at the file system. Without reload_seconds the record
// keeps the value its type starts with.
const Field<Manual> kManualFields[] = {
    {"cert", [](const toml::node& v, Manual& r) { return store(reader::read_path(v), r.cert); },
     true, false},
    {"key", [](const toml::node& v, Manual& r) { return store(reader::read_path(v), r.key); }, true,
     false},
    {"reload_seconds",
     [](const toml::node& v, Manual& r) { return store(reader::read_u64(v), r.reload_seconds); },
     false, true},
};

const Field<Acme> kAcmeFields[] = {
    {"cache", [](const toml::node& v, Acme& r) { return store(reader::read_path(v), r.cache); },
     false, true},
    {"contact",
     [](const toml::node& v, Acme& r) {
       // A single contact still has to be written as a list: a bare string fails with "expected a
       // sequence". An empty list is accepted by this reader.
       return store(reader::read_list<std::string>(v, reader::read_string), r.contact);
     },
     true, false},
    {"directory",
     [](const toml::node& v, Acme& r) { return store(reader::read_string(v), r.directory); }, true,
     false},
};

// Once this table is present its three limits must be given; only qad may be left out, and only in
// the table form. An array needs all four elements.
const Field<RelayConfig> kRelayConfigFields[] = {
    {"max_connections",
     [](const toml::node& v, RelayConfig& r) {
       return store(reader::read_u64(v), r.max_connections);
     },
     true, false},
    {"bytes_per_second",
     [](const toml::node& v, RelayConfig& r) {
       // The u32 reader stops at 4294967295, whereas max_connections above uses the u64 reader and
       // takes any nonnegative TOML integer.
       return store(reader::read_u32(v), r.bytes_per_second);
     },
     true, false},
    {"burst_bytes",
     [](const toml::node& v, RelayConfig& r) { return store(reader::read_u32(v), r.burst_bytes); },
     true, false},
    {"qad", [](const toml::node& v, RelayConfig& r) { return store(read_qad(v), r.qad); }, false,
     false},
};

// Both fields are required in both forms, so there is no partly filled Qad: either key missing
// from a table gives "missing field".
const Field<Qad> kQadFields[] = {
    {"bind",
     [](const toml::node& v, Qad& r) { return store(reader::read_socket_address(v), r.bind); },
     true, false},
    {"public_port",
     [](const toml::node& v, Qad& r) { return store(reader::read_u16(v), r.public_port); }, true,
     false},
};

// store comes first and is the one key a table may omit. In an array it still occupies position 0,
// since the four values after it are required and are found by position.
const Field<PkarrConfig> kPkarrFields[] = {
    {"store",
     [](const toml::node& v, PkarrConfig& r) { return store(reader::read_path(v), r.store); },
     false, true},
    {"capacity",
     [](const toml::node& v, PkarrConfig& r) { return store(reader::read_u64(v), r.capacity); },
     true, false},
    {"retention_seconds",
     [](const toml::node& v, PkarrConfig& r) {
       return store(reader::read_u64(v), r.retention_seconds);
     },
     true, false},
    {"requests_per_second",
     [](const toml::node& v, PkarrConfig& r) {
       return store(reader::read_u32(v), r.requests_per_second);
     },
     true, false},
    {"max_in_flight",
     [](const toml::node& v, PkarrConfig& r) {
       return store(reader::read_u64(v), r.max_in_flight);
     },
     true, false},
};

// With both entries optional, an empty table or an empty array yields the type's defaults. The
// array [false] sets include_defaults and leaves servers alone.
const Field<RelayPolicy> kRelayPolicyFields[] = {
    {"include_defaults",
     [](const toml::node& v, RelayPolicy& r) {
       return store(reader::read_bool(v), r.include_defaults);
     },
     false, true},
    {"servers",
     [](const toml::node& v, RelayPolicy& r) {
       // read_relay handles one element at a time, so the first bad server ends the list and the
       // error keeps the position found inside that server.
       return store(reader::read_list<core::Relay>(v, read_relay), r.servers);
     },
     false, true},
};

// Has the same keys and flags as the relay policy but its own element reader, so the two lists can
// take different fields per server.
const Field<PkarrPolicy> kPkarrPolicyFields[] = {
    {"include_defaults",
     [](const toml::node& v, PkarrPolicy& r) {
       return store(reader::read_bool(v), r.include_defaults);
     },
     false, true},
    {"servers",
     [](const toml::node& v, PkarrPolicy& r) {
       return store(reader::read_list<core::PkarrServer>(v, read_pkarr_server), r.servers);
     },
     false, true},
};

// The url is kept as a plain string and is not parsed here. A table may omit quic_port, but an
// array of one element fails with "invalid length 1, expected struct Relay with 2 elements".
const Field<core::Relay> kRelayFields[] = {
    {"url",
     [](const toml::node& v, core::Relay& r) { return store(reader::read_string(v), r.url); }, true,
     false},
    {"quic_port",
     [](const toml::node& v, core::Relay& r) { return store(reader::read_u16(v), r.quic_port); },
     false, false},
};

// With a single field the length message drops its plural: an empty array gives "invalid length 0,
// expected struct PkarrServer with 1 element".
const Field<core::PkarrServer> kPkarrServerFields[] = {
    {"url",
     [](const toml::node& v, core::PkarrServer& r) { return store(reader::read_string(v), r.url); },
     true, false},
};

Read<ServerSettings> read_server_settings(const toml::node& node) {
  // The name is used for messages only. The flags left out here, and in most of the readers below,
  // keep their defaults: unknown keys are refused, an array is accepted, and array elements past
  // the last field are ignored.
  return reader::read_record(node, RecordShape<ServerSettings>{"ServerSettings", kServerFields});
}
Read<CoordinatorSettings> read_coordinator_settings(const toml::node& node) {
  return reader::read_record(
      node, RecordShape<CoordinatorSettings>{"CoordinatorSettings", kCoordinatorFields});
}
Read<Certificates> read_certificates(const toml::node& node) {
  return reader::read_record(node, RecordShape<Certificates>{"Certificates", kCertificatesFields});
}
Read<Manual> read_manual(const toml::node& node) {
  return reader::read_record(node, RecordShape<Manual>{"Manual", kManualFields});
}
Read<Acme> read_acme(const toml::node& node) {
  return reader::read_record(node, RecordShape<Acme>{"Acme", kAcmeFields});
}
Read<RelayConfig> read_relay_config(const toml::node& node) {
  return reader::read_record(node, RecordShape<RelayConfig>{"RelayConfig", kRelayConfigFields});
}
Read<Qad> read_qad(const toml::node& node) {
  return reader::read_record(node, RecordShape<Qad>{"Qad", kQadFields});
}
Read<PkarrConfig> read_pkarr_config(const toml::node& node) {
  return reader::read_record(node, RecordShape<PkarrConfig>{"PkarrConfig", kPkarrFields});
}
Read<RelayPolicy> read_relay_policy(const toml::node& node) {
  return reader::read_record(node, RecordShape<RelayPolicy>{"RelayPolicy", kRelayPolicyFields});
}
Read<PkarrPolicy> read_pkarr_policy(const toml::node& node) {
  return reader::read_record(node, RecordShape<PkarrPolicy>{"PkarrPolicy", kPkarrPolicyFields});
}
// Advertised entries are read leniently: keys they do not define are skipped with their value.
Read<core::Relay> read_relay(const toml::node& node) {
  // A misspelt optional key is therefore silent: "quicport" is skipped and quic_port keeps its
  // default. A misspelt url still fails, as a missing field.
  return reader::read_record(
      node, RecordShape<core::Relay>{"Relay", kRelayFields, /*skips_unknown_keys=*/true});
}
Read<core::PkarrServer> read_pkarr_server(const toml::node& node) {
  return reader::read_record(node, RecordShape<core::PkarrServer>{"PkarrServer", kPkarrServerFields,
                                                                  /*skips_unknown_keys=*/true});
}

// The root, [access], [management], [log] and the room catalog.

const reader::EnumName<AccessMode> kAccessModes[] = {{"open", AccessMode::Open},
                                                     {"protected", AccessMode::Protected}};
// Names are compared exactly, so "INFO" is an unknown variant. The error lists the names in the
// order of this array.
const reader::EnumName<logging::Level> kLevels[] = {{"error", logging::Level::error},
                                                    {"warn", logging::Level::warn},
                                                    {"info", logging::Level::info},
                                                    {"debug", logging::Level::debug},
                                                    {"trace", logging::Level::trace}};
// A two-name list is worded "`text` or `json`" in the error. The table {json = {}} selects the
// same value as the string "json".
const reader::EnumName<logging::Format> kFormats[] = {{"text", logging::Format::text},
                                                      {"json", logging::Format::json}};

// Every entry is optional in both forms, and entries are read independently: giving both password
// and password_env is no error at this point.
const Field<AccessSettings> kAccessFields[] = {
    {"mode",
     [](const toml::node& v, AccessSettings& r) {
       return store(reader::read_enum(v, kAccessModes), r.mode);
     },
     false, true},
    {"password",
     [](const toml::node& v, AccessSettings& r) {
       // read_secret keeps a value of the wrong kind out of the message. password_env uses
       // read_string, whose error does show a number or boolean written in its place.
       return store(reader::read_secret(v), r.password);
     },
     false, true},
    {"password_env",
     [](const toml::node& v, AccessSettings& r) {
       return store(reader::read_string(v), r.password_env);
     },
     false, true},
    {"invites_enabled",
     [](const toml::node& v, AccessSettings& r) {
       return store(reader::read_bool(v), r.invites_enabled);
     },
     false, true},
    {"bootstrap_secret",
     [](const toml::node& v, AccessSettings& r) {
       return store(reader::read_secret(v), r.bootstrap_secret);
     },
     false, true},
    {"bootstrap_secret_env",
     [](const toml::node& v, AccessSettings& r) {
       return store(reader::read_string(v), r.bootstrap_secret_env);
     },
     false, true},
};

const Field<ManagementSettings> kManagementFields[] = {
    {"socket",
     [](const toml::node& v, ManagementSettings& r) {
       return store(reader::read_path(v), r.socket);
     },
     false, true},
};

const Field<logging::Config> kLogFields[] = {
    {"level",
     [](const toml::node& v, logging::Config& r) {
       // The template takes the array by reference and deduces its length, so adding a name to
       // kLevels is enough to have it accepted and listed.
       return store(reader::read_enum(v, kLevels), r.level);
     },
     false, true},
    {"format",
     [](const toml::node& v, logging::Config& r) {
       return store(reader::read_enum(v, kFormats), r.format);
     },
     false, true},
};

// Separate from read_u32 because that one lets 0 through. 1 and 4294967295 pass; 0 and 4294967296
// fail.
Read<std::uint32_t> read_nonzero_u32(const toml::node& node) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return reader::invalid_type(node, "a nonzero u32");
  const std::int64_t value = integer->get();
  // The hexadecimal limit is widened to the signed 64-bit type of value, so negative numbers
  // compare as negative and fail the first test.
  if (value < 1 || value > 0xffffffff) {
    return reader::fail(fmt::format("invalid value: integer `{}`, expected a nonzero u32", value),
                        reader::position_of(node));
  }
  return static_cast<std::uint32_t>(value);
}

// Rooms are read one by one and not compared, so two entries with the same room_id both reach the
// list.
const Field<RoomConfig> kRoomFields[] = {
    {"room_id",
     [](const toml::node& v, RoomConfig& r) { return store(reader::read_string(v), r.room_id); },
     true, false},
    {"name",
     [](const toml::node& v, RoomConfig& r) { return store(reader::read_string(v), r.name); }, true,
     false},
    {"max_members",
     [](const toml::node& v, RoomConfig& r) { return store(read_nonzero_u32(v), r.max_members); },
     false, true},
};

Read<RoomConfig> read_room(const toml::node& node) {
  // Four elements are more than the three fields, so such an array is no room at all. Without the
  // last flag the fourth would be dropped and the list would still match.
  return reader::read_record(node, RecordShape<RoomConfig>{"RoomConfig", kRoomFields, false, true,
                                                           /*refuses_extra_elements=*/true});
}

// The configured list first, then the managed marker; the failure of either attempt is not
// reported, only that neither form matched.
Read<RoomsConfig> read_rooms(const toml::node& node) {
  // An empty array matches and gives an empty list. When a room fails, its error is dropped and
  // control falls through to the final message, which carries the position of the whole rooms
  // value, not of the faulty room.
  if (node.is_array()) {
    if (auto rooms = reader::read_list<RoomConfig>(node, read_room))
      return RoomsConfig(std::move(*rooms));
  }
  // The match is exact: "Managed" or any other string ends in the same message as a number or a
  // table.
  if (const auto* text = node.as_string(); text != nullptr && text->get() == "managed") {
    return RoomsConfig(ManagedRooms::managed);
  }
  return reader::fail("data did not match any variant of untagged enum RoomsConfig",
                      reader::position_of(node));
}

// rooms is the one required key; any other that is absent keeps the default of ServerConfig. The
// second flag has no effect in this table, because parse_config turns the array form off for the
// root.
const Field<ServerConfig> kRootFields[] = {
    {"name",
     [](const toml::node& v, ServerConfig& r) { return store(reader::read_string(v), r.name); },
     false, false},
    {"max_connected_devices",
     [](const toml::node& v, ServerConfig& r) {
       return store(reader::read_u64(v), r.max_connected_devices);
     },
     false, false},
    {"data_dir",
     [](const toml::node& v, ServerConfig& r) { return store(reader::read_path(v), r.data_dir); },
     false, false},
    {"identity",
     [](const toml::node& v, ServerConfig& r) { return store(reader::read_path(v), r.identity); },
     false, false},
    {"state",
     [](const toml::node& v, ServerConfig& r) { return store(reader::read_path(v), r.state); },
     false, false},
    {"access",
     [](const toml::node& v, ServerConfig& r) {
       // Read in place, since no other table needs this record. With no such key in the document
       // the lambda never runs and r.access stays at its default.
       return store(
           reader::read_record(v, RecordShape<AccessSettings>{"AccessSettings", kAccessFields}),
           r.access);
     },
     false, false},
    {"management",
     [](const toml::node& v, ServerConfig& r) {
       return store(reader::read_record(v, RecordShape<ManagementSettings>{"ManagementSettings",
                                                                           kManagementFields}),
                    r.management);
     },
     false, false},
    {"log",
     [](const toml::node& v, ServerConfig& r) {
       // The record is called "Config" in messages, so a plain string here reads "expected struct
       // Config".
       return store(reader::read_record(v, RecordShape<logging::Config>{"Config", kLogFields}),
                    r.log);
     },
     false, false},
    {"rooms", [](const toml::node& v, ServerConfig& r) { return store(read_rooms(v), r.rooms); },
     true, false},
    {"server",
     [](const toml::node& v, ServerConfig& r) { return store(read_server_settings(v), r.server); },
     false, false},
};

// The parser skips a byte order mark without counting it, yet it is a character of the
// first line like any other.
SettingsError settings_error(reader::ReadError error, std::string_view text) {
  if (error.position.line == 1 && text.starts_with("\xef\xbb\xbf")) ++error.position.column;
  if (!error.position.known()) {
    return {fmt::format("invalid server configuration: {}", error.message())};
  }
  return {fmt::format("invalid server configuration at line {}, column {}: {}", error.position.line,
                      error.position.column, error.message())};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SettingsError& error) {
  return out << error.message();
}

std::string_view logging::format_name(Format format) {
  // Yields the same words that kFormats accepts on input; a name changed in one place has to
  // change in the other.
  return format == Format::json ? "json" : "text";
}

// Parses the text, reads the tree into a ServerConfig, wipes the tree and then returns the record
// or an error worded by settings_error. Syntax errors and reading errors thus share one form.
SettingsResult<ServerConfig> parse_config(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& begin = error.source().begin;
    // The parser's description can quote pieces of the input, possibly a secret, so it is filtered
    // before it becomes part of the error. The assignment has not happened in this case, so
    // document is still empty and needs no wipe.
    return tl::unexpected(settings_error(
        {reader::without_excerpts(error.description()), {begin.line, begin.column}}, text));
  }
  // The root's own failures (a missing "rooms") stand at the start of the text, before any
  // byte order mark; settings_error counts the mark in again.
  const std::uint32_t root_column = text.starts_with("\xef\xbb\xbf") ? 0 : 1;
  auto config = reader::read_record(document, RecordShape<ServerConfig>{"ServerConfig",
                                                                        kRootFields,
                                                                        false,
                                                                        /*accepts_array=*/false,
                                                                        false,
                                                                        {1, root_column}});
  // Placed after the read, because the readers take their values from these strings, and before
  // the test of config, so that a failed read wipes the tree as well.
  reader::wipe_strings(document);
  if (!config) return tl::unexpected(settings_error(std::move(config.error()), text));
  // The result has a different error type from config, so the record is moved out of one and into
  // the other instead of returning config itself.
  return std::move(*config);
}

}  // namespace vorn::server
