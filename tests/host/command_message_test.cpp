// What a command over MQTT becomes before it reaches a line, the refusals that carry the id, and the
// "upstream" keys that turn commands on and set when a device is offline.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/host_error.h"
#include "runtime/host_config.h"
#include "uplink/command_message.h"

namespace {

// The refusal's text and the id read before it, or "" when taken.
std::string Refusal(const std::string& topic, const std::string& payload, std::string* id) {
  // The id is filled in as the payload's "id" is read, so it shows what was known when the refusal
  // came.
  try {
    ParseCommandMessage(topic, payload, id);
  } catch (const ApiInputError& e) {
    return e.what();
  }
  return "";
}

TEST(CommandMessage, TakesWritesAndControlsAsTheApiTakesTheirBodies) {
  std::string id;
  // The device and target come from the topic. The body is left for ParseRegisterValues, here with
  // the target 5 as the first register.
  CommandMessage m = ParseCommandMessage("room-1/cmd/registers/5", R"({"id": "a", "values": [1, 65535]})", &id);
  EXPECT_EQ(m.kind, CommandMessage::Kind::kRegisters);
  EXPECT_EQ(m.device, "room-1");
  EXPECT_EQ(m.target, "5");
  EXPECT_EQ(m.id, "a");
  EXPECT_EQ(id, "a");
  EXPECT_EQ(ParseRegisterValues(m.body, 5), (std::vector<std::uint16_t>{1, 65535}));
  // No "expires" key leaves expires_ms empty.
  EXPECT_FALSE(m.expires_ms);
  // A string input is its bytes; other JSON its text; none is empty.
  m = ParseCommandMessage("room-1/cmd/control/310", R"({"id": "b", "input": "not json"})", &id);
  EXPECT_EQ(m.kind, CommandMessage::Kind::kControl);
  EXPECT_EQ(m.body, "not json");
  m = ParseCommandMessage("room-1/cmd/control/310", R"({"id": "b", "input": {"signal_id": "0418101001"}})", &id);
  // An object input is written back compactly, without the payload's spaces.
  EXPECT_EQ(m.body, R"({"signal_id":"0418101001"})");
  // Without an "input" key the body is empty.
  m = ParseCommandMessage("room-1/cmd/control/803", R"({"id": "c"})", &id);
  EXPECT_EQ(m.body, "");
}

TEST(CommandMessage, RefusalsSayWhyAndKeepTheIdOnceRead) {
  // The id stays empty for refusals found before it is read: a bad topic, bad or too deep JSON, a
  // duplicated "id", an empty or 201-character id, and a 70000-character payload. Refusals of
  // later keys keep "a".
  const struct {
    const char* name;
    std::string topic;
    std::string payload;
    std::string error;  // part of the message
    std::string id;     // read before the refusal
  } cases[] = {
      {"an extra level", "room-1/cmd/registers/5/reply", R"({"id": "a", "values": [1]})", "no such command topic", ""},
      {"another command", "room-1/cmd/reboot/5", R"({"id": "a"})", "no such command topic", ""},
      {"no device", "/cmd/control/5", R"({"id": "a"})", "no such command topic", ""},
      {"not JSON", "room-1/cmd/registers/5", "{", "must be a JSON object", ""},
      {"nested past the limit", "room-1/cmd/registers/5", std::string(200, '[') + std::string(200, ']'),
       "must be a JSON object", ""},
      {"text after the object", "room-1/cmd/control/5", R"({"id": "a"} x)", "must be a JSON object", ""},
      {"an id twice", "room-1/cmd/control/5", R"({"id": "a", "id": "b"})", "must be a JSON object", ""},
      {"an empty id", "room-1/cmd/control/5", R"({"id": ""})", "\"id\" must be a string", ""},
      {"an id too long", "room-1/cmd/control/5", R"({"id": ")" + std::string(201, 'x') + R"("})", "\"id\" must be", ""},
      {"input on a write", "room-1/cmd/registers/5", R"({"id": "a", "input": "x"})", "unknown key \"input\"", "a"},
      {"values not an array", "room-1/cmd/registers/5", R"({"id": "a", "values": {"0": 1}})", "\"values\" must be", "a"},
      {"expires a bool", "room-1/cmd/control/5", R"({"id": "a", "expires": true})", "\"expires\" must be", "a"},
      {"expires not whole", "room-1/cmd/control/5", R"({"id": "a", "expires": 1.5})", "\"expires\" must be", "a"},
      {"expires in local time", "room-1/cmd/control/5", R"({"id": "a", "expires": "2030-01-01T00:00:00"})",
       "\"expires\" must be", "a"},
      {"payload too large", "room-1/cmd/control/5", R"({"id": "a", "input": ")" + std::string(70000, 'x') + R"("})",
       "payload too large", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    // Each case gets its own empty id, so a value can't carry over from the case before.
    const std::string error = Refusal(c.topic, c.payload, &id);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(id, c.id);
  }
}

TEST(CommandMessage, ExpiresInUtcOrEpochMilliseconds) {
  EXPECT_EQ(ParseUtcMillis("1970-01-01T00:00:00Z"), 0);
  // The fraction gives milliseconds: ".25" becomes 250.
  EXPECT_EQ(ParseUtcMillis("2000-03-01T00:00:00.25Z"), 951868800250);
  EXPECT_EQ(ParseUtcMillis("2024-02-29T23:59:59.999Z"), 1709251199999);
  // Refused: a non-leap February 29, month 13, hour 24, a space for 'T', an empty or four-digit
  // fraction, a time before 1970, and a date alone.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01 00:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234Z", "1969-12-31T23:59:59Z", "2024-01-01"}) {
    EXPECT_THROW(ParseUtcMillis(bad), ApiInputError) << bad;
  }
  std::string id;
  // A number is taken as epoch milliseconds as it stands. The UTC text on the next check must give
  // the same value, its ".123" supplying the last three digits.
  EXPECT_EQ(ParseCommandMessage("d/cmd/control/1", R"({"id": "a", "expires": 1700000000123})", &id).expires_ms,
            1700000000123);
  EXPECT_EQ(ParseCommandMessage("d/cmd/control/1", R"({"id": "a", "expires": "2023-11-14T22:13:20.123Z"})", &id).expires_ms,
            1700000000123);
}

TEST(CommandMessage, UpstreamKeys) {
  const std::string device = R"("devices": [{"name": "d", "plugin": "x.so", "dataId": 1, "bus": {"tcp": "a:502"}}])";
  // Builds a configuration with one device and the given members added to "upstream" after
  // "broker", and returns the parsed upstream.
  const auto load = [&](const std::string& upstream) {
    return ParseHostConfig("{" + device + R"(, "upstream": {"broker": "mqtt://h")" + upstream + "}}", "host.json", "",
                           false)
        .upstream;
  };
  // Without the keys, commands are off and offlinePolls is 3.
  EXPECT_FALSE(load("").commands);
  EXPECT_EQ(load("").offline_polls, 3);
  EXPECT_TRUE(load(R"(, "commands": true, "offlinePolls": 5)").commands);
  EXPECT_EQ(load(R"(, "offlinePolls": 5)").offline_polls, 5);
  // Each bad value must throw HostError; the expected text depends on whether the key is
  // "commands" or "offlinePolls".
  for (const char* bad : {R"(, "commands": "yes")", R"(, "commands": 1)", R"(, "offlinePolls": 0)"}) {
    try {
      load(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const HostError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(bad).find("commands") != std::string::npos ? "\"commands\" must be true or false"
                                                                                                   : "offlinePolls"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
