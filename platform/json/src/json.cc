/*
 * Turns JSON text into a tree of Values and reads typed values and records out of that tree,
 * reporting malformed input through Result. parse passes the library's SAX events to Builder,
 * which keeps a stack of open containers and hands each finished value to its parent. The readers
 * check a Value's kind before converting it, and Record::open matches object keys or array
 * positions to declared fields. Records and Variants hold pointers into the Value they were read
 * from, so it must stay alive and unchanged while they are in use.
 */
#include "platform/json/json.h"

#include <limits>
#include <utility>

namespace platform::json {

// Each factory sets the kind and only the members that belong to it. The rest keep their defaults,
// so an accessor for another kind does not fail: as_unsigned() on a boolean gives 0. Callers must
// check kind() first.
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::boolean;
  v.bool_ = b;
  return v;
}

Value Value::negative(std::int64_t i) {
  Value v;
  v.kind_ = Kind::negative;
  v.int_ = i;
  return v;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::unsigned_integer;
  v.uint_ = u;
  return v;
}

// The source text is kept beside the double so that error messages can quote the number as it was
// written, 1.50 rather than 1.5.
Value Value::floating(double f, std::string text) {
  Value v;
  v.kind_ = Kind::floating;
  v.float_ = f;
  v.text_ = std::move(text);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::string;
  v.text_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::object;
  v.members_ = std::move(members);
  return v;
}

std::string Value::describe() const {
  switch (kind_) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::negative:
      return "integer `" + std::to_string(int_) + "`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(uint_) + "`";
    case Kind::floating:
      return "floating point `" + text_ + "`";
    case Kind::string:
      // Going through the JSON writer adds the quotes, escapes control characters and replaces
      // invalid UTF-8, so the message stays printable.
      return "string " + dump_compact(nlohmann::ordered_json(text_));
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

nlohmann::ordered_json Value::to_ordered_json() const {
  switch (kind_) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return bool_;
    case Kind::negative:
      return int_;
    case Kind::unsigned_integer:
      return uint_;
    case Kind::floating:
      return float_;
    case Kind::string:
      return text_;
    case Kind::array: {
      auto out = nlohmann::ordered_json::array();
      for (const Value& item : items_) out.push_back(item.to_ordered_json());
      return out;
    }
    case Kind::object: {
      auto out = nlohmann::ordered_json::object();
      // Assigning to a repeated key replaces the value but keeps the key's first position:
      // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
      for (const Member& m : members_) out[m.key] = m.value.to_ordered_json();
      return out;
    }
  }
  return nullptr;
}

namespace {

using nlohmann::json;

// Builds a Value from SAX events, refusing deep nesting and remembering why parsing stopped.
class Builder {
 public:
  bool null() { return add(Value::null()); }
  bool boolean(bool b) { return add(Value::boolean(b)); }
  // The library reports integers written with a minus sign here. -0 arrives as 0 and is stored as
  // unsigned, so parsing yields the negative kind only for values below zero.
  bool number_integer(json::number_integer_t i) {
    return add(i < 0 ? Value::negative(i) : Value::unsigned_integer(static_cast<std::uint64_t>(i)));
  }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value::unsigned_integer(u)); }
  bool number_float(json::number_float_t f, const json::string_t& text) {
    return add(Value::floating(f, text));
  }
  bool string(json::string_t& s) { return add(Value::string(std::move(s))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Value::Kind::object); }
  // The key waits in the innermost frame until add() receives its value. A nested container gets
  // its own frame, so its keys cannot overwrite this one.
  bool key(json::string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Once the root value is complete, an error can only concern what follows it, as in `1 2`.
    if (done_) return fail("trailing characters");
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = what.find("] "); !what.empty() && what.front() == '[' && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    return fail(std::string(what));
  }

  std::optional<Error>& error() { return error_; }
  Value& root() { return root_; }

 private:
  struct Frame {
    Value::Kind kind;
    std::vector<Value> items;
    std::vector<Value::Member> members;
    std::string key;
  };

  // Keeps the first message. The false it returns is passed back to the SAX parser, which stops
  // there.
  bool fail(std::string message) {
    if (!error_) error_ = Error{std::move(message)};
    return false;
  }

  bool open(Value::Kind kind) {
    // The container about to open counts too: with 126 open, one more is accepted, and with 127
    // open the next is refused. This also bounds the recursion of to_ordered_json() on parsed
    // values.
    if (frames_.size() + 1 >= kMaxDepth) return fail("recursion limit exceeded");
    frames_.push_back(Frame{kind, {}, {}, {}});
    return true;
  }

  bool close() {
    // The frame is taken off the stack before add() runs, so that the finished container lands in
    // its parent, or becomes the root when no frame is left.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return add(frame.kind == Value::Kind::object ? Value::object(std::move(frame.members))
                                                 : Value::array(std::move(frame.items)));
  }

  bool add(Value v) {
    // With no container open, this value is the whole document. Setting done_ makes any later
    // parse error count as trailing characters.
    if (frames_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& top = frames_.back();
    if (top.kind == Value::Kind::object) {
      top.members.push_back(Value::Member{std::move(top.key), std::move(v)});
      top.key.clear();
    } else {
      top.items.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> frames_;
  Value root_;
  bool done_ = false;
  std::optional<Error> error_;
};

// Two names read "`a` or `b`"; three read "`a`, `b`, `c`", for use after "expected one of".
std::string backticked_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

std::string expected_names(std::span<const std::string_view> names, std::string_view none) {
  if (names.empty()) return std::string(none);
  if (names.size() <= 2) return "expected " + backticked_list(names);
  return "expected one of " + backticked_list(names);
}

// A number outside the range is an invalid value, while any other kind is an invalid type. For T =
// uint8_t, 300 exceeds 255 and gives "invalid value: integer `300`, expected u8". 1.0 is refused
// as a type error, since it was parsed as floating.
template <class T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  if (v.kind() == Value::Kind::unsigned_integer) {
    if (v.as_unsigned() > std::numeric_limits<T>::max()) {
      return tl::unexpected(invalid_value(v.describe(), name));
    }
    return static_cast<T>(v.as_unsigned());
  }
  // A negative number is still an integer, so it is reported as a bad value and not as a bad type.
  if (v.kind() == Value::Kind::negative) return tl::unexpected(invalid_value(v.describe(), name));
  return tl::unexpected(invalid_type(v, name));
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // The library would skip a byte order mark; a JSON text does not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return tl::unexpected(Error{"expected value"});
  Builder builder;
  bool ok = false;
  // Syntax errors come back through Builder::parse_error and a false result; the catch turns
  // whatever is thrown during parsing into the same kind of error.
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return tl::unexpected(Error{e.what()});
  }
  if (!ok || builder.error()) {
    return tl::unexpected(builder.error().value_or(Error{"invalid JSON"}));
  }
  return std::move(builder.root());
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error{"invalid type: " + found.describe() + ", expected " + std::string(expected)};
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error{"invalid value: " + std::string(found) + ", expected " + std::string(expected)};
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error{"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

Error missing_field(std::string_view field) {
  return Error{"missing field `" + std::string(field) + "`"};
}

Error duplicate_field(std::string_view field) {
  return Error{"duplicate field `" + std::string(field) + "`"};
}

Error unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  return Error{"unknown field `" + std::string(field) + "`, " +
               expected_names(expected, "there are no fields")};
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return Error{"unknown variant `" + std::string(variant) + "`, " +
               expected_names(expected, "there are no variants")};
}

Error custom(std::string message) { return Error{std::move(message)}; }

Result<bool> read_bool(const Value& v) {
  if (v.kind() != Value::Kind::boolean) return tl::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint32_t> read_u32(const Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint8_t> read_u8(const Value& v) { return read_unsigned<std::uint8_t>(v, "u8"); }

Result<std::string> read_string(const Value& v) {
  if (v.kind() != Value::Kind::string) return tl::unexpected(invalid_type(v, "a string"));
  return v.text();
}

Result<std::monostate> read_unit(const Value& v, std::string_view name) {
  if (!v.is_null()) return tl::unexpected(invalid_type(v, name));
  return std::monostate{};
}

// An object must have exactly one member, so {} and {"A":1,"B":2} are type errors. {"A":null}
// yields a pointer to a null Value, which stays distinct from the nullptr of the bare form "A".
Result<Variant> read_variant(const Value& v, std::string_view kind,
                             std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  const Value* data = nullptr;
  if (v.kind() == Value::Kind::string) {
    name = &v.text();
  } else if (v.kind() == Value::Kind::object && v.members().size() == 1) {
    name = &v.members().front().key;
    data = &v.members().front().value;
  } else {
    return tl::unexpected(invalid_type(v, kind));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The index is the position in `names`, so the caller's list must be in the order it uses to
    // interpret the result.
    if (names[i] == *name) return Variant{i, data};
  }
  return tl::unexpected(unknown_variant(*name, names));
}

Result<std::size_t> read_unit_variant(const Value& v, std::string_view kind,
                                      std::span<const std::string_view> names) {
  auto variant = read_variant(v, kind, names);
  if (!variant) return tl::unexpected(std::move(variant.error()));
  if (variant->data != nullptr && !variant->data->is_null()) {
    return tl::unexpected(invalid_type(*variant->data, "unit variant"));
  }
  return variant->index;
}

// Only the bare string form is refused. {"Name": null} passes, and the reader applied to the data
// decides whether null is acceptable.
Result<const Value*> variant_data(const Variant& variant) {
  if (variant.data == nullptr) {
    return tl::unexpected(Error{"invalid type: unit variant, expected newtype variant"});
  }
  return variant.data;
}

// The Record keeps the address of `shape` as well as pointers into `v`, so both must outlive it.
Result<Record> Record::open(const Value& v, const RecordShape& shape) {
  const std::size_t n = shape.fields.size();
  std::vector<const Value*> slots(n, nullptr);
  if (v.kind() == Value::Kind::array) {
    const auto& items = v.items();
    // The array form has no names to tell which field is absent, so its length must match exactly,
    // even for optional fields. Two items for three fields give "invalid length 2, expected <name>
    // with 3 elements", where <name> is shape.name.
    if (items.size() < n) {
      return tl::unexpected(invalid_length(items.size(), std::string(shape.name) + " with " +
                                                             std::to_string(n) +
                                                             (n == 1 ? " element" : " elements")));
    }
    if (items.size() > n) {
      return tl::unexpected(invalid_length(items.size(), "fewer elements in array"));
    }
    for (std::size_t i = 0; i < n; ++i) slots[i] = &items[i];
    return Record(shape, std::move(slots));
  }
  if (v.kind() != Value::Kind::object) return tl::unexpected(invalid_type(v, shape.name));
  for (const Value::Member& m : v.members()) {
    std::size_t i = 0;
    while (i < n && shape.fields[i] != m.key) ++i;
    if (i == n) {
      if (shape.unknown == UnknownFields::refuse) {
        return tl::unexpected(unknown_field(m.key, shape.fields));
      }
      // Skipped keys occupy no slot, so an unknown key may appear more than once without an error.
      continue;
    }
    // A slot filled by an explicit null is not nullptr, so a declared key that is repeated after a
    // null is still caught as a duplicate.
    if (slots[i] != nullptr) return tl::unexpected(duplicate_field(m.key));
    slots[i] = &m.value;
  }
  // Fields that were not given stay nullptr here. Whether that is an error is settled later, by
  // reading them with required() or optional().
  return Record(shape, std::move(slots));
}

std::string dump_compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump_pretty(const nlohmann::ordered_json& j) {
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace platform::json
