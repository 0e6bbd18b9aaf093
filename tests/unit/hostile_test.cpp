// Hostile input, one row per input with its defined outcome: files, configurations, control requests and
// cache records that a host or a broken installation may hand the device. None may crash, hang or take
// unbounded memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <json/json.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include "device_fixture.h"
#include "expect.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The loader's outcome for one input: nothing thrown (the host's part then runs), or the exception.
struct Outcome {
  std::exception_ptr error;
  bool host_init = false;
};

// Fixture for feeding hostile configuration files, configurations, control requests and cache
// records to the device, one input at a time.
class HostileTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // With data id 1201, the loader's first candidates are ./ini/1201.yaml and then
    // ./ini/1201.ini, which are the names the file rows create.
    dev.data_id_ = 1201;
  }

  // The log is reset before each call, so host calls left over from an earlier row cannot count.
  // Any exception is caught and kept so the row's Check can judge it, and the console is captured
  // around the call.
  Outcome init(const Json::Value& config) {
    Outcome o;
    rec::reset();
    capture();
    try {
      dev.InitSetting(config);
    } catch (...) {
      o.error = std::current_exception();
    }
    captured();
    // The host's InitSetting is the last step of the device's InitSetting, so an exception thrown
    // while loading leaves this false.
    o.host_init = !rec::calls("SPModbus::InitSetting").empty();
    return o;
  }

  // b_mode is given as text, and "1" parses to mode 1. That mode makes InitSetting search for and
  // load the device file.
  Outcome init_mode1() {
    Json::Value config;
    config["appSetting"]["b_mode"] = "1";
    return init(config);
  }

  ScratchDir dir;
};

// No exception: the host's part of InitSetting runs.
Check Loads() {
  // Rows that expect the device to load use this Check: it fails when any exception came back.
  return [](const std::exception_ptr& error) { EXPECT_FALSE(error); };
}

// Depth 3 gives "AI:\n  k: [[[]]]\n", which is flow sequences nested three deep under one key.
std::string nested_yaml(int depth) {
  return "AI:\n  k: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
}

// One file scenario: a label for the trace, the step that lays out ini/ for it, and the check on
// the loader's exception.
struct FileRow {
  const char* input;
  std::function<void(const ScratchDir&)> make;
  Check expect;
};

TEST_F(HostileTest, ConfigurationFiles) {
  const std::string yaml = "./ini/1201.yaml";
  const std::string ini = "./ini/1201.ini";
  // The size-limit text uses the loader's cap of 1 << 20 bytes, which is 1048576.
  const std::string large = "file larger than 1048576 bytes";
  // An empty YAML loads because a missing AI key is skipped. An empty INI throws because
  // get_child("AI") needs the section. Undecodable bytes are kept as keys and values. Files of 50
  // MB are refused by their size before any parse. A directory or FIFO fails the regular-file
  // check. A dangling link fails access(F_OK), so no candidate is found and the device loads with
  // no signal map.
  const FileRow rows[] = {
      {"empty YAML", [](const ScratchDir& d) { d.write("ini/1201.yaml", ""); }, Loads()},
      {"empty INI", [](const ScratchDir& d) { d.write("ini/1201.ini", ""); },
       Throws<boost::property_tree::ptree_bad_path>("No such node (AI)")},
      {"binary YAML", [](const ScratchDir& d) { d.write("ini/1201.yaml", std::string("\x00\x01\x02\xff\xfe:\x7f", 7)); },
       Throws<YAML::BadSubscript>("yaml-cpp: error at line 1, column 1: operator[] call on a scalar (key: \"AI\")")},
      {"binary INI", [](const ScratchDir& d) { d.write("ini/1201.ini", std::string("\x00\x01\x02\xff\xfe\n\x7f", 7)); },
       Throws<boost::property_tree::ini_parser_error>(ini + "(1): '=' character not found in line")},
      {"non-UTF-8 YAML", [](const ScratchDir& d) { d.write("ini/1201.yaml", "AI:\n  \xff\xfe: \xc0\xaf,\x80\n"); },
       Loads()},
      {"non-UTF-8 INI", [](const ScratchDir& d) { d.write("ini/1201.ini", "[AI]\n\xff\xfe=\xc0\xaf,\x80\n"); },
       Loads()},
      {"YAML nested 10,000 deep", [](const ScratchDir& d) { d.write("ini/1201.yaml", nested_yaml(10000)); },
       [](const std::exception_ptr& error) { EXPECT_THROW(std::rethrow_exception(error), YAML::DeepRecursion); }},
      {"YAML of 50 MB", [](const ScratchDir& d) { d.write("ini/1201.yaml", "AI:\n"); fs::resize_file(d.path() / "ini/1201.yaml", 50 << 20); },
       Throws<YAML::Exception>(large + ": " + yaml)},
      {"INI of 50 MB", [](const ScratchDir& d) { d.write("ini/1201.ini", "[AI]\n"); fs::resize_file(d.path() / "ini/1201.ini", 50 << 20); },
       Throws<boost::property_tree::ini_parser_error>(ini + ": " + large)},
      {"INI repeated key", [](const ScratchDir& d) { d.write("ini/1201.ini", "[AI]\nk=a\nk=b\n"); },
       Throws<boost::property_tree::ini_parser_error>(ini + "(3): duplicate key name")},
      {"INI repeated section", [](const ScratchDir& d) { d.write("ini/1201.ini", "[AI]\nk=a\n[AI]\nj=b\n"); },
       Throws<boost::property_tree::ini_parser_error>(ini + "(3): duplicate section name")},
      {"YAML name is a directory", [](const ScratchDir&) { fs::create_directories("ini/1201.yaml"); },
       Throws<YAML::BadFile>("bad file: " + yaml)},
      {"INI name is a directory", [](const ScratchDir&) { fs::create_directories("ini/1201.ini"); },
       Throws<boost::property_tree::ini_parser_error>(ini + ": cannot open file")},
      // A FIFO would block the host's thread in the open until some writer came.
      {"YAML name is a FIFO", [](const ScratchDir&) { fs::create_directories("ini"); ASSERT_EQ(mkfifo("ini/1201.yaml", 0600), 0); },
       Throws<YAML::BadFile>("bad file: " + yaml)},
      {"INI name is a FIFO", [](const ScratchDir&) { fs::create_directories("ini"); ASSERT_EQ(mkfifo("ini/1201.ini", 0600), 0); },
       Throws<boost::property_tree::ini_parser_error>(ini + ": cannot open file")},
      {"YAML name is a dangling link (not found)", [](const ScratchDir&) { fs::create_directories("ini"); fs::create_symlink("gone", "ini/1201.yaml"); },
       Loads()},
  };
  // Each row runs in the same fixture, so the steps below must undo whatever the previous row left
  // behind.
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.input);
    // Removing ini/ first means a file, directory, FIFO or link from the previous row cannot be
    // found in place of this row's.
    dir.remove("ini");
    row.make(dir);
    // The five-second bound turns a hang, such as an open blocked on a FIFO, or a slow parse into
    // a failure instead of a stalled test.
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = init_mode1();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    row.expect(o.error);
    // The host's part must run exactly when nothing was thrown.
    EXPECT_EQ(o.host_init, !o.error);
  }
}

// A file with mode 0 passes the regular-file and size checks, so the failure comes from the YAML
// open itself.
TEST_F(HostileTest, UnreadableFile) {
  // Root ignores permission bits, so under root the file would open and the case could not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  dir.write("ini/1201.yaml", "AI:\n");
  ASSERT_EQ(chmod("ini/1201.yaml", 0), 0);
  ExpectError<YAML::BadFile>(init_mode1().error, "bad file: ./ini/1201.yaml");
}

// One configuration scenario: its JSON text, the check on the exception, and the expected mode.
struct ConfigRow {
  const char* config;
  Check expect;
  int mode;  // b_mode_ afterwards; the device starts in 1
};

// Configurations with keys of the wrong type. The device starts each row in mode 1 with no device file, so
// only the JSON side is at work.
TEST_F(HostileTest, ConfigurationKeysOfTheWrongType) {
  // jsoncpp throws this when a key is looked up on a value that is neither an object nor null.
  const std::string requires_object = "in Json::Value::find(begin, end): requires objectValue or nullValue";
  // Without an object appSetting, the mode stays 1. Then 3.9 becomes text starting "3", so strtol
  // stops at 3. false becomes "false", which parses to 0. Strings out of range are clamped. A
  // string thresholdSetting has no members to walk, and entries that are not objects are skipped.
  // An array thresholdSetting throws when its members are looked up by name.
  const ConfigRow rows[] = {
      {"[]", Throws<Json::LogicError>(requires_object), 1},
      {"\"text\"", Throws<Json::LogicError>(requires_object), 1},
      {"7", Throws<Json::LogicError>(requires_object), 1},
      {"null", Loads(), 1},
      {R"({"appSetting": []})", Loads(), 1},
      {R"({"appSetting": 3})", Loads(), 1},
      {R"({"appSetting": {"b_mode": {}}})", Throws<Json::LogicError>("Type is not convertible to string"), 1},
      {R"({"appSetting": {"b_mode": [3]}})", Throws<Json::LogicError>("Type is not convertible to string"), 1},
      {R"({"appSetting": {"b_mode": 3.9}})", Loads(), 3},
      {R"({"appSetting": {"b_mode": false}})", Loads(), 0},
      {R"({"appSetting": {"b_mode": "99999999999999999999999"}})", Loads(), INT_MAX},
      {R"({"appSetting": {"b_mode": "-99999999999999999999999"}})", Loads(), INT_MIN},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": [1]})", Throws<Json::LogicError>(requires_object), 3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": "x"})", Loads(), 3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"1": {"ID": {}}}})",
       Throws<Json::LogicError>("Type is not convertible to string"), 3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"1": {"SignalName": [1]}}})",
       Throws<Json::LogicError>("Type is not convertible to string"), 3},
      {R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {"1": [], "2": 5, "3": null}})", Loads(), 3},
  };
  for (const ConfigRow& row : rows) {
    SCOPED_TRACE(row.config);
    // The mode is set back each row, because a row that reaches mode 3 would otherwise change what
    // the next row does.
    dev.b_mode_ = 1;
    Json::Value config;
    std::string errors;
    const std::string text = row.config;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // A row whose text does not parse fails here instead of testing a null configuration.
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &config, &errors)) << errors;
    const Outcome o = init(config);
    row.expect(o.error);
    // The mode is checked even after a throw: b_mode_ is set before the thresholds are read, so
    // rows failing in thresholdSetting still show 3.
    EXPECT_EQ(dev.b_mode_, row.mode);
  }
}

// One control request: its code, its bytes, whether a null buffer is passed instead, the length to
// pass, and the expected result.
struct ControlRow {
  const char* input;
  int code;
  std::vector<unsigned char> in;
  bool null_in;
  int in_len;  // -1: the size of `in`
  int result;
};

// Malformed control requests are refused before anything is sent or changed.
TEST_F(HostileTest, ControlRequests) {
  // 5000 '[' with no closing bracket, passed as the body of a 310 request.
  const std::string deep(5000, '[');
  const std::vector<unsigned char> deep_bytes(deep.begin(), deep.end());
  const std::vector<unsigned char> six(6, 1);
  // The value counts in the labels are bytes / 2 - 1, so 250 bytes is 124 values and 4002 is 2000.
  // OddLengthsDropTheTrailingByte shows 249 bytes (123 values) accepted, so 124 is the first
  // refused count.
  const ControlRow rows[] = {
      {"206 with no bytes", 206, {}, false, -1, -1},
      {"206 with 1 byte", 206, {1}, false, -1, -1},
      {"206 with 3 bytes", 206, {1, 2, 3}, false, -1, -1},
      {"206 with a negative length", 206, {1, 2, 3, 4}, false, -5, -1},
      {"206 with a null buffer", 206, {}, true, 4, -1},
      {"210 with no bytes", 210, {}, false, -1, -1},
      {"210 with 3 bytes", 210, {1, 2, 3}, false, -1, -1},
      {"210 with 124 values", 210, std::vector<unsigned char>(250, 1), false, -1, -1},
      {"210 with 124 values and an odd byte", 210, std::vector<unsigned char>(251, 1), false, -1, -1},
      {"210 with 2000 values", 210, std::vector<unsigned char>(4002, 1), false, -1, -1},
      {"210 with a null buffer", 210, {}, true, 8, -1},
      {"310 with JSON 5,000 deep", 310, deep_bytes, false, -1, -1},
      {"310 with a null buffer", 310, {}, true, 10, -1},
      {"310 with a negative length", 310, six, false, -1000, -1},
  };
  for (const ControlRow& row : rows) {
    SCOPED_TRACE(row.input);
    rec::reset();
    // These values are set beforehand so the checks after the call can show that a refused request
    // changed none of them.
    dev.tab_ = 11;
    dev.ctrl_result_ = 1;
    dev.ctrl_expect_ = 42;
    unsigned char out[8] = {};
    int out_len = -7;
    // A row's in_len of -1 stands for the buffer's real size; other values are passed as given,
    // even if they contradict the buffer.
    const int in_len = row.in_len == -1 ? static_cast<int>(row.in.size()) : row.in_len;
    capture();
    const int result = dev.DeviceIoControl(row.code, row.null_in ? nullptr : row.in.data(), in_len, out, sizeof out, out_len);
    captured();
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(out_len, -7);
    EXPECT_EQ(dev.ctrl_expect_, 42);
    // No register write and no hand-off to the base device may reach the host for any of these
    // rows.
    EXPECT_EQ(rec::calls("modbus_write_register").size() + rec::calls("modbus_write_registers").size() +
                  rec::calls("ZadeVDevice::DeviceIoControl").size(),
              0u);
    // Signal requests keep their preamble; writes are refused before it, as not confirmed.
    if (row.code != 310) {
      EXPECT_EQ(dev.tab_, 11);
      EXPECT_EQ(dev.ctrl_result_, 3);
    }
  }
}

// For 5, 7 and 249 bytes, the expected counts are 1, 2 and 123: integer division drops the odd
// byte.
TEST_F(HostileTest, OddLengthsDropTheTrailingByte) {
  for (int in_len : {5, 7, 249}) {
    rec::reset();
    std::vector<unsigned char> in(static_cast<std::size_t>(in_len), 0);
    int out_len = 0;
    capture();
    // A 210 request needs no output buffer; a null one with size 0 is accepted.
    EXPECT_EQ(dev.DeviceIoControl(210, in.data(), in_len, nullptr, 0, out_len), 0) << in_len;
    captured();
    EXPECT_EQ(dev.ctrl_expect_, in_len / 2 - 1);
  }
}

// Each code gets a null output buffer while a size of 1 MiB is claimed.
TEST_F(HostileTest, NullOutputBuffers) {
  dev.tab_ = 11;
  capture();
  // A round is completed first, so that 801 and 803 have readings to write.
  dev.reply({1, 2, 3, 4, 5});
  for (int code : {801, 802, 803, 12345}) {
    int out_len = -7;
    const int result = dev.DeviceIoControl(code, nullptr, 0, nullptr, 1 << 20, out_len);
    if (code == 801 || code == 803) {
      EXPECT_EQ(result, -1) << code;
      // For 801 and 803, the refusal comes with a positive out_len. For 802 and the unknown code,
      // out_len is 0.
      EXPECT_GT(out_len, 0) << code;
    } else {
      EXPECT_EQ(out_len, 0) << code;
    }
  }
  captured();
}

// LoadFromCache accepts only a length equal to the record size; 21 is the one length skipped here.
TEST_F(HostileTest, CacheRecordsOfEveryWrongLength) {
  // The contents do not matter: every call below must be refused before any byte is copied.
  unsigned char record[64] = {0xAB};
  for (int length = -1; length <= 64; ++length) {
    if (length == 21) continue;
    EXPECT_FALSE(dev.LoadFromCache(record, length)) << length;
  }
  // The extremes of int and a negative record size must fail the same size comparison.
  for (int length : {INT_MIN, -21, INT_MAX}) EXPECT_FALSE(dev.LoadFromCache(record, length)) << length;
  EXPECT_FALSE(dev.LoadFromCache(nullptr, 21));
  EXPECT_FALSE(dev.LoadFromCache(nullptr, 0));
  // A refused record never reaches RoundDone, so no host call is logged and the data status stays
  // false.
  EXPECT_TRUE(rec::log().empty());
  EXPECT_FALSE(dev.data_status_);
}

}  // namespace
