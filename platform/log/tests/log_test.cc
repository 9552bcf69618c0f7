#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "format.h"

namespace platform::log {
namespace {

// 2026-01-02T03:04:05.000006Z
constexpr std::int64_t kTime = 1767323045000006;

std::string json_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields, const Span* span = nullptr) {
  return detail::format_json({kTime,
                              level,
                              target,
                              message,
                              {fields.begin(), fields.size()},
                              span ? span->data().get() : nullptr});
}

std::string text_line(Level level, std::string_view target, std::string_view message,
                      std::initializer_list<Field> fields, const Span* span = nullptr,
                      bool color = false) {
  return detail::format_text({kTime,
                              level,
                              target,
                              message,
                              {fields.begin(), fields.size()},
                              span ? span->data().get() : nullptr},
                             color);
}

TEST(JsonLine, MembersInOrderWithFieldsFlattened) {
  std::string path = "/var/lib/vorn";
  EXPECT_EQ(json_line(Level::error, "vorn_coordinator::state", "failed to create private directory",
                      {{"directory", path}, {"error", std::string("Permission denied")}}),
            R"({"timestamp":"2026-01-02T03:04:05.000006Z","level":"ERROR",)"
            R"("message":"failed to create private directory","directory":"/var/lib/vorn",)"
            R"("error":"Permission denied","target":"vorn_coordinator::state"})"
            "\n");
}

TEST(JsonLine, ValueTypesAndOmittedFields) {
  std::optional<std::string> none;
  std::optional<std::string> role = "admin";
  std::uint64_t big = 18446744073709551615u;
  EXPECT_EQ(json_line(Level::info, "audit", "privileged action",
                      {{"flag", true},
                       {"count", -3},
                       {"big", big},
                       {"ratio", 0.5},
                       {"nan", std::nan("")},
                       {"subject", none},
                       {"role", role},
                       {"later", empty}}),
            R"({"timestamp":"2026-01-02T03:04:05.000006Z","level":"INFO",)"
            R"("message":"privileged action","flag":true,"count":-3,)"
            R"("big":18446744073709551615,"ratio":0.5,"nan":null,"role":"admin","target":"audit"})"
            "\n");
}

TEST(JsonLine, EscapesEverythingThatWouldBreakTheLine) {
  std::string hostile = "a\"b\\c\nd\re\tf\x01g\x1b[31mh\x7f\xff\xc3\xa9";
  auto line = json_line(Level::warn, "x", hostile, {{"field\n", hostile}});
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  auto parsed = nlohmann::json::parse(line);
  // Invalid UTF-8 becomes U+FFFD; everything else survives the round trip.
  std::string expected = "a\"b\\c\nd\re\tf\x01g\x1b[31mh\x7f\xef\xbf\xbd\xc3\xa9";
  EXPECT_EQ(parsed["message"], expected);
  EXPECT_EQ(parsed["field\n"], expected);
  EXPECT_NE(line.find(R"(\u001b[31m)"), std::string::npos);
}

TEST(JsonLine, InnermostSpanOnlyWithNameAndFields) {
  Span connection("connection", {{"connection_id", 7}, {"device_id", empty}});
  Span request("request", {{"kind", "join"}}, &connection);
  EXPECT_EQ(
      json_line(Level::debug, "vorn_coordinator::connection", "opened", {}, &connection),
      R"({"timestamp":"2026-01-02T03:04:05.000006Z","level":"DEBUG","message":"opened",)"
      R"("target":"vorn_coordinator::connection","span":{"name":"connection","connection_id":7}})"
      "\n");
  auto inner = nlohmann::json::parse(json_line(Level::debug, "t", "m", {}, &request));
  EXPECT_EQ(inner["span"], nlohmann::json({{"name", "request"}, {"kind", "join"}}));
  EXPECT_FALSE(inner.contains("spans"));
}

TEST(TextLine, LayoutWithSpansAndFields) {
  Span connection("connection", {{"connection_id", 7}, {"device_id", empty}});
  Span request("request", {}, &connection);
  EXPECT_EQ(text_line(Level::info, "vorn_server", "vorn server listening",
                      {{"addresses", "[127.0.0.1:4433]"}, {"ok", true}}),
            "2026-01-02T03:04:05.000006Z  INFO vorn_server: vorn server listening "
            "addresses=[127.0.0.1:4433] ok=true\n");
  EXPECT_EQ(text_line(Level::error, "vorn_coordinator::connection", "session rejected",
                      {{"error", "enrollment rate limited; try again shortly"}}, &request),
            "2026-01-02T03:04:05.000006Z ERROR connection{connection_id=7}:request: "
            "vorn_coordinator::connection: session rejected "
            "error=\"enrollment rate limited; try again shortly\"\n");
}

TEST(TextLine, EscapesControlCharacters) {
  std::string hostile = "one\ntwo\r\x1b[2J\x7f\xc2\x9b\xff end";
  auto line = text_line(Level::warn, "t", hostile, {{"name", hostile}, {"quoted", "a\"b"}});
  EXPECT_EQ(line,
            "2026-01-02T03:04:05.000006Z  WARN t: one\\ntwo\\r\\x1b[2J\\x7f\\u{9b}\\xff end "
            "name=\"one\\ntwo\\r\\x1b[2J\\x7f\\u{9b}\\xff end\" quoted=\"a\\\"b\"\n");
}

TEST(TextLine, ColourOnlyWhenAsked) {
  auto plain = text_line(Level::error, "t", "m", {{"k", 1}});
  auto coloured = text_line(Level::error, "t", "m", {{"k", 1}}, nullptr, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_EQ(json_line(Level::error, "t", "m", {{"k", 1}}).find('\x1b'), std::string::npos);
}

TEST(Span, FieldsRecordedLaterShowInLaterEvents) {
  CaptureForTests capture("trace", false);
  Span span("connection", {{"connection_id", 1}, {"device_id", empty}, {"session_id", empty}});
  info("vorn_coordinator::connection", "accepted", {}, &span);
  std::thread([span]() mutable {
    span.record("device_id", std::string("ab12"));
    span.record("session_id", 9);
  }).join();
  info("vorn_coordinator::connection", "opened", {}, &span);
  span.record("device_id", "cd34");  // replaces, keeps the position
  span.record("extra", false);       // not declared: appended
  info("vorn_coordinator::connection", "closed", {}, &span);

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" connection{connection_id=1}: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" connection{connection_id=1 device_id=ab12 session_id=9}: "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" connection{connection_id=1 device_id=cd34 session_id=9 extra=false}: "),
            std::string::npos)
      << lines[2];
}

TEST(Span, TextValuesAreCopiedIntoTheSpan) {
  CaptureForTests capture;
  std::optional<Span> span;
  {
    std::string id = "temporary text";
    span.emplace("s", std::initializer_list<Field>{{"id", id}});
    id.assign(id.size(), 'x');
  }
  info("t", "m", {}, &*span);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(capture.lines()[0])["span"]["id"], "temporary text");
}

TEST(Capture, FiltersAndStopsWithItsLifetime) {
  {
    CaptureForTests capture("warn,audit=info");
    EXPECT_TRUE(enabled(Level::info, "audit"));
    EXPECT_FALSE(enabled(Level::info, "vorn_server"));
    EXPECT_FALSE(enabled(Level::debug, "audit"));
    info("vorn_server", "hidden");
    info("audit", "privileged action", {{"actor", "local"}});
    warn("vorn_server", "shown");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["actor"], "local");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["message"], "shown");
    EXPECT_EQ(most_verbose_enabled(), Level::info);
  }
  // Nothing installed and no capture left: everything is filtered out.
  EXPECT_FALSE(enabled(Level::error, "vorn_server"));
  EXPECT_EQ(most_verbose_enabled(), std::nullopt);
  EXPECT_THROW(CaptureForTests("nonsense"), std::invalid_argument);
}

TEST(Capture, RunTimeFieldListsKeepTheirOrder) {
  CaptureForTests capture;
  std::vector<Field> fields;
  fields.push_back({"actor", "local"});
  fields.push_back({"action", "revoke_device"});
  fields.push_back({"outcome", "Access(OwnerDevice)"});
  event_with(Level::info, "audit", "privileged action", fields);
  ASSERT_EQ(capture.lines().size(), 1u);
  auto line = capture.lines()[0];
  EXPECT_LT(line.find("\"actor\""), line.find("\"action\""));
  EXPECT_LT(line.find("\"action\""), line.find("\"outcome\""));
  EXPECT_LT(line.find("\"outcome\""), line.find("\"target\""));
}

TEST(Capture, LibraryRecordsEnterTheSameFilter) {
  CaptureForTests capture("warn,platform::endpoint::tls=debug", false);
  library_record(Level::debug, "platform::endpoint::tls", "REC[0x1]: Sent Packet\n");
  library_record(Level::trace, "platform::endpoint::tls", "too verbose\n");
  library_record(Level::debug, "platform::endpoint::quic", "other target\n");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("DEBUG platform::endpoint::tls: REC[0x1]: Sent Packet"))
      << lines[0];
}

}  // namespace
}  // namespace platform::log
