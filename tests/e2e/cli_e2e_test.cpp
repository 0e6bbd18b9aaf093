// Bad inputs to devhost: each answered with one line on standard error and a non-zero exit status.
#include <signal.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {
namespace {

// Replaces every occurrence of from and resumes the search just past the inserted text, so a
// replacement that itself contains from is not scanned again; for example Replace("a@P@b@P@",
// "@P@", "x") gives "axbx".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Wraps one device object in a devices array of one element, giving a whole host.json text such as
// {"devices": [{...}]}.
std::string Config(const std::string& device) { return "{\"devices\": [" + device + "]}"; }

// A device that the configuration checks accept; its @PLUGIN@ placeholder is filled in before the
// file is written, its dataId matches the ini/1201.yaml signal map each run writes, and its serial
// port does not exist.
const std::string kGood = R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1201, "bus": {"port": "/nonexistent/ttyUSB9"}})";

// Each case gets a fresh directory holding host.json, a signal map and a whitespace-only file,
// then runs devhost to the end. The checks are the exit status, an empty standard output, and a
// last standard error line that starts with "devhost: ", holds the case's message and is the only
// devhost line.
TEST(DevhostInput, BadInputGetsOneLineAndAnExitStatus) {
  TempDir tls;
  ASSERT_NO_FATAL_FAILURE(MakeTestCertificates(tls.path()));
  // One table row: the inputs to write and pass, and the answer expected from devhost.
  struct Case {
    const char* name;
    std::string config;  // host.json; not written when empty
    std::vector<std::string> args;
    // Exit status the run must end with; in this table it is 2 for malformed or conflicting
    // options and 1 for faults in host.json or in a file an option names.
    int status;
    // Only a substring of devhost's line, so paths and system error texts that differ by directory
    // need not be spelled out.
    std::string message;
    // When true, the signal map is written as YAML that cannot be parsed, which drives the
    // "InitSetting that throws" case.
    bool broken_ini = false;
  } cases[] = {
      {"configuration not JSON", "{\"devices\": [", {}, 1, "host.json: not JSON: "},
      {"configuration not an object", "[1]", {}, 1, "the configuration must be a JSON object"},
      {"no devices", "{}", {}, 1, "missing field \"devices\""},
      {"device without a data id",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "bus": {"port": "/dev/null"}})"), {}, 1,
       "devices[0]: missing field \"dataId\""},
      {"bus without port or tcp", Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {}})"), {}, 1,
       "devices[0].bus: give one of \"port\" and \"tcp\""},
      {"baud that is not a number",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"port": "/dev/null", "baud": "fast"}})"),
       {}, 1, "\"baud\" must be a whole number"},
      // Settings that would be taken and never used; --rounds 0 would end devhost at once if they were taken.
      {"baud on a TCP line",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"tcp": "127.0.0.1:1", "baud": 9600}})"),
       {"--rounds", "0"}, 1, "devices[0].bus: \"baud\" is a serial line's setting; a \"tcp\" line has none"},
      {"parity on a TCP line",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"tcp": "127.0.0.1:1", "parity": "E"}})"),
       {"--rounds", "0"}, 1, "bus: \"parity\" is a serial line's setting"},
      {"data bits on a serial server's line",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"rtuTcp": "127.0.0.1:1", "dataBits": 7}})"),
       {"--rounds", "0"}, 1, "bus: \"dataBits\" is a serial line's setting; a \"rtuTcp\" line has none"},
      {"a null device field",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "intervalMs": null, "bus": {"tcp": "127.0.0.1:1"}})"),
       {"--rounds", "0"}, 1, "devices[0]: \"intervalMs\" is null: give a value or leave it out"},
      {"a null line setting",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"tcp": "127.0.0.1:1", "gapMs": null}})"),
       {"--rounds", "0"}, 1, "bus: \"gapMs\" is null"},
      {"a null upstream field",
       R"({"upstream": {"broker": "mqtt://127.0.0.1", "caFile": null}, "devices": [)" + kGood + "]}", {}, 1,
       "upstream: \"caFile\" is null"},
      {"AO entry with an unknown check",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"port": "/dev/null"},
                  "ao": {"0418101001": {"absband": 1}}})"),
       {}, 1, "ao[\"0418101001\"]: unknown field \"absband\""},
      {"threshold rule without a limit",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"port": "/dev/null"},
                  "thresholds": {"0416102011": {"level": 2}}})"),
       {}, 1, "thresholds[\"0416102011\"]: give \"high\", \"low\" or both"},
      {"threshold rule with low above high",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"port": "/dev/null"},
                  "thresholds": {"0416102011": {"high": 1, "low": 2}}})"),
       {}, 1, "\"low\" is above \"high\""},
      {"negative hysteresis",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"port": "/dev/null"},
                  "thresholds": {"0416102011": {"high": 1, "hysteresis": -1}}})"),
       {}, 1, "\"hysteresis\" must be a number of at least 0"},
      {"broker of another scheme", R"({"upstream": {"broker": "http://127.0.0.1"}, "devices": [)" + kGood + "]}", {}, 1,
       "upstream: \"broker\" must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
      {"broker port out of range", R"({"upstream": {"broker": "mqtt://127.0.0.1:0"}, "devices": [)" + kGood + "]}", {},
       1, "upstream: \"broker\" has a bad port"},
      {"QoS other than 1", R"({"upstream": {"broker": "mqtt://127.0.0.1", "qos": 0}, "devices": [)" + kGood + "]}", {},
       1, "upstream: \"qos\" must be a whole number from 1 to 1"},
      {"password file without a user name",
       R"({"upstream": {"broker": "mqtt://127.0.0.1", "passwordFile": "pw"}, "devices": [)" + kGood + "]}", {}, 1,
       "upstream: \"passwordFile\" needs \"username\""},
      {"CA file for a broker without TLS",
       R"({"upstream": {"broker": "mqtt://127.0.0.1", "caFile": "ca.pem"}, "devices": [)" + kGood + "]}", {}, 1,
       "upstream: \"caFile\" needs an mqtts:// broker"},
      {"client certificate without its key",
       R"({"upstream": {"broker": "mqtts://127.0.0.1", "certFile": "c.pem"}, "devices": [)" + kGood + "]}", {}, 1,
       "upstream: \"certFile\" and \"keyFile\" go together: give both or neither"},
      {"client key without its certificate",
       R"({"upstream": {"broker": "mqtts://127.0.0.1", "keyFile": "k.pem"}, "devices": [)" + kGood + "]}", {}, 1,
       "upstream: \"certFile\" and \"keyFile\" go together"},
      {"client certificate for a broker without TLS",
       R"({"upstream": {"broker": "mqtt://127.0.0.1", "certFile": "c.pem", "keyFile": "k.pem"}, "devices": [)" + kGood +
           "]}",
       {}, 1, "upstream: \"certFile\" and \"keyFile\" need an mqtts:// broker"},
      {"history retention of a negative age", R"({"history": {"keepDays": -1}, "devices": [)" + kGood + "]}", {}, 1,
       "history: \"keepDays\" must be a whole number from 0 to 36500"},
      {"history with an unknown key", R"({"history": {"maxMb": 10}, "devices": [)" + kGood + "]}", {}, 1,
       "history: unknown field \"maxMb\""},
      {"upstream without a history file", R"({"upstream": {"broker": "mqtt://127.0.0.1"}, "devices": [)" + kGood + "]}",
       {}, 1, "needs --history FILE"},
      {"plug-in that does not exist", Replace(Config(kGood), "@PLUGIN@", "@DIR@/none.so"), {}, 1,
       "device \"room-1\": cannot load plug-in: "},
      {"plug-in without get_providers", Replace(Config(kGood), "@PLUGIN@", NO_PROVIDERS_PLUGIN), {}, 1,
       "has no get_providers"},
      {"back-off for a silent device below 1 ms",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"port": "/dev/null", "silentBackoffMaxMs": 0}})"),
       {}, 1, "\"silentBackoffMaxMs\" must be a whole number from 1 to 86400000"},
      {"negative count of silent polls",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"port": "/dev/null", "silentPolls": -1}})"),
       {}, 1, "\"silentPolls\" must be a whole number from 0 to 1000000"},
      {"InitSetting that throws", Config(kGood), {}, 1, "device \"room-1\": InitSetting failed: ", true},
      {"write to a device not configured", Config(kGood), {"--write", "room-9:5=1"}, 1,
       "--write names device \"room-9\""},
      {"no configuration file", "", {}, 1, "cannot read configuration "},
      {"unknown option", Config(kGood), {"--frobnicate"}, 2, "unknown option \"--frobnicate\""},
      {"rounds that are not a number", Config(kGood), {"--rounds", "ten"}, 2, "--rounds must be a whole number"},
      {"negative interval", Config(kGood), {"--interval", "-1"}, 2, "--interval must be a number of seconds"},
      {"write without a value", Config(kGood), {"--write", "room-1:5="}, 2, "--write wants DEVICE:ADDRESS=VALUE"},
      {"write of a value beyond 16 bits", Config(kGood), {"--write", "room-1:5=65536"}, 2,
       "--write value must be a whole number from 0 to 65535"},
      {"poll period out of range",
       Config(R"({"name": "room-1", "plugin": "@PLUGIN@", "dataId": 1, "intervalMs": -5, "bus": {"port": "/dev/null"}})"),
       {}, 1, "\"intervalMs\" must be a whole number from 0 to 86400000"},
      {"API on every address without a token", Config(kGood), {"--listen", "0.0.0.0:0"}, 2,
       "--listen on 0.0.0.0, which is not a loopback address, needs --token-file"},
      {"API port out of range", Config(kGood), {"--listen", "127.0.0.1:70000"}, 2,
       "--listen port must be a whole number from 0 to 65535"},
      {"token file without the API", Config(kGood), {"--token-file", "token"}, 2, "--token-file goes with --listen"},
      {"token file that is not there", Config(kGood),
       {"--listen", "0.0.0.0:0", "--insecure-http", "--token-file", "@DIR@/none"}, 1, "cannot read token file "},
      {"token file without a token", Config(kGood), {"--listen", "[::]:0", "--insecure-http", "--token-file", "@DIR@/empty"},
       1, "holds no token"},
      {"API on every address in plain HTTP", Config(kGood), {"--listen", "0.0.0.0:0", "--token-file", "@DIR@/empty"}, 2,
       "--listen on 0.0.0.0, which is not a loopback address, needs --tls-cert and --tls-key, or --insecure-http"},
      {"certificate without its key", Config(kGood), {"--listen", "0", "--tls-cert", "@TLS@/cert.pem"}, 2,
       "--tls-cert and --tls-key go together"},
      {"plain HTTP asked beside a certificate", Config(kGood),
       {"--listen", "0", "--tls-cert", "@TLS@/cert.pem", "--tls-key", "@TLS@/key.pem", "--insecure-http"}, 2,
       "--insecure-http and --tls-cert exclude each other"},
      {"certificate that is not there", Config(kGood),
       {"--listen", "0", "--tls-cert", "@DIR@/none", "--tls-key", "@TLS@/key.pem"}, 1,
       "cannot read TLS certificate /"},
      {"key that is not there", Config(kGood),
       {"--listen", "0", "--tls-cert", "@TLS@/cert.pem", "--tls-key", "@DIR@/none"}, 1, "cannot read TLS key /"},
      {"certificate file without a certificate", Config(kGood),
       {"--listen", "0", "--tls-cert", "@DIR@/empty", "--tls-key", "@TLS@/key.pem"}, 1, "holds no PEM certificate"},
      {"key file holding the certificate", Config(kGood),
       {"--listen", "0", "--tls-cert", "@TLS@/cert.pem", "--tls-key", "@TLS@/cert.pem"}, 1,
       "cert.pem holds no unencrypted PEM private key"},
      {"plug-in console of no mode", Config(kGood), {"--plugin-console", ""}, 2,
       "--plugin-console wants stderr, off or a file, not \"\""},
      {"plug-in console file bound of nothing", Config(kGood), {"--plugin-console", "c.log", "--plugin-console-max-mb", "0"},
       2, "--plugin-console-max-mb must be a number of MiB above 0"},
      {"plug-in console file bound not a number", Config(kGood),
       {"--plugin-console", "c.log", "--plugin-console-max-mb", "8M"}, 2, "--plugin-console-max-mb must be a number"},
      {"plug-in console file bound without a file", Config(kGood), {"--plugin-console-max-mb", "1"}, 2,
       "--plugin-console-max-mb goes with --plugin-console FILE"},
      {"plug-in console file bound with the console off", Config(kGood),
       {"--plugin-console", "off", "--plugin-console-max-mb", "1"}, 2, "goes with --plugin-console FILE"},
      {"plug-in console file that cannot be opened", Config(kGood), {"--plugin-console", "@DIR@/none/console.log"}, 1,
       "cannot open the plug-in console file /"},
      {"key of another certificate", Config(kGood),
       {"--listen", "0", "--tls-cert", "@TLS@/cert.pem", "--tls-key", "@TLS@/other-key.pem"}, 1,
       "other-key.pem is not the key of the certificate in "},
  };
  // Runs the rows one after another; each runs devhost as a separate process in its own directory,
  // so one row's files cannot affect the next.
  for (const Case& c : cases) {
    // Names the row in any failure message, since all rows share these assertions.
    SCOPED_TRACE(c.name);
    // A new directory per row, so a file written for one row, or left out for another, is seen
    // only by that row.
    TempDir dir;
    // An empty config means host.json is never written, which is how the "no configuration file"
    // row gets devhost to fail reading it.
    if (!c.config.empty()) {
      // @PLUGIN@ becomes the real test plug-in path and @DIR@ the row's directory, so rows can
      // name files that surely do not exist there, such as @DIR@/none.so.
      WriteFile(dir / "host.json",
                Replace(Replace(c.config, "@PLUGIN@", VADID_PLUGIN), "@DIR@", dir.path().string()));
    }
    // A signal map that yaml-cpp cannot parse makes the plug-in's InitSetting throw.
    WriteFile(dir / "ini/1201.yaml", c.broken_ini ? "AI: [unclosed\n" : kSignalMap);
    // Holds only a space and a newline: a token file with no token and a certificate file with no
    // PEM certificate, while still being a file that can be read.
    WriteFile(dir / "empty", " \n");
    // host.json is given as a relative name; the row's directory is passed with -C.
    std::vector<std::string> argv{DEVHOST, "-C", dir.path().string(), "--config", "host.json"};
    for (const std::string& a : c.args) {
      // @TLS@ points at the certificates made once before the loop, so every row can share them,
      // while @DIR@ stays per row.
      argv.push_back(Replace(Replace(a, "@DIR@", dir.path().string()), "@TLS@", tls.path().string()));
    }
    // Waits at most kPatience for devhost to exit, collecting its status and both output streams.
    const Finished run = RunToEnd(argv, dir.path(), kPatience);

    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    // The plug-in may have printed its own lines first; devhost's answer is the one last line.
    const std::size_t last = run.err.rfind('\n', run.err.size() >= 2 ? run.err.size() - 2 : 0);
    // The text after that newline, trailing newline included: "devhost: x\n" in the example above.
    const std::string line = run.err.substr(last == std::string::npos ? 0 : last + 1);
    // rfind anchored at position 0 matches only when the line begins with the prefix.
    EXPECT_EQ(line.rfind("devhost: ", 0), 0u) << run.err;
    EXPECT_NE(line.find(c.message), std::string::npos) << run.err;
    // The only newline must be the final character, so the answer is a single line that is
    // properly ended; output without a closing newline fails here.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << run.err;
    // The first "devhost: " anywhere in err must be where the last line starts. Earlier lines
    // without that prefix, such as the plug-in's console output, are allowed; a second devhost
    // line is not.
    EXPECT_EQ(run.err.find("devhost: "), run.err.size() - line.size()) << "more than one line from devhost: " << run.err;
  }
}

// --check-config: every fault it can find, each on its own line with its JSON path, and exit status 1; a
// good file is one "ok" line on standard output and exit status 0. Nothing is opened or polled.
TEST(DevhostInput, CheckConfigNamesEachFaultWithItsPath) {
  // Four faults in one file: history keepDays below 0, device 0 without dataId, device 1 with baud
  // on a tcp line, and one threshold rule with low above high. The "ok" rule beside it is valid
  // and must add no line, and the errors must come in file order.
  const std::string two_faults =
      R"({"history": {"keepDays": -1}, "devices": [
           {"name": "room-1", "plugin": "@PLUGIN@", "bus": {"port": "/dev/null"}},
           {"name": "room-2", "plugin": "@PLUGIN@", "dataId": 1, "bus": {"tcp": "127.0.0.1:1", "baud": 9600},
            "thresholds": {"0416102011": {"high": 1, "low": 2}, "ok": {"high": 1}}}]})";
  // A row's errors are the whole, ordered list of devhost's lines. In the "not JSON" row the text
  // {"devices": [ is 13 characters long, so the parser reports column 14, just past its end.
  struct Case {
    const char* name;
    std::string config;  // host.json; not written when empty
    int status;
    std::vector<std::string> errors;  // the lines on standard error from devhost, in order
  } cases[] = {
      {"a good file", Config(kGood), 0, {}},
      {"several faults",
       two_faults,
       1,
       {"host.json: history: \"keepDays\" must be a whole number from 0 to 36500",
        "host.json: devices[0]: missing field \"dataId\"",
        "host.json: devices[1].bus: \"baud\" is a serial line's setting; a \"tcp\" line has none",
        "host.json: devices[1].thresholds[\"0416102011\"]: \"low\" is above \"high\""}},
      {"no such file", "", 1, {"cannot read configuration host.json: No such file or directory"}},
      {"not JSON", "{\"devices\": [", 1, {"host.json: not JSON: * Line 1, Column 14 Syntax error: value, object or array expected."}},
      {"a plug-in that is not there",
       Config(R"({"name": "room-1", "plugin": "none.so", "dataId": 1201, "bus": {"tcp": "127.0.0.1:1"}})"), 1,
       {"host.json: device \"room-1\": cannot load plug-in: ./none.so: cannot open shared object file: No such file or directory"}},
  };
  // Each row runs devhost in --check-config mode in a directory of its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only @PLUGIN@ is filled in here; these rows name no @DIR@ paths.
    if (!c.config.empty()) WriteFile(dir / "host.json", Replace(c.config, "@PLUGIN@", VADID_PLUGIN));
    // The signal map is present in every row, so a fault can come only from host.json or the
    // plug-in.
    WriteFile(dir / "ini/1201.yaml", kSignalMap);
    // --check-config takes the file name itself as its argument, in place of --config.
    const Finished run = RunToEnd({DEVHOST, "-C", dir.path().string(), "--check-config", "host.json"}, dir.path(), kPatience);

    EXPECT_EQ(run.status, c.status) << run.err;
    // Standard output carries the single "host.json: ok" line only when no error is expected, and
    // stays empty whenever a fault is reported.
    EXPECT_EQ(run.out, c.errors.empty() ? "host.json: ok\n" : "") << run.err;
    // The plug-in's own console lines may come between; devhost's are those naming the file.
    std::vector<std::string> said;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      // Keeps only lines that name host.json; each expected error names it, including the "cannot
      // read configuration" one.
      if (line.find("host.json") != std::string::npos) said.push_back(line);
    }
    std::vector<std::string> expected;
    // Compares whole lines in order, so a missing, extra, reordered or reworded fault fails the
    // row.
    EXPECT_EQ(said, c.errors) << run.err;
  }
}

// A serial port that cannot be opened is no bad input: the adapter may come later. devhost says so once and
// waits for it until stopped, with exit status 0.
TEST(DevhostInput, ASerialPortThatCannotBeOpenedIsReportedAndWaitedFor) {
  // A valid configuration whose serial port is missing must leave devhost running and waiting
  // instead of exiting with an error.
  TempDir dir;
  WriteFile(dir / "host.json", Replace(Config(kGood), "@PLUGIN@", VADID_PLUGIN));
  WriteFile(dir / "ini/1201.yaml", kSignalMap);
  // Runs devhost in the background, sending standard output and standard error to files that the
  // test reads while it runs.
  Process devhost({DEVHOST, "-C", dir.path().string(), "--config", "host.json", "--rounds", "1"}, dir / "out", dir / "err");
  const std::string said = "devhost: line /nonexistent/ttyUSB9 is down: cannot open serial port /nonexistent/ttyUSB9: "
                           "No such file or directory\n";
  // Polls the error file until the line-down message appears, giving up after kPatience.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir / "err").find(said) != std::string::npos; }, kPatience))
      << ReadFile(dir / "err");
  // Gives devhost time to retry opening the port several times, so the later once-only check has
  // repeats to catch.
  std::this_thread::sleep_for(1500ms);  // a few attempts
  // Still running even with --rounds 1, since no round can finish while the line is down.
  EXPECT_TRUE(devhost.Running()) << ReadFile(dir / "err");
  // Stopping it by signal is the normal way out here, and it must still end with status 0.
  devhost.Signal(SIGTERM);
  const std::optional<int> status = devhost.Wait(kPatience);
  // A missing status means it did not exit within kPatience; a signal death fails WIFEXITED.
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string err = ReadFile(dir / "err");
  // The first and last positions of the message are equal only when it appears exactly once, so
  // the retries added no further lines.
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
  // The closing summary confirms that nothing was polled while the port stayed unopened.
  EXPECT_NE(err.find("devhost: 0 polls, 0 rounds"), std::string::npos) << err;
}

// With no --config at all, devhost must print exactly this one line and exit with status 2; no -C
// or other files are involved.
TEST(DevhostInput, WithoutAConfigurationItSaysSo) {
  TempDir dir;
  const Finished run = RunToEnd({DEVHOST, "--rounds", "1"}, dir.path(), kPatience);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "devhost: --config FILE is required (see --help)\n");
}

}  // namespace
}  // namespace e2e
