// Which lines a new configuration keeps, starts, stops and restarts: the unit of a reload is the line, so
// a change to any device on it, or a device moved on or off it, restarts it and only it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lines/line_set.h"

namespace {

// Builds a device on a TCP line named by its peer; every device shares the same plug-in and data
// id, so two devices differ only in name, line, slave and what a case changes.
DeviceConfig Tcp(const std::string& name, const std::string& peer, int slave) {
  DeviceConfig d;
  d.name = name;
  d.plugin = "/p/vadid_ev7.so";
  d.data_id = 1201;
  d.bus.tcp = peer;
  d.bus.slave = slave;
  return d;
}

// Reuses Tcp with an empty peer, then sets the port, so the line is named by the port path, as the
// expected lists show.
DeviceConfig Serial(const std::string& name, const std::string& port) {
  DeviceConfig d = Tcp(name, "", 1);
  d.bus.port = port;
  return d;
}

TEST(LineDiff, OnlyTheLinesWhoseDevicesChangedAreRestarted) {
  const DeviceConfig a1 = Tcp("a1", "10.0.0.1:502", 1);
  const DeviceConfig a2 = Tcp("a2", "10.0.0.1:502", 2);
  const DeviceConfig b1 = Tcp("b1", "10.0.0.2:502", 1);
  const DeviceConfig s1 = Serial("s1", "/dev/ttyUSB0");
  // Takes the device by value and returns the changed copy, so a1, b1 and s1 stay as they were for
  // the cases that follow.
  const auto with = [](DeviceConfig d, void (*change)(DeviceConfig&)) {
    change(d);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<DeviceConfig> before, after;
    LineChanges expected;
  } cases[] = {
      {"the same file", {a1, a2, b1}, {a1, a2, b1}, {{"10.0.0.1:502", "10.0.0.2:502"}, {}, {}, {}}},
      {"a device added on a new line", {a1}, {a1, s1}, {{"10.0.0.1:502"}, {"/dev/ttyUSB0"}, {}, {}}},
      {"the last device of a line removed", {a1, b1}, {a1}, {{"10.0.0.1:502"}, {}, {"10.0.0.2:502"}, {}}},
      {"one of two devices removed", {a1, a2, b1}, {a1, b1}, {{"10.0.0.2:502"}, {}, {}, {"10.0.0.1:502"}}},
      {"a device added to a line", {a1, b1}, {a1, a2, b1}, {{"10.0.0.2:502"}, {}, {}, {"10.0.0.1:502"}}},
      {"a rule's limit", {a1, b1}, {with(a1, [](DeviceConfig& d) { d.thresholds["t"].high = 3; }), b1},
       {{"10.0.0.2:502"}, {}, {}, {"10.0.0.1:502"}}},
      {"the plug-in", {a1, b1}, {with(a1, [](DeviceConfig& d) { d.plugin = "/q/vadid_ev7.so"; }), b1},
       {{"10.0.0.2:502"}, {}, {}, {"10.0.0.1:502"}}},
      {"the interval", {a1, b1}, {a1, with(b1, [](DeviceConfig& d) { d.interval_ms = 500; })},
       {{"10.0.0.1:502"}, {}, {}, {"10.0.0.2:502"}}},
      {"the device's setting", {a1, b1}, {a1, with(b1, [](DeviceConfig& d) { d.setting["x"] = 1; })},
       {{"10.0.0.1:502"}, {}, {}, {"10.0.0.2:502"}}},
      {"an AO band", {a1}, {with(a1, [](DeviceConfig& d) { d.ao["s"].abs_enabled = true; })}, {{}, {}, {}, {"10.0.0.1:502"}}},
      {"a line setting", {s1}, {with(s1, [](DeviceConfig& d) { d.bus.baud = 19200; })}, {{}, {}, {}, {"/dev/ttyUSB0"}}},
      {"a device moved between lines", {a1, b1}, {a1, with(b1, [](DeviceConfig& d) { d.bus.tcp = "10.0.0.1:502"; d.bus.slave = 3; })},
       {{}, {}, {"10.0.0.2:502"}, {"10.0.0.1:502"}}},
      {"a device moved off a line that keeps others", {a1, a2, b1},
       {a1, b1, with(a2, [](DeviceConfig& d) { d.bus.tcp = "10.0.0.2:502"; })},
       {{}, {}, {}, {"10.0.0.1:502", "10.0.0.2:502"}}},
      {"two devices of a line swapped", {a1, a2}, {a2, a1}, {{}, {}, {}, {"10.0.0.1:502"}}},
      {"a line's devices among others moved in the file", {a1, b1, a2}, {b1, a1, a2},
       {{"10.0.0.2:502", "10.0.0.1:502"}, {}, {}, {}}},
  };
  // The device order within a line counts: swapping a1 and a2 restarts their line. Moving a whole
  // line's devices among other lines' devices keeps every line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineChanges got = DiffLines(c.before, c.after);
    EXPECT_EQ(got.kept, c.expected.kept);
    EXPECT_EQ(got.started, c.expected.started);
    EXPECT_EQ(got.stopped, c.expected.stopped);
    EXPECT_EQ(got.restarted, c.expected.restarted);
    // any() expects kept lines alone to count as no change, as in "the same file".
    EXPECT_EQ(got.any(), !c.expected.started.empty() || !c.expected.stopped.empty() || !c.expected.restarted.empty());
  }
}

}  // namespace
