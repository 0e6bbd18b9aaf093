// The "bus" keys that say how a line is reached: exactly one of "port", "tcp" and "rtuTcp", each checked,
// and the slave ids each framing can carry.
#include <string>

#include <gtest/gtest.h>

#include "runtime/host_config.h"
#include "scratch_dir.h"

namespace {

// The configuration of one device with the given bus; the error's text, or "" when it loads.
std::string Load(const std::string& bus, BusConfig* parsed) {
  ScratchDir dir;
  dir.write("host.json", R"({"devices": [{"name": "room-1", "plugin": "x.so", "dataId": 1, "bus": )" + bus + "}]}");
  try {
    const HostConfig config = LoadHostConfig((dir.path() / "host.json").string(), "");
    *parsed = config.devices.at(0).bus;
    return "";
  } catch (const HostError& e) {
    return e.what();
  }
}

TEST(BusConfig, OneWayToTheLineEachChecked) {
  const struct {
    const char* name;
    std::string bus;
    std::string error;  // part of the message; "" when the bus is good
  } cases[] = {
      {"a serial server", R"({"rtuTcp": "10.0.0.7:4001", "slave": 247})", ""},
      {"a serial server at an IPv6 address", R"({"rtuTcp": "[fd00::7]:4001"})", ""},
      {"a Modbus TCP peer, a unit id over 247", R"({"tcp": "10.0.0.7:502", "slave": 255})", ""},
      {"RTU frames carry bus addresses only", R"({"rtuTcp": "10.0.0.7:4001", "slave": 248})",
       "\"slave\" must be a whole number from 1 to 247"},
      {"a serial server and a serial port", R"({"rtuTcp": "10.0.0.7:4001", "port": "/dev/ttyUSB0"})",
       "bus: give one of \"port\" and \"tcp\" (or \"rtuTcp\")"},
      {"a serial server and a Modbus TCP peer", R"({"rtuTcp": "10.0.0.7:4001", "tcp": "10.0.0.7:502"})",
       "bus: give one of"},
      {"all three", R"({"rtuTcp": "a:1", "tcp": "a:2", "port": "/dev/ttyS0"})", "bus: give one of"},
      {"none", R"({"slave": 1})", "bus: give one of"},
      {"no port number", R"({"rtuTcp": "10.0.0.7:"})", "\"rtuTcp\" must be \"host:port\""},
      {"no host", R"({"rtuTcp": ":4001"})", "\"rtuTcp\" must be \"host:port\""},
      {"no colon", R"({"rtuTcp": "4001"})", "\"rtuTcp\" must be \"host:port\""},
      {"not a string", R"({"rtuTcp": 4001})", "\"rtuTcp\" must be a non-empty string"},
      {"empty", R"({"rtuTcp": ""})", "\"rtuTcp\" must be a non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BusConfig bus;
    const std::string error = Load(c.bus, &bus);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(BusConfig, ASerialServerIsNeitherASerialPortNorAModbusTcpPeer) {
  BusConfig bus;
  ASSERT_EQ(Load(R"({"rtuTcp": "10.0.0.7:4001"})", &bus), "");
  EXPECT_EQ(bus.rtu_tcp, "10.0.0.7:4001");
  EXPECT_EQ(bus.tcp, "");
  EXPECT_EQ(bus.port, "");
}

}  // namespace
