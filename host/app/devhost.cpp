// devhost: loads device plug-ins and drives them over real Modbus lines; events go out as JSON lines.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "app/notify.h"
#include "common/console.h"
#include "events/event_bus.h"
#include "history/history.h"
#include "history/history_writer.h"
#include "lines/line_set.h"
#include "metrics/metrics.h"
#include "runtime/host_config.h"
#include "runtime/plugin_loader.h"
#include "uplink/commands.h"
#include "uplink/uplink.h"

#include <mosquitto.h>

namespace {

const char kUsage[] =
    "usage: devhost --config FILE [-C DIR] [--rounds N] [--interval SECONDS] [--history FILE]\n"
    "               [--write DEVICE:ADDRESS=VALUE[,VALUE...]]... [--plugin-dir DIR]\n"
    "               [--listen [ADDR:]PORT [--token-file FILE] [--www DIR]\n"
    "                [--tls-cert FILE --tls-key FILE | --insecure-http]]\n"
    "               [--plugin-console stderr|off|FILE [--plugin-console-max-mb N]]\n"
    "       devhost --check-config FILE [-C DIR] [--plugin-dir DIR]\n"
    "\n"
    "Loads the device plug-ins named in the configuration, initialises their devices and polls each one\n"
    "every interval, over RTU serial lines or Modbus TCP, each line on its own thread. Events go to\n"
    "standard output as JSON lines\n"
    "(\"record\", \"readings\", \"threshold_check\", \"alarm\", \"alarm_clear\", \"ao_report\", \"control\",\n"
    "\"upstream\", \"error\"); with \"upstream\" in the configuration they also go to an MQTT broker. The plug-ins'\n"
    "own console lines (unless --plugin-console says otherwise) and devhost's messages go to standard error,\n"
    "through a queue: a reader of standard error that stalls costs lines (dropped, counted), not rounds.\n"
    "\n"
    "SIGHUP reloads the configuration file: lines whose devices were added, removed or changed in any field\n"
    "are stopped after the exchange in flight and started anew, lines left as they were poll on untouched. A\n"
    "file that does not check is refused and the running configuration kept. Either way a \"config\" event\n"
    "and one line on standard error tell what was done. \"upstream\", \"history\" and the command line are\n"
    "taken at start only; with --rounds SIGHUP is refused.\n"
    "\n"
    "  --config FILE       the host configuration (JSON)\n"
    "  --check-config FILE check the configuration, load its plug-ins and set up its devices without opening\n"
    "                      a line, then end: each fault on standard error as FILE: PATH: message, PATH\n"
    "                      being where it is in the JSON; exit status 0 when there is none, 1 otherwise\n"
    "  -C DIR              change to DIR first: relative paths, and the plug-ins' ./ini/, are taken from there\n"
    "  --rounds N          stop after N polls of each device, answered or not (0: only the writes);\n"
    "                      default: until SIGINT or SIGTERM\n"
    "  --interval SECONDS  time from the start of one poll of a device to the next (default 1, fractions\n"
    "                      allowed); a device's \"intervalMs\" overrides it\n"
    "  --history FILE      SQLite file for the device history (default: kept in memory only)\n"
    "  --write SPEC        before polling, write one register ADDRESS=VALUE or several consecutive\n"
    "                      registers ADDRESS=V1,V2,... through DEVICE; may repeat\n"
    "  --plugin-dir DIR    take relative plug-in paths from DIR instead of the configuration's folder\n"
    "  --listen [ADDR:]PORT  serve the HTTP/JSON API there (loopback without ADDR; port 0: any free one,\n"
    "                      named on standard error); an address other than loopback needs --token-file,\n"
    "                      and --tls-cert with --tls-key unless --insecure-http is given\n"
    "  --token-file FILE   the bearer token every API request must carry (default: the systemd credential\n"
    "                      \"token\", when there is one)\n"
    "  --tls-cert FILE     serve the API and the page over HTTPS with this PEM certificate (and chain)\n"
    "  --tls-key FILE      the certificate's private key (PEM, unencrypted)\n"
    "  --insecure-http     serve plain HTTP on an address other than loopback, token and all in clear\n"
    "  --www DIR           the page's files, served at / (default: share/vadid-ev7/www beside bin/ of\n"
    "                      devhost, or www beside devhost)\n"
    "  --plugin-console MODE  where the plug-ins' console lines go: stderr (the default), off (dropped and\n"
    "                      counted), or a FILE (relative to -C), appended to; past --plugin-console-max-mb it\n"
    "                      becomes FILE.1 and a new FILE begins\n"
    "  --plugin-console-max-mb N  the bound of that file in MiB (default 8, fractions allowed)\n"
    "  --help              this text\n"
    "\n"
    "Under systemd (NOTIFY_SOCKET) devhost tells when it is ready, feeds the watchdog while every line and\n"
    "the history writer make progress, and sends a status line. The systemd credential \"mqtt-password\"\n"
    "stands for \"passwordFile\" when the configuration names none.\n"
    "\n"
    "Exit status: 0 when stopped by --rounds or a signal, 1 for a configuration, plug-in or device\n"
    "set-up that cannot work, 2 for a bad command line. A line that cannot be opened is reported and\n"
    "retried; the others are polled meanwhile.\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WriteSpec {
  std::string device;
  int address = 0;
  std::vector<std::uint16_t> values;
};

struct Options {
  bool help = false;
  std::string config;
  std::string check_config;
  std::string dir;
  long rounds = -1;  // -1: until stopped
  double interval = 1.0;
  std::string history;
  std::string plugin_dir;
  std::vector<WriteSpec> writes;
  bool listen = false;
  ApiOptions api;
  std::string token_file;
  std::string www;
  std::string tls_cert;
  std::string tls_key;
  bool insecure_http = false;
  PluginConsole plugin_console;
  bool plugin_console_max_given = false;
};


long Number(const std::string& what, const std::string& text, long low, long high) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, hex ? 16 : 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high || text[0] == '+' || text[0] == ' ') {
    throw UsageError(what + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                     ", not \"" + text + "\"");
  }
  return value;
}

// A finite number, all of the text; NaN otherwise, which every range check refuses.
double Real(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return text.empty() || *end != '\0' || !std::isfinite(value) ? std::nan("") : value;
}

ApiOptions ParseListen(const std::string& text) {
  ApiOptions api;
  std::string port = text;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty()) api.host = host;
    port = text.substr(colon + 1);
  }
  api.port = static_cast<int>(Number("--listen port", port, 0, 65535));
  return api;
}

WriteSpec ParseWrite(const std::string& spec) {
  const std::size_t equals = spec.find('=');
  const std::size_t colon = equals == std::string::npos ? std::string::npos : spec.rfind(':', equals);
  if (colon == std::string::npos || colon == 0 || equals == colon + 1 || equals + 1 >= spec.size()) {
    throw UsageError("--write wants DEVICE:ADDRESS=VALUE[,VALUE...], not \"" + spec + "\"");
  }
  WriteSpec w;
  w.device = spec.substr(0, colon);
  w.address = static_cast<int>(Number("--write address", spec.substr(colon + 1, equals - colon - 1), 0, 0xFFFF));
  std::size_t start = equals + 1;
  for (;;) {
    const std::size_t comma = spec.find(',', start);
    w.values.push_back(static_cast<std::uint16_t>(Number("--write value", spec.substr(start, comma - start), 0, 0xFFFF)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (w.values.size() > static_cast<std::size_t>(SPModbus::kMaxWriteRegisters)) {
    throw UsageError("--write takes at most " + std::to_string(SPModbus::kMaxWriteRegisters) + " values");
  }
  if (w.address + static_cast<long>(w.values.size()) > 0x10000) throw UsageError("--write runs past register 65535");
  return w;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    std::string inline_value;
    bool has_inline = false;
    if (flag.rfind("--", 0) == 0 && flag.find('=') != std::string::npos) {
      inline_value = flag.substr(flag.find('=') + 1);
      flag = flag.substr(0, flag.find('='));
      has_inline = true;
    }
    auto value = [&]() -> std::string {
      if (has_inline) return inline_value;
      if (i + 1 >= argc) throw UsageError(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--help" || flag == "-h") {
      o.help = true;
    } else if (flag == "--config") {
      o.config = value();
    } else if (flag == "--check-config") {
      o.check_config = value();
    } else if (flag == "-C") {
      o.dir = value();
    } else if (flag == "--rounds") {
      o.rounds = Number("--rounds", value(), 0, 1000000000L);
    } else if (flag == "--interval") {
      const std::string text = value();
      const double seconds = Real(text);
      if (!(seconds >= 0 && seconds <= 1e6)) {
        throw UsageError("--interval must be a number of seconds from 0 to 1000000, not \"" + text + "\"");
      }
      o.interval = seconds;
    } else if (flag == "--history") {
      o.history = value();
    } else if (flag == "--plugin-dir") {
      o.plugin_dir = value();
    } else if (flag == "--listen") {
      o.listen = true;
      o.api = ParseListen(value());
    } else if (flag == "--token-file") {
      o.token_file = value();
    } else if (flag == "--www") {
      o.www = value();
    } else if (flag == "--tls-cert") {
      o.tls_cert = value();
    } else if (flag == "--tls-key") {
      o.tls_key = value();
    } else if (flag == "--insecure-http") {
      o.insecure_http = true;
    } else if (flag == "--plugin-console") {
      const std::string mode = value();
      if (mode.empty()) throw UsageError("--plugin-console wants stderr, off or a file, not \"\"");
      o.plugin_console.mode = mode == "stderr" ? PluginConsole::Mode::kStderr
                              : mode == "off"  ? PluginConsole::Mode::kOff
                                               : PluginConsole::Mode::kFile;
      o.plugin_console.path = o.plugin_console.mode == PluginConsole::Mode::kFile ? mode : "";
    } else if (flag == "--plugin-console-max-mb") {
      const std::string text = value();
      const double mb = Real(text);
      if (!(mb > 0 && mb <= 1048576)) {
        throw UsageError("--plugin-console-max-mb must be a number of MiB above 0 and up to 1048576, not \"" + text +
                         "\"");
      }
      o.plugin_console.max_bytes = std::max(1LL, std::llround(mb * 1048576.0));
      o.plugin_console_max_given = true;
    } else if (flag == "--write") {
      o.writes.push_back(ParseWrite(value()));
    } else {
      throw UsageError("unknown option \"" + flag + "\"");
    }
    if (has_inline && (flag == "--help" || flag == "-h" || flag == "--insecure-http")) throw UsageError(flag + " takes no value");
  }
  if (!o.check_config.empty() && !o.config.empty()) throw UsageError("--check-config and --config exclude each other");
  if (!o.help && o.config.empty() && o.check_config.empty()) throw UsageError("--config FILE is required");
  if (o.plugin_console_max_given && o.plugin_console.mode != PluginConsole::Mode::kFile) {
    throw UsageError("--plugin-console-max-mb goes with --plugin-console FILE");
  }
  if (!o.token_file.empty() && !o.listen) throw UsageError("--token-file goes with --listen");
  if (o.listen && o.token_file.empty()) o.token_file = CredentialFile("token");
  if (!o.www.empty() && !o.listen) throw UsageError("--www goes with --listen");
  if (o.tls_cert.empty() != o.tls_key.empty()) throw UsageError("--tls-cert and --tls-key go together");
  if (!o.tls_cert.empty() && !o.listen) throw UsageError("--tls-cert and --tls-key go with --listen");
  if (o.insecure_http && !o.listen) throw UsageError("--insecure-http goes with --listen");
  if (o.insecure_http && !o.tls_cert.empty()) throw UsageError("--insecure-http and --tls-cert exclude each other");
  if (o.listen && o.token_file.empty() && !IsLoopback(o.api.host)) {
    throw UsageError("--listen on " + o.api.host + ", which is not a loopback address, needs --token-file");
  }
  // Off loopback the token would otherwise cross the network in clear.
  if (o.listen && o.tls_cert.empty() && !o.insecure_http && !IsLoopback(o.api.host)) {
    throw UsageError("--listen on " + o.api.host +
                     ", which is not a loopback address, needs --tls-cert and --tls-key, or --insecure-http to "
                     "serve plain HTTP there on purpose");
  }
  o.api.tls_cert = o.tls_cert;
  o.api.tls_key = o.tls_key;
  return o;
}

// The token, without the line end and spaces around it; refused when empty.
std::string ReadToken(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw HostError("cannot read token file " + path + ": " + std::strerror(errno));
  std::string token;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0 && token.size() < 65536;) token.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throw HostError("cannot read token file " + path);
  const std::size_t begin = token.find_first_not_of(" \t\r\n");
  const std::size_t end = token.find_last_not_of(" \t\r\n");
  token = begin == std::string::npos ? "" : token.substr(begin, end - begin + 1);
  if (token.empty()) throw HostError("token file " + path + " holds no token");
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7E) throw HostError("token file " + path + " holds more than one visible word");
  }
  return token;
}

// The page's folder: as given, or where the package installs it beside devhost's bin/, or www/ beside
// devhost in a build tree. Empty when there is none.
std::string PageFolder(const std::string& given) {
  namespace fs = std::filesystem;
  if (!given.empty()) {
    if (!fs::is_directory(given)) throw HostError("--www " + given + " is not a folder");
    return fs::absolute(given).string();
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return "";
  for (const fs::path& candidate : {self.parent_path().parent_path() / "share/vadid-ev7/www", self.parent_path() / "www"}) {
    if (fs::is_regular_file(candidate / "index.html", error)) return candidate.string();
  }
  return "";
}

// Where Debian's libjs-dygraphs puts the plot library the page loads.
constexpr char kDygraphs[] = "/usr/share/javascript/dygraphs";

// SIGINT, SIGTERM and SIGHUP stay blocked in every thread, so that no exchange is cut short; the main
// thread waits for them and tells the lines to stop, or reloads the configuration.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // The signal that came, waiting up to wait for one; 0 for none.
  int Wait(std::chrono::milliseconds wait) {
    const timespec ts{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000L};
    const int signal = sigtimedwait(&set_, nullptr, &ts);
    return signal > 0 ? signal : 0;
  }

 private:
  sigset_t set_;
};

// --check-config: what start would refuse, found without opening a line or starting a thread. The plug-ins
// are loaded and the devices made and initialised, as those fail at start too.
int CheckConfig(const Options& o, int out_fd) {
  HostConfig config;
  std::vector<std::string> errors = CheckHostConfig(o.check_config, o.plugin_dir, &config);
  if (errors.empty()) {
    try {
      History history(":memory:");
      EventBus bus;
      HistoryWriter writer(history, bus);
      PluginLoader plugins;
      const LineSet lines(config, plugins, writer, std::chrono::seconds(1), 0);
    } catch (const HostError& e) {
      errors.push_back(o.check_config + ": " + e.what());
    }
  }
  for (const std::string& error : errors) std::fprintf(stderr, "%s\n", error.c_str());
  if (!errors.empty()) return 1;
  const std::string ok = o.check_config + ": ok\n";
  WriteAll(out_fd, ok.data(), ok.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The JSON lines keep the real standard output; whatever else is printed there (the plug-ins' console
  // lines) goes to standard error, line by line.
  const int json_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (json_fd < 0) {
    std::fprintf(stderr, "devhost: no standard output: %s\n", std::strerror(errno));
    return 1;
  }
  Options o;
  try {
    o = ParseOptions(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "devhost: %s (see --help)\n", e.what());
    return 2;
  }
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Nothing a line thread writes to fds 1 and 2 may wait for the reader of standard error: pipes that a
  // thread of devhost's drains stand in for them. The file of the plug-ins' console opens first, so that
  // failing to open it is said at once.
  if (o.plugin_console.mode == PluginConsole::Mode::kFile && !o.dir.empty() &&
      std::filesystem::path(o.plugin_console.path).is_relative()) {
    o.plugin_console.path = (std::filesystem::path(o.dir) / o.plugin_console.path).string();
  }
  // Blocked before the first thread starts, so that every thread made after inherits the mask: a stop or
  // reload signal taken by any other thread would end devhost at once, by its default action.
  Signals signals;
  std::optional<ConsoleDrain> console_drain;
  try {
    console_drain.emplace(o.plugin_console);
    console_drain->Start();
  } catch (const HostError& e) {
    std::fprintf(stderr, "devhost: %s\n", e.what());
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A closed standard output is the event writer's to notice (EPIPE), not a reason to end.
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();
  struct LibCleanup {
    ~LibCleanup() { mosquitto_lib_cleanup(); }
  } lib_cleanup;
  // The plug-ins' lines from every thread go out whole.
  LineConsole console(STDOUT_FILENO, console_drain->unwritten());
  const ConsoleGuard console_guard(std::cout, &console);

  try {
    if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) {
      throw HostError("cannot change to directory " + o.dir + ": " + std::strerror(errno));
    }
    if (!o.check_config.empty()) return CheckConfig(o, json_fd);
    HostConfig config = LoadHostConfig(o.config, o.plugin_dir);
    if (config.upstream.enabled && !config.upstream.username.empty() && config.upstream.password_file.empty()) {
      config.upstream.password_file = CredentialFile("mqtt-password");
    }
    if (!o.token_file.empty()) o.api.token = ReadToken(o.token_file);
    // Before the plug-ins and lines are set up: a bad certificate ends devhost at once, with its one line.
    if (!o.api.tls_cert.empty()) CheckTlsFiles(o.api.tls_cert, o.api.tls_key);
    for (const WriteSpec& w : o.writes) {
      bool known = false;
      for (const DeviceConfig& d : config.devices) known = known || d.name == w.device;
      if (!known) throw HostError("--write names device \"" + w.device + "\", which " + o.config + " does not have");
    }
    if (config.upstream.enabled && o.history.empty()) {
      throw HostError("\"upstream\" in " + o.config + " needs --history FILE: what goes up is kept there first");
    }
    History history(o.history.empty() ? ":memory:" : o.history);
    std::vector<Alarm> active;
    std::string alarms_error;
    if (!history.Alarms(&active, &alarms_error)) throw HostError("history " + o.history + ": alarms: " + alarms_error);
    EventBus bus;
    const auto json_lines = std::make_shared<JsonLinesWriter>(json_fd, STDERR_FILENO);
    bus.Subscribe(json_lines);
    HistoryWriter writer(history, bus);
    if (!o.history.empty()) {
      writer.SetRetention({config.history.keep_days, static_cast<long long>(config.history.max_mb) << 20});
    }
    std::shared_ptr<Uplink> uplink;
    if (config.upstream.enabled) {
      writer.KeepOutbox();
      uplink = std::make_shared<Uplink>(config.upstream, o.history, writer);
      bus.Subscribe(uplink);
    }
    // The bus outlives the writer and holds the uplink: should anything below throw, the uplink's thread,
    // which reports through the writer, ends first.
    struct UplinkStop {
      std::shared_ptr<Uplink>& uplink;
      ~UplinkStop() {
        if (uplink) uplink->Stop(std::chrono::milliseconds(0));
      }
    } uplink_stop{uplink};
    PluginLoader plugins;
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(o.interval));
    LineSet lines(config, plugins, writer, interval, o.rounds, active);
    // A missing USB adapter or a gateway that refuses is no reason to leave the other lines unpolled.
    lines.Open();

    // The writes are each line's first commands, before its first poll.
    for (const WriteSpec& w : o.writes) {
      const LineSet::Place* place = lines.snapshot()->Find(w.device);
      LineCommand command;
      command.kind = LineCommand::Kind::kWrite;
      command.device = place->index;
      command.address = w.address;
      command.values = w.values;
      place->line->Post(std::move(command));
    }
    Metrics metrics(lines);
    // A device no longer configured keeps no alarm: none of its lines would ever clear it.
    LineOutput cleared = ClearAlarmsOfDevicesNotIn(active, config.devices);
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&cleared](const Alarm& a) {
                                  return std::any_of(cleared.alarms.begin(), cleared.alarms.end(),
                                                     [&a](const AlarmChange& c) { return c.alarm.device == a.device; });
                                }),
                 active.end());
    metrics.followed()->TakeActive(active);
    if (uplink) metrics.SetUplink(uplink.get());
    if (!o.history.empty()) metrics.SetHistory(&writer);
    metrics.SetEventOutput(json_lines.get());
    metrics.SetConsole(&*console_drain);
    std::unique_ptr<ApiServer> api;
    if (o.listen) {
      // The metrics follow the readings and alarms as they are published.
      // Shared with the bus, which may deliver to it until the history writer is gone.
      bus.Subscribe(metrics.followed());
      o.api.metrics = &metrics;
      o.api.www = PageFolder(o.www);
      if (o.api.www.empty()) std::fprintf(stderr, "devhost: no page folder found; the API is served without the page\n");
      if (std::filesystem::is_directory(kDygraphs)) o.api.scripts.push_back(kDygraphs);
      api = std::make_unique<ApiServer>(lines, writer, bus, o.api);
      const int port = api->Bind();
      const bool v6 = o.api.host.find(':') != std::string::npos;
      std::fprintf(stderr, "devhost: API on %s://%s%s%s:%d/\n", o.api.tls_cert.empty() ? "http" : "https",
                   v6 ? "[" : "", o.api.host.c_str(), v6 ? "]" : "", port);
    }
    std::unique_ptr<Commands> commands;
    if (uplink && config.upstream.commands) {
      commands = std::make_unique<Commands>(lines, uplink->TopicBase(), [u = uplink.get()](const std::string& topic,
                                                                                          const std::string& payload) {
        u->Reply(topic, payload);
      });
    }
    if (uplink) uplink->Attach(&lines, commands.get());
    // The uplink hands messages to the commands and reads the lines: it stops before either goes.
    UplinkStop commands_stop{uplink};
    json_lines->Start();
    writer.Start();
    if (!cleared.alarms.empty()) writer.Submit(std::move(cleared));
    if (commands) commands->Start();
    if (uplink) uplink->Start();
    if (api) api->Start();
    for (const auto& line : lines.snapshot()->lines()) line->Start();
    ServiceNotifier notifier;
    for (const auto& line : lines.snapshot()->lines()) notifier.Watch("line " + line->name(), line->heartbeat());
    notifier.Watch("the history writer", writer.heartbeat());
    // The totals of the lines a reload stopped, for the status line and the summary.
    DeviceTotals retired;
    const auto figures = [&lines, &uplink, &retired] {
      ServiceFigures f;
      f.rounds = retired.rounds;
      for (const auto& line : lines.snapshot()->lines()) {
        ++f.lines;
        if (!line->up() && !line->finished()) ++f.lines_down;
        for (std::size_t i = 0; i < line->size(); ++i) f.rounds += line->counters(i).rounds.load(std::memory_order_relaxed);
      }
      if (uplink) f.outbox = uplink->backlog();
      return f;
    };
    notifier.Ready(figures());
    const auto all_finished = [&lines] {
      for (const auto& line : lines.snapshot()->lines())
        if (!line->finished()) return false;
      return true;
    };
    const auto add = [](DeviceTotals& to, const DeviceTotals& l) {
      to.polls += l.polls;
      to.rounds += l.rounds;
      to.reports += l.reports;
      to.errors += l.errors;
    };
    // On the main thread, between its waits: the lines' workers and the notifier's watch list are its own.
    const auto reload = [&] {
      notifier.Reloading();
      Json::Value event;
      std::vector<std::shared_ptr<LineWorker>> to_start;
      try {
        // Each line counts its devices' --rounds from its start: a line started anew would poll them again.
        if (o.rounds >= 0) throw HostError("not with --rounds");
        HostConfig next;
        const std::vector<std::string> errors = CheckHostConfig(o.config, o.plugin_dir, &next);
        if (!errors.empty()) {
          std::string all = errors.front();
          for (std::size_t i = 1; i < errors.size(); ++i) all += "; " + errors[i];
          throw HostError(all);
        }
        // The devices made anew take up the alarms their rules had raised.
        std::vector<Alarm> active = writer.Alarms().get().second;
        LineSet::Reloaded done = lines.Reload(next, active);
        for (const auto& line : done.stopped) {
          notifier.Forget(line->heartbeat());
          add(retired, line->totals());
        }
        for (const auto& line : done.started) notifier.Watch("line " + line->name(), line->heartbeat());
        to_start = done.started;
        // Asked again: the stopped lines handed over their last alarm changes before they were joined.
        LineOutput cleared = ClearAlarmsOfDevicesNotIn(writer.Alarms().get().second, next.devices);
        if (!cleared.alarms.empty()) writer.Submit(std::move(cleared));
        metrics.Reloaded();
        const LineChanges& c = done.changes;
        event["state"] = "reloaded";
        for (const auto& part : {std::make_pair("kept", &c.kept), std::make_pair("started", &c.started),
                                 std::make_pair("stopped", &c.stopped), std::make_pair("restarted", &c.restarted)}) {
          Json::Value& names = event[part.first] = Json::Value(Json::arrayValue);
          for (const std::string& name : *part.second) names.append(name);
        }
        std::fprintf(stderr, "devhost: configuration reloaded: lines %zu started, %zu stopped, %zu restarted, %zu kept\n",
                     c.started.size(), c.stopped.size(), c.restarted.size(), c.kept.size());
      } catch (const HostError& e) {
        event["state"] = "refused";
        event["what"] = e.what();
        std::fprintf(stderr, "devhost: reload refused: %s\n", e.what());
      }
      event["file"] = o.config;
      // Through the writer, after every line handed over before it.
      EventSink sink;
      sink.Emit("config", event);
      LineOutput output;
      output.events = sink.Take();
      writer.Submit(std::move(output));
      // Only now: the new lines' first events come after the one that tells of them.
      for (const auto& line : to_start) {
        line->OpenAtStart();
        line->Start();
      }
      notifier.Reloaded(figures());
    };
    // Each line ends after its devices' --rounds, or when told to stop after the exchange in flight.
    std::optional<std::chrono::steady_clock::time_point> signalled;
    while (!all_finished()) {
      const int signal = signals.Wait(std::chrono::milliseconds(20));
      if (signal == SIGHUP && !signalled) {
        reload();
      } else if (signal != 0 && signal != SIGHUP) {
        if (!signalled) {
          signalled = std::chrono::steady_clock::now();
          notifier.Stopping();
        }
        for (const auto& line : lines.snapshot()->lines()) line->RequestStop();
      }
      if (!signalled) notifier.Tick(std::chrono::steady_clock::now(), figures);
    }
    if (!signalled) notifier.Stopping();
    for (const auto& line : lines.snapshot()->lines()) line->Join();
    // Every row stored and every line written before the summary.
    writer.Stop();
    // What is stored and not yet acknowledged gets a few seconds; the rest waits in the history.
    if (uplink) uplink->Stop(std::chrono::seconds(5));
    // Stopped by a signal, a standard output that is slow to take the last lines gets what is left of a
    // second; they are dropped after that.
    if (signalled) {
      json_lines->Stop(std::max(*signalled + std::chrono::seconds(1),
                                std::chrono::steady_clock::now() + std::chrono::milliseconds(250)));
    }
    bus.Close();
    if (api) api->Stop();
    DeviceTotals t = retired;
    for (const auto& line : lines.snapshot()->lines()) add(t, line->totals());
    const HistoryWriter::Totals stored = writer.totals();
    std::fprintf(stderr, "devhost: %ld polls, %ld rounds, %ld history rows, %ld reports, %ld errors\n", t.polls,
                 t.rounds, stored.rows, t.reports, t.errors + stored.errors);
    // The summary gets what is left of the signal's time limit; without a signal, the stall limit.
    console_drain->Stop(signalled ? std::max(*signalled + std::chrono::milliseconds(1250),
                                             std::chrono::steady_clock::now() + std::chrono::milliseconds(250))
                                  : std::chrono::steady_clock::time_point::max());
  } catch (const HostError& e) {
    std::fprintf(stderr, "devhost: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devhost: unexpected error: %s\n", e.what());
    return 1;
  }
  return 0;
}
