// Reading typed settings records out of a parsed TOML document.
// Every reader takes one TOML node and yields a value or a ReadError that carries the innermost
// known source position. Readers judge form only (kinds, widths, keys); value rules come later.
// Pure functions over a parsed document; safe to call from any thread on distinct documents.
#pragma once

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "vorn/server/config.h"

namespace vorn::server::reader {

// Line and column (1-based, columns in Unicode scalar values) of a node or key; 0 when unknown.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

struct ReadError {
  std::string text;
  Position position;
  const std::string& message() const { return text; }
};

template <class T>
using Read = tl::expected<T, ReadError>;
using Status = tl::expected<void, ReadError>;

Position position_of(const toml::node& node);
Position position_of(const toml::key& key);

// Gives the error the node's position when it has none yet, so the innermost known one stays.
ReadError located(ReadError error, const toml::node& node);
inline tl::unexpected<ReadError> fail(std::string message, Position position = {}) {
  return tl::unexpected(ReadError{std::move(message), position});
}

// "integer `5`", "boolean `true`", "string", "array", ... Strings are never quoted back.
std::string describe(const toml::node& node);
tl::unexpected<ReadError> invalid_type(const toml::node& node, std::string_view expected);

// Entries of a table in document order (the TOML library keeps them sorted by name).
std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_order(const toml::table& t);

Read<std::string> read_string(const toml::node& node);
// Secret texts: a wrong scalar kind gets a fixed message that never repeats the value.
Read<platform::crypto::SecretString> read_secret(const toml::node& node);
Read<std::filesystem::path> read_path(const toml::node& node);
Read<bool> read_bool(const toml::node& node);
Read<std::uint64_t> read_unsigned(const toml::node& node, std::uint64_t max, std::string_view what);
inline Read<std::uint16_t> read_u16(const toml::node& node) {
  return read_unsigned(node, 0xffff, "u16").map([](std::uint64_t v) { return std::uint16_t(v); });
}
inline Read<std::uint32_t> read_u32(const toml::node& node) {
  return read_unsigned(node, 0xffffffff, "u32").map([](std::uint64_t v) {
    return std::uint32_t(v);
  });
}
inline Read<std::uint64_t> read_u64(const toml::node& node) {
  return read_unsigned(node, UINT64_MAX, "u64");
}
Read<IpAddress> read_ip_address(const toml::node& node);
Read<SocketAddress> read_socket_address(const toml::node& node);

// A TOML array read element by element; the first failing element ends it.
template <class T, class F>
Read<std::vector<T>> read_list(const toml::node& node, F&& element) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return invalid_type(node, "a sequence");
  std::vector<T> out;
  out.reserve(array->size());
  for (const toml::node& item : *array) {
    auto value = element(item);
    if (!value) return tl::unexpected(located(std::move(value.error()), item));
    out.push_back(std::move(*value));
  }
  return out;
}

// An enumeration given by one of its lower-case names, or the one-entry table {name = {}}.
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};
std::string expected_names(std::span<const std::string_view> names);
template <class E, std::size_t N>
Read<E> read_enum(const toml::node& node, const EnumName<E> (&names)[N]) {
  std::string_view text;
  if (const auto* s = node.as_string()) {
    text = s->get();
  } else if (const auto* t = node.as_table(); t != nullptr && t->size() == 1) {
    const auto entry = entries_in_order(*t).front();
    const toml::table* unit = entry.second->as_table();
    if (unit == nullptr || !unit->empty()) return invalid_type(*entry.second, "unit");
    text = entry.first->str();
  } else {
    return invalid_type(node, "a variant name");
  }
  for (const auto& entry : names) {
    if (entry.name == text) return entry.value;
  }
  std::vector<std::string_view> listed;
  for (const auto& entry : names) listed.push_back(entry.name);
  return fail("unknown variant `" + std::string(text) + "`, expected " + expected_names(listed),
              position_of(node));
}

// One key of a record: its name, how its value is stored, and when it may be absent.
template <class R>
struct Field {
  std::string_view name;
  Status (*read)(const toml::node& value, R& record);
  bool required;            // absent from a table: "missing field"
  bool omittable_in_array;  // may be left off the end of the array form
};

template <class R>
struct RecordShape {
  std::string_view name;  // the record's name in messages: "struct <name>"
  std::span<const Field<R>> fields;
  bool skips_unknown_keys = false;
  bool accepts_array = true;
  bool refuses_extra_elements = false;
  // Where a missing key is reported; the record value's own position when unknown.
  Position own_position{};
};

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys);
std::string length_message(std::size_t got, std::string_view record, std::size_t fields);

// Reads a record from a table (entries in document order) or from an array of its values by
// position. `defaults` holds the values absent keys take.
template <class R>
Read<R> read_record(const toml::node& node, const RecordShape<R>& shape, R defaults = R{}) {
  R record = std::move(defaults);
  const std::size_t count = shape.fields.size();
  if (const toml::table* table = node.as_table()) {
    std::vector<bool> seen(count, false);
    for (const auto& [key, value] : entries_in_order(*table)) {
      std::size_t index = 0;
      while (index < count && shape.fields[index].name != key->str()) ++index;
      if (index == count) {
        if (shape.skips_unknown_keys) continue;
        std::vector<std::string_view> names;
        for (const auto& f : shape.fields) names.push_back(f.name);
        return fail(unknown_field_message(key->str(), names), position_of(*key));
      }
      if (seen[index]) {
        return fail("duplicate field `" + std::string(key->str()) + "`", position_of(*key));
      }
      seen[index] = true;
      if (auto read = shape.fields[index].read(*value, record); !read) {
        return tl::unexpected(located(std::move(read.error()), *value));
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen[i] && shape.fields[i].required) {
        return fail("missing field `" + std::string(shape.fields[i].name) + "`",
                    shape.own_position.known() ? shape.own_position : position_of(node));
      }
    }
    return record;
  }
  if (const toml::array* array = node.as_array(); array != nullptr && shape.accepts_array) {
    if (shape.refuses_extra_elements && array->size() > count) {
      return fail("invalid length " + std::to_string(array->size()) + ", expected fewer elements",
                  position_of(node));
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= array->size()) {
        if (shape.fields[i].omittable_in_array) continue;
        return fail(length_message(i, shape.name, count), position_of(node));
      }
      const toml::node& value = *array->get(i);
      if (auto read = shape.fields[i].read(value, record); !read) {
        return tl::unexpected(located(std::move(read.error()), value));
      }
    }
    return record;
  }
  return invalid_type(node, "struct " + std::string(shape.name));
}

// Sets an optional field from a reader's result.
template <class T, class U>
Status store(Read<U> value, T& slot) {
  if (!value) return tl::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// Overwrites every string of a parsed document, so secrets do not linger in freed memory.
void wipe_strings(toml::node& node);

// Removes the excerpts of the input that the TOML parser quotes in its syntax errors.
std::string without_excerpts(std::string_view parser_message);

}  // namespace vorn::server::reader
