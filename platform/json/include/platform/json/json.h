// Strict, typed JSON reading and ordered writing.
// `parse` builds a small document (object members kept in source order, duplicates included)
// through nlohmann-json's SAX interface; record readers then walk it with `Record` and the
// `read_*` helpers, which produce the usual decoder messages ("missing field `x`", ...).
// Writing goes through nlohmann::ordered_json so keys stay in the order they were added.
// Everything here is a plain value type; nothing is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::json {

// A decoding failure; `text` is what the user is shown.
struct Error {
  std::string text;
  const std::string& message() const { return text; }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// Objects or arrays nested this deep or deeper are refused.
inline constexpr std::size_t kMaxDepth = 128;

class Value {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    negative,  // an integer below zero
    unsigned_integer,
    floating,  // a number with a fraction or exponent, or too large for 64 bits
    string,
    array,
    object,
  };
  struct Member;

  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value negative(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double f, std::string text);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool as_bool() const noexcept { return bool_; }
  std::int64_t as_negative() const noexcept { return int_; }
  std::uint64_t as_unsigned() const noexcept { return uint_; }
  double as_float() const noexcept { return float_; }
  // The string's content, or the source text of a floating-point number.
  const std::string& text() const noexcept { return text_; }
  const std::vector<Value>& items() const noexcept { return items_; }
  // Object members in source order; a key given twice appears twice.
  const std::vector<Member>& members() const noexcept { return members_; }

  // How the value is named in a type error: "string \"x\"", "integer `5`", "map", ...
  std::string describe() const;

  // The value as ordered_json (duplicate keys: the last one wins).
  nlohmann::ordered_json to_ordered_json() const;

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Value::Member {
  std::string key;
  Value value;
};

// Defined once Member is complete: clang needs it to destroy the member list.
inline Value Value::null() { return Value(); }

// Parses one JSON value; only white space may follow it.
Result<Value> parse(std::string_view text);

// Error texts in the decoder's usual wording.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
Error custom(std::string message);

// Scalars. Unsigned readers refuse negatives, fractions, exponents and values beyond the width.
Result<bool> read_bool(const Value& v);
Result<std::uint64_t> read_u64(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<std::uint16_t> read_u16(const Value& v);
Result<std::uint8_t> read_u8(const Value& v);
Result<std::string> read_string(const Value& v);
// A unit record (JSON null), named as in "unit struct StorageError".
Result<std::monostate> read_unit(const Value& v, std::string_view name);

// The value type a reader function yields.
template <class F>
using ReadType = typename std::invoke_result_t<F, const Value&>::value_type;

// null reads as none.
template <class F>
Result<std::optional<ReadType<F>>> read_optional(const Value& v, F&& read) {
  if (v.is_null()) return std::optional<ReadType<F>>();
  auto r = read(v);
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::optional<ReadType<F>>(std::move(*r));
}

// A JSON array, element by element.
template <class F>
Result<std::vector<ReadType<F>>> read_list(const Value& v, F&& read) {
  if (v.kind() != Value::Kind::array) return tl::unexpected(invalid_type(v, "a sequence"));
  std::vector<ReadType<F>> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    auto r = read(item);
    if (!r) return tl::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A JSON object as a map from its keys; a key given twice keeps its last value.
template <class F>
Result<std::map<std::string, ReadType<F>>> read_map(const Value& v, F&& read) {
  if (v.kind() != Value::Kind::object) return tl::unexpected(invalid_type(v, "a map"));
  std::map<std::string, ReadType<F>> out;
  for (const Value::Member& m : v.members()) {
    auto r = read(m.value);
    if (!r) return tl::unexpected(std::move(r.error()));
    out.insert_or_assign(m.key, std::move(*r));
  }
  return out;
}

// Enumerations: "Name", or {"Name": data}.
struct Variant {
  std::size_t index = 0;
  const Value* data = nullptr;  // nullptr when written as a bare string
};
// `kind` names the enumeration in type errors, e.g. "enum AccessMode".
Result<Variant> read_variant(const Value& v, std::string_view kind,
                             std::span<const std::string_view> names);
// A variant without data: "Name" or {"Name": null}.
Result<std::size_t> read_unit_variant(const Value& v, std::string_view kind,
                                      std::span<const std::string_view> names);
// The data of a variant that must carry some (refuses the bare string form).
Result<const Value*> variant_data(const Variant& variant);

enum class UnknownFields { refuse, skip };

// The fields of a record, in declared order; `name` is e.g. "struct State".
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> fields;
  UnknownFields unknown = UnknownFields::refuse;
};

// Reads one record given as an object or as an array of all its fields in order.
// The first error sticks: later field reads return defaults and `finish` reports it.
//
//   auto r = Record::open(v, kShape);
//   if (!r) return tl::unexpected(r.error());
//   Thing t;
//   t.a = r->required(0, read_u32);
//   t.b = r->optional(1, read_string);
//   return r->finish(std::move(t));
class Record {
 public:
  static Result<Record> open(const Value& v, const RecordShape& shape);

  // The field's value, or nullptr when it is missing.
  const Value* field(std::size_t index) const { return slots_.at(index); }
  bool ok() const noexcept { return !error_; }
  // Records a failure found by the caller (keeps an earlier one).
  void fail(Error error) {
    if (!error_) error_ = std::move(error);
  }

  template <class F>
  ReadType<F> required(std::size_t index, F&& read) {
    if (error_) return ReadType<F>{};
    const Value* v = field(index);
    if (v == nullptr) {
      fail(missing_field(shape_->fields[index]));
      return ReadType<F>{};
    }
    auto r = read(*v);
    if (!r) {
      fail(std::move(r.error()));
      return ReadType<F>{};
    }
    return std::move(*r);
  }

  // Missing or null reads as none.
  template <class F>
  std::optional<ReadType<F>> optional(std::size_t index, F&& read) {
    if (error_) return std::nullopt;
    const Value* v = field(index);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) {
      fail(std::move(r.error()));
      return std::nullopt;
    }
    return std::optional<ReadType<F>>(std::move(*r));
  }

  template <class T>
  Result<T> finish(T&& value) {
    if (error_) return tl::unexpected(std::move(*error_));
    return std::forward<T>(value);
  }

 private:
  Record(const RecordShape& shape, std::vector<const Value*> slots)
      : shape_(&shape), slots_(std::move(slots)) {}
  const RecordShape* shape_;
  std::vector<const Value*> slots_;
  std::optional<Error> error_;
};

// Parses `text` and reads it with `read`.
template <class F>
auto decode(std::string_view text, F&& read) -> Result<ReadType<F>> {
  auto v = parse(text);
  if (!v) return tl::unexpected(std::move(v.error()));
  return read(*v);
}

// Writing. Compact has no white space at all; pretty indents by two spaces.
// Invalid UTF-8 in a string is replaced rather than thrown on.
std::string dump_compact(const nlohmann::ordered_json& j);
std::string dump_pretty(const nlohmann::ordered_json& j);

}  // namespace platform::json
