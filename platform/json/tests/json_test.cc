/*
 * Checks the JSON layer from text to typed values and back to text. In the table-driven tests a
 * row's text goes through parse, the resulting Value goes through a typed reader, and the value or
 * the error message is compared as one string. Messages are matched literally in those rows, so
 * rewording an error in the readers fails tests here. The record tests go through a small reader
 * for Point, which shows the order the record API expects: open, read the fields, finish. The last
 * test starts from an ordered JSON value instead and checks the two dump formats.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace platform::json {
namespace {

// All openers come before all closers, so nested(2, '[', ']') is "[[]]" and the depth is exactly
// the argument.
std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// Turns success into "<ok>" so that an unexpected success shows up as a plain mismatch, and
// error() is read only when there is an error.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(JsonParse, SyntaxDepthAndTrailingText) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The deepest accepted nesting is 127. Arrays and objects count against the same limit: 127
  // arrays around "{}" make 128 levels and fail, while one object around 126 arrays makes 127 and
  // passes.
  const Case cases[] = {
      {" {\"a\": [1, 2.5, -3, true, null, \"x\"]}\n\t ", ""},
      {nested(127, '[', ']'), ""},
      {nested(128, '[', ']'), "recursion limit exceeded"},
      {std::string(127, '[') + "{}" + std::string(127, ']'), "recursion limit exceeded"},
      {"{\"a\":" + nested(126, '[', ']') + "}", ""},
      {"{} x", "trailing characters"},
      {"1 2", "trailing characters"},
      {"{}{}", "trailing characters"},
      {"\xEF\xBB\xBF{}", "expected value"},
  };
  for (const Case& c : cases) {
    // The nested rows run to about 256 characters, so the trace keeps only the first 40.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = parse(c.text);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(v) << v.error().message();
    } else {
      EXPECT_EQ(error_of(v), c.error);
    }
  }
  // The wording for these inputs is left open. They must fail with some text, and that text must
  // not carry the prefix nlohmann puts on its exception messages.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "tru", "\"\xff\"", "{'a':1}", "// c\n1"}) {
    SCOPED_TRACE(bad);
    auto v = parse(bad);
    ASSERT_FALSE(v);
    EXPECT_FALSE(v.error().message().empty());
    EXPECT_EQ(v.error().message().find("[json.exception"), std::string::npos);
  }
}

// The parsed Value keeps both "b" members, so a reader can still detect the repetition. Conversion
// to ordered JSON merges them: the last value, 3, lands in the place of the first "b", ahead of
// "a".
TEST(JsonParse, KeepsObjectMembersInSourceOrderWithDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].key, "b");
  EXPECT_EQ(v->members()[1].key, "a");
  EXPECT_EQ(v->members()[2].value.as_unsigned(), 3u);
  EXPECT_EQ(dump_compact(v->to_ordered_json()), R"({"b":3,"a":2})");
}

TEST(JsonRead, UnsignedWidths) {
  struct Case {
    const char* text;
    Result<std::uint32_t> (*read)(const Value&);
    std::string expect;  // value as text, or the error
  };
  auto u32 = [](const Value& v) { return read_u32(v); };
  // Widens the result to 32 bits so that both readers fit the one function pointer type in Case;
  // the range check against 255 has already happened in read_u8.
  auto u8 = [](const Value& v) {
    return read_u8(v).map([](std::uint8_t x) -> std::uint32_t { return x; });
  };
  // Two kinds of failure are kept apart. An integer outside the range is an invalid value, while a
  // number written with a fraction or exponent is an invalid type even when it is whole, and its
  // source spelling is quoted: `1e2`, not 100.
  const Case cases[] = {
      {"0", u32, "0"},
      {"4294967295", u32, "4294967295"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"1.0", u32, "invalid type: floating point `1.0`, expected u32"},
      {"1e2", u32, "invalid type: floating point `1e2`, expected u32"},
      {"\"7\"", u32, "invalid type: string \"7\", expected u32"},
      {"true", u32, "invalid type: boolean `true`, expected u32"},
      {"null", u32, "invalid type: null, expected u32"},
      {"255", u8, "255"},
      {"256", u8, "invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto r = c.read(*v);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expect);
  }
  // 18446744073709551615 is 2^64 - 1, the largest u64. One more no longer fits an integer and is
  // reported as floating point.
  auto big = parse("18446744073709551615");
  EXPECT_EQ(*read_u64(*big), 18446744073709551615u);
  auto beyond = parse("18446744073709551616");
  // rfind with position 0 is a prefix test, so the way the oversized number is printed is not
  // fixed here.
  EXPECT_EQ(read_u64(*beyond).error().message().rfind("invalid type: floating point", 0), 0u);
}

// A small record to exercise the record reader: {"x": u32, "name": string, "note": string?}.
struct Point {
  std::uint32_t x = 0;
  std::string name;
  std::optional<std::string> note;
};
// The order matters: the indexes 0, 1 and 2 in read_point refer to it, and the array form of a
// record lists its elements in the same order.
constexpr std::array<std::string_view, 3> kPointFields = {"x", "name", "note"};

// Nothing is checked between open and finish, so an error from a field reader, such as -1 for x,
// has to come back through finish. Only open is tested early, because without a record there is
// nothing to read from.
Result<Point> read_point(const Value& v, UnknownFields unknown) {
  const RecordShape shape{"struct Point", kPointFields, unknown};
  auto r = Record::open(v, shape);
  if (!r) return tl::unexpected(r.error());
  Point p;
  p.x = r->required(0, read_u32);
  p.name = r->required(1, read_string);
  p.note = r->optional(2, read_string);
  return r->finish(std::move(p));
}

TEST(JsonRead, RecordsAsObjectsOrArrays) {
  struct Case {
    const char* text;
    UnknownFields unknown;
    std::string expect;  // "x/name/note" or the error
  };
  const auto refuse = UnknownFields::refuse;
  const auto skip = UnknownFields::skip;
  // An object may leave out the optional note, but an array may not: [1,"a"] is refused for its
  // length and needs an explicit null. A repeated known field is an error, whereas repeated
  // unknown fields pass when unknown fields are skipped.
  const Case cases[] = {
      {R"({"x":1,"name":"a","note":"n"})", refuse, "1/a/n"},
      {R"({"name":"a","x":1})", refuse, "1/a/-"},
      {R"({"x":1,"name":"a","note":null})", refuse, "1/a/-"},
      {R"([1,"a",null])", refuse, "1/a/-"},
      {R"([1,"a","n"])", refuse, "1/a/n"},
      {R"([1,"a"])", refuse, "invalid length 2, expected struct Point with 3 elements"},
      {R"([1,"a",null,4])", refuse, "invalid length 4, expected fewer elements in array"},
      {R"({"x":1})", refuse, "missing field `name`"},
      {R"({"x":1,"name":"a","x":2})", refuse, "duplicate field `x`"},
      {R"({"x":1,"name":"a","extra":{"deep":[1]}})", refuse,
       "unknown field `extra`, expected one of `x`, `name`, `note`"},
      {R"({"x":1,"name":"a","extra":{"deep":[1]}})", skip, "1/a/-"},
      {R"({"x":1,"name":"a","extra":1,"extra":2})", skip, "1/a/-"},
      {R"({"x":-1,"name":"a"})", refuse, "invalid value: integer `-1`, expected u32"},
      {R"({"x":1,"name":5})", refuse, "invalid type: integer `5`, expected a string"},
      {R"("point")", refuse, "invalid type: string \"point\", expected struct Point"},
      {R"(7)", refuse, "invalid type: integer `7`, expected struct Point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto p = read_point(*v, c.unknown);
    // An absent note and a null note both print as "-", since both are read as an empty optional.
    std::string got = p ? std::to_string(p->x) + "/" + p->name + "/" + p->note.value_or("-")
                        : p.error().message();
    EXPECT_EQ(got, c.expect);
  }
}

TEST(JsonRead, Enumerations) {
  constexpr std::array<std::string_view, 2> unit_names = {"open", "protected"};
  constexpr std::array<std::string_view, 3> names = {"A", "B", "C"};
  struct Case {
    const char* text;
    std::string expect;  // index, or the error
  };
  // A unit variant may be a bare string or an object with a single key whose value is null. Names
  // are case-sensitive, and an object with no key or two keys is not taken as an enum at all.
  const Case unit_cases[] = {
      {R"("open")", "0"},
      {R"({"protected":null})", "1"},
      {R"("Open")", "unknown variant `Open`, expected `open` or `protected`"},
      {R"({"open":1})", "invalid type: integer `1`, expected unit variant"},
      {R"({"open":null,"protected":null})", "invalid type: map, expected enum Mode"},
      {R"({})", "invalid type: map, expected enum Mode"},
      {R"(1)", "invalid type: integer `1`, expected enum Mode"},
  };
  for (const Case& c : unit_cases) {
    SCOPED_TRACE(c.text);
    auto r = read_unit_variant(*parse(c.text), "enum Mode", unit_names);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expect);
  }
  // With data the variant is an object: "B" gives index 1, its place in names, and variant_data
  // leads to the array [1,2]. The bare string "B" is also accepted by read_variant, and the
  // failure comes only when its data is asked for.
  auto v = parse(R"({"B":[1,2]})");
  auto variant = read_variant(*v, "enum E", names);
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->index, 1u);
  ASSERT_TRUE(variant_data(*variant));
  EXPECT_EQ((*variant_data(*variant))->items().size(), 2u);
  auto bare = read_variant(*parse(R"("B")"), "enum E", names);
  ASSERT_TRUE(bare);
  EXPECT_EQ(error_of(variant_data(*bare)), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(error_of(read_variant(*parse(R"("D")"), "enum E", names)),
            "unknown variant `D`, expected one of `A`, `B`, `C`");
}

TEST(JsonRead, MapsKeepTheLastOfRepeatedKeysAndListsKeepOrder) {
  // Unlike a record, a map accepts repeated keys: "b" is first 1, then 3, and 3 stays.
  auto m = read_map(*parse(R"({"b":1,"a":2,"b":3})"), read_u32);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(error_of(read_map(*parse("[]"), read_u32)), "invalid type: sequence, expected a map");
  auto l = read_list(*parse("[3,1,2]"), read_u32);
  EXPECT_EQ(*l, (std::vector<std::uint32_t>{3, 1, 2}));
  // One bad element fails the whole list, with the element's own message.
  EXPECT_EQ(error_of(read_list(*parse("[1,-1]"), read_u32)),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(error_of(read_list(*parse("{}"), read_u32)), "invalid type: map, expected a sequence");
}

TEST(JsonWrite, CompactAndPrettyKeepInsertionOrder) {
  // The keys are inserted as z, a, s, l, so output sorted by key would fail both comparisons.
  nlohmann::ordered_json j;
  j["z"] = 1;
  j["a"] = nullptr;
  j["s"] = "t\u00e9\n\x01";
  j["l"] = nlohmann::ordered_json::array({1, 2});
  EXPECT_EQ(dump_compact(j), "{\"z\":1,\"a\":null,\"s\":\"t\u00e9\\n\\u0001\",\"l\":[1,2]}");
  EXPECT_EQ(dump_pretty(j),
            "{\n  \"z\": 1,\n  \"a\": null,\n  \"s\": \"t\u00e9\\n\\u0001\",\n  \"l\": [\n    1,\n"
            "    2\n  ]\n}");
  // The byte 0xff is not valid UTF-8, which nlohmann's dump answers with an exception by default.
  // Only the absence of a throw is checked, not the text produced.
  EXPECT_NO_THROW(dump_compact(nlohmann::ordered_json("\xff")));
}

}  // namespace
}  // namespace platform::json
