/*
 * Reads and checks the host configuration: a JSON object with a non-empty "devices" array and
 * optional "upstream" and "history" objects, turned into a HostConfig. Checker throws HostError
 * with messages of the form "file: where: what", where "where" is a path such as devices[2].bus
 * built by Member. ParseHostConfig parses strictly, then checks each part inside a wrapper that
 * either rethrows or, given an error list, notes the fault and goes on. This lets CheckHostConfig
 * report every fault of a file at once. The equality operators compare parsed configurations field
 * by field.
 */
#include "runtime/host_config.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

namespace {

class Checker {
 public:
  explicit Checker(std::string file) : file_(std::move(file)) {}

  // Example: file host.json, where devices[0].bus and what missing field "port" give host.json:
  // devices[0].bus: missing field "port". An empty where drops the middle part.
  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    throw HostError(file_ + ": " + (where.empty() ? "" : where + ": ") + what);
  }

  // An absent key and an explicit null both count as missing here.
  const Json::Value& Required(const Json::Value& object, const std::string& where, const char* key) const {
    const Json::Value& value = object[key];
    if (value.isNull()) Fail(where, std::string("missing field \"") + key + "\"");
    return value;
  }

  // Also refuses a null: the field would be taken as left out, which is not what its writer meant.
  void OnlyKeys(const Json::Value& object, const std::string& where, const std::set<std::string>& known) const {
    // jsoncpp gives member names in sorted order, so the first offending key in that order is the
    // one reported.
    for (const std::string& key : object.getMemberNames()) {
      if (known.count(key) == 0) Fail(where, "unknown field \"" + key + "\"");
      if (object[key].isNull()) Fail(where, "\"" + key + "\" is null: give a value or leave it out");
    }
  }

  std::string String(const Json::Value& value, const std::string& where, const char* key) const {
    // Anything but a non-empty string fails, numbers included.
    if (!value.isString() || value.asString().empty()) Fail(where, std::string("\"") + key + "\" must be a non-empty string");
    return value.asString();
  }

  // A double with no fraction counts as whole, so 5.0 is read as 5 and 2.5 fails. The unsigned
  // branch is taken only when the value is at most high, which keeps the cast from overflowing. A
  // larger value falls to the signed test and fails there: 70000 against 1..60000, for example.
  // Negative values go through the signed branch only.
  long long Integer(const Json::Value& value, const std::string& where, const char* key, long long low,
                    long long high) const {
    const bool whole = value.isIntegral() || (value.isDouble() && std::isfinite(value.asDouble()) &&
                                              std::floor(value.asDouble()) == value.asDouble());
    bool in_range = false;
    long long n = 0;
    if (whole && value.isUInt64() && value.asUInt64() <= static_cast<Json::UInt64>(high)) {
      n = static_cast<long long>(value.asUInt64());
      in_range = n >= low;
    } else if (whole && value.isInt64()) {
      n = value.asInt64();
      in_range = n >= low && n <= high;
    }
    if (!in_range) {
      Fail(where, std::string("\"") + key + "\" must be a whole number from " + std::to_string(low) + " to " +
                      std::to_string(high));
    }
    return n;
  }

 private:
  std::string file_;
};

// The path of an object's member, as in devices[0].bus or thresholds["0418101001"].
std::string Member(const std::string& where, const std::string& key) {
  // Example: where devices[0] and key bus give devices[0].bus. A key that starts with a digit or
  // holds anything but letters, digits and underscores, such as a-b, is quoted in brackets. An
  // empty where with a plain key gives the key alone.
  bool plain = !key.empty() && !std::isdigit(static_cast<unsigned char>(key[0]));
  for (const char ch : key) plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
  if (plain) return where.empty() ? key : where + "." + key;
  return where + "[" + Json::valueToQuotedString(key.c_str()) + "]";
}

std::string FolderOf(const std::string& path) {
  // Examples: host.json gives ".", /host.json gives "/", and cfg/host.json gives cfg.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

BusConfig ParseBus(const Checker& c, const Json::Value& bus, const std::string& where) {
  if (!bus.isObject()) c.Fail(where, "\"bus\" must be an object");
  c.OnlyKeys(bus, where, {"port", "tcp", "rtuTcp", "baud", "parity", "dataBits", "stopBits", "slave", "timeoutMs",
                          "gapMs", "backoffMaxMs", "silentPolls", "silentBackoffMaxMs"});
  BusConfig b;
  const bool serial = !bus["port"].isNull();
  const bool tcp = !bus["tcp"].isNull();
  const bool rtu_tcp = !bus["rtuTcp"].isNull();
  // The three bools are added as integers, so exactly one of port, tcp and rtuTcp must be given.
  if (serial + tcp + rtu_tcp != 1) c.Fail(where, "give one of \"port\" and \"tcp\" (or \"rtuTcp\")");
  // The last colon splits host from port, so [::1]:502 passes. The port is not checked to be a
  // number here, and the whole text is kept.
  const auto host_port = [&](const char* key) {
    const std::string text = c.String(bus[key], where, key);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
      c.Fail(where, std::string("\"") + key + "\" must be \"host:port\"");
    }
    return text;
  };
  if (serial) {
    b.port = c.String(bus["port"], where, "port");
  } else if (tcp) {
    b.tcp = host_port("tcp");
  } else {
    b.rtu_tcp = host_port("rtuTcp");
  }
  if (!serial) {
    // A serial setting on a TCP line would be taken and never used: a serial server's are set on the server.
    const char* kind = tcp ? "tcp" : "rtuTcp";
    // OnlyKeys has already refused nulls, so isMember here means a value was given.
    for (const char* key : {"baud", "parity", "dataBits", "stopBits"}) {
      if (bus.isMember(key)) {
        c.Fail(where, std::string("\"") + key + "\" is a serial line's setting; a \"" + kind + "\" line has none");
      }
    }
  }
  if (!bus["baud"].isNull()) b.baud = static_cast<int>(c.Integer(bus["baud"], where, "baud", 1, 4000000));
  if (!bus["parity"].isNull()) {
    const std::string p = bus["parity"].isString() ? bus["parity"].asString() : "";
    if (p != "N" && p != "E" && p != "O") c.Fail(where, "\"parity\" must be \"N\", \"E\" or \"O\"");
    // p is one of three one-letter strings by now, so p[0] exists.
    b.parity = p[0];
  }
  if (!bus["dataBits"].isNull()) b.data_bits = static_cast<int>(c.Integer(bus["dataBits"], where, "dataBits", 5, 8));
  if (!bus["stopBits"].isNull()) b.stop_bits = static_cast<int>(c.Integer(bus["stopBits"], where, "stopBits", 1, 2));
  // 0 is broadcast, which never answers; TCP gateways take the full byte, RTU frames carry a bus address.
  if (!bus["slave"].isNull()) b.slave = static_cast<int>(c.Integer(bus["slave"], where, "slave", 1, tcp ? 255 : 247));
  if (!bus["timeoutMs"].isNull()) b.timeout_ms = static_cast<int>(c.Integer(bus["timeoutMs"], where, "timeoutMs", 1, 60000));
  if (!bus["gapMs"].isNull()) b.gap_ms = static_cast<int>(c.Integer(bus["gapMs"], where, "gapMs", 0, 60000));
  if (!bus["backoffMaxMs"].isNull()) {
    b.backoff_max_ms = static_cast<int>(c.Integer(bus["backoffMaxMs"], where, "backoffMaxMs", 1, 3600000));
  }
  if (!bus["silentPolls"].isNull()) {
    b.silent_polls = static_cast<int>(c.Integer(bus["silentPolls"], where, "silentPolls", 0, 1000000));
  }
  if (!bus["silentBackoffMaxMs"].isNull()) {
    b.silent_backoff_max_ms =
        static_cast<int>(c.Integer(bus["silentBackoffMaxMs"], where, "silentBackoffMaxMs", 1, 86400000));
  }
  // Records which line-level keys the entry gave, whatever their values. operator== compares this
  // set too, so giving a key with its default value differs from leaving it out.
  for (const char* key : {"baud", "parity", "dataBits", "stopBits", "gapMs", "backoffMaxMs"}) {
    if (!bus[key].isNull()) b.line_keys.insert(key);
  }
  return b;
}

}  // namespace

// Throws HostError itself rather than through a Checker, so where must already carry the file.
// Each key present turns its setting on, and an empty object leaves all three off.
ZadeVDevice::BAOSetting ParseAoSetting(const Json::Value& entry, const std::string& where) {
  ZadeVDevice::BAOSetting s;
  if (!entry.isObject()) throw HostError(where + ": must be an object");
  for (const std::string& key : entry.getMemberNames()) {
    if (key != "absBand" && key != "pctBand" && key != "periodMinutes") {
      throw HostError(where + ": unknown field \"" + key + "\"");
    }
  }
  const auto band = [&](const char* key) -> float {
    const Json::Value& v = entry[key];
    // The upper bound keeps asFloat from overflowing to infinity; a null fails the numeric test.
    if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < 0 ||
        v.asDouble() > std::numeric_limits<float>::max()) {
      throw HostError(where + ": \"" + key + "\" must be a number of at least 0");
    }
    return v.asFloat();
  };
  if (entry.isMember("absBand")) {
    s.abs_enabled = true;
    s.abs_band = band("absBand");
  }
  if (entry.isMember("pctBand")) {
    s.pct_enabled = true;
    s.pct_band = band("pctBand");
  }
  if (entry.isMember("periodMinutes")) {
    s.period_enabled = true;
    s.period_minutes = band("periodMinutes");
  }
  return s;
}

namespace {

// The message says "of at least 0" for any low above -1e300. Callers pass -1e308 to accept any
// finite number and 0 for non-negative ones.
double Finite(const Checker& c, const Json::Value& v, const std::string& where, const char* key, double low) {
  if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < low) {
    c.Fail(where, std::string("\"") + key + "\" must be a number" + (low > -1e300 ? " of at least 0" : ""));
  }
  return v.asDouble();
}

// high and low may be equal. hysteresis and delaySeconds may be fractional, and delaySeconds runs
// from 0 to 86400.
ThresholdRule ParseRule(const Checker& c, const Json::Value& entry, const std::string& where) {
  if (!entry.isObject()) c.Fail(where, "must be an object");
  c.OnlyKeys(entry, where, {"high", "low", "hysteresis", "level", "delaySeconds"});
  ThresholdRule r;
  if (!entry["high"].isNull()) {
    r.has_high = true;
    r.high = Finite(c, entry["high"], where, "high", -1e308);
  }
  if (!entry["low"].isNull()) {
    r.has_low = true;
    r.low = Finite(c, entry["low"], where, "low", -1e308);
  }
  if (!r.has_high && !r.has_low) c.Fail(where, "give \"high\", \"low\" or both");
  if (r.has_high && r.has_low && r.low > r.high) c.Fail(where, "\"low\" is above \"high\"");
  if (!entry["hysteresis"].isNull()) r.hysteresis = Finite(c, entry["hysteresis"], where, "hysteresis", 0);
  if (!entry["level"].isNull()) r.level = static_cast<int>(c.Integer(entry["level"], where, "level", 0, 1000));
  if (!entry["delaySeconds"].isNull()) {
    r.delay_seconds = Finite(c, entry["delaySeconds"], where, "delaySeconds", 0);
    if (r.delay_seconds > 86400) c.Fail(where, "\"delaySeconds\" must be at most 86400");
  }
  return r;
}

UpstreamConfig ParseUpstream(const Checker& c, const Json::Value& u) {
  const std::string where = "upstream";
  if (!u.isObject()) c.Fail(where, "must be an object");
  c.OnlyKeys(u, where, {"broker", "topicPrefix", "clientId", "username", "passwordFile", "caFile", "certFile",
                        "keyFile", "qos",
                        "keepaliveSeconds", "inflight", "backlogRate", "backlogMax", "commands", "offlinePolls"});
  UpstreamConfig up;
  up.enabled = true;
  const std::string broker = c.String(c.Required(u, where, "broker"), where, "broker");
  std::string rest;
  if (broker.rfind("mqtt://", 0) == 0) {
    rest = broker.substr(7);
  } else if (broker.rfind("mqtts://", 0) == 0) {
    rest = broker.substr(8);
    up.tls = true;
    up.port = 8883;
  } else {
    c.Fail(where, "\"broker\" must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  const std::size_t colon = rest.rfind(':');
  const std::size_t bracket = rest.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string port = rest.substr(colon + 1);
    char* end = nullptr;
    const long n = std::strtol(port.c_str(), &end, 10);
    // strtol must use the whole text, so 88a fails, as do an empty port after the colon, 0 and
    // 65536.
    if (port.empty() || *end != '\0' || n < 1 || n > 65535) c.Fail(where, "\"broker\" has a bad port");
    up.port = static_cast<int>(n);
    rest = rest.substr(0, colon);
  }
  if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  // A slash still left means a path after the host.
  if (rest.empty() || rest.find('/') != std::string::npos) c.Fail(where, "\"broker\" has no host");
  up.host = rest;
  const auto topic_part = [&](const char* key) {
    const std::string text = c.String(u[key], where, key);
    // + and # are MQTT topic wildcards, refused in both the prefix and the client id.
    if (text.find_first_of("+#\0") != std::string::npos) c.Fail(where, std::string("\"") + key + "\" may not hold + or #");
    return text;
  };
  if (!u["topicPrefix"].isNull()) up.topic_prefix = topic_part("topicPrefix");
  if (!u["clientId"].isNull()) {
    up.client_id = topic_part("clientId");
    if (up.client_id.find('/') != std::string::npos) c.Fail(where, "\"clientId\" may not hold /");
  }
  if (!u["username"].isNull()) up.username = c.String(u["username"], where, "username");
  if (!u["passwordFile"].isNull()) up.password_file = c.String(u["passwordFile"], where, "passwordFile");
  if (!u["caFile"].isNull()) up.ca_file = c.String(u["caFile"], where, "caFile");
  // A file that would be read for nothing means the configuration says something other than what it does.
  if (!up.password_file.empty() && up.username.empty()) c.Fail(where, "\"passwordFile\" needs \"username\"");
  if (!up.ca_file.empty() && !up.tls) c.Fail(where, "\"caFile\" needs an mqtts:// broker");
  if (!u["certFile"].isNull()) up.cert_file = c.String(u["certFile"], where, "certFile");
  if (!u["keyFile"].isNull()) up.key_file = c.String(u["keyFile"], where, "keyFile");
  if (up.cert_file.empty() != up.key_file.empty()) {
    c.Fail(where, "\"certFile\" and \"keyFile\" go together: give both or neither");
  }
  if (!up.cert_file.empty() && !up.tls) c.Fail(where, "\"certFile\" and \"keyFile\" need an mqtts:// broker");
  // The range is 1 to 1, so only qos 1 is accepted.
  if (!u["qos"].isNull()) up.qos = static_cast<int>(c.Integer(u["qos"], where, "qos", 1, 1));
  if (!u["keepaliveSeconds"].isNull()) {
    up.keepalive_s = static_cast<int>(c.Integer(u["keepaliveSeconds"], where, "keepaliveSeconds", 5, 3600));
  }
  if (!u["inflight"].isNull()) up.inflight = static_cast<int>(c.Integer(u["inflight"], where, "inflight", 1, 10000));
  if (!u["backlogRate"].isNull()) {
    up.backlog_rate = static_cast<int>(c.Integer(u["backlogRate"], where, "backlogRate", 1, 1000000));
  }
  if (!u["backlogMax"].isNull()) {
    up.backlog_max = static_cast<long>(c.Integer(u["backlogMax"], where, "backlogMax", 1, 1000000000L));
  }
  if (!u["commands"].isNull()) {
    if (!u["commands"].isBool()) c.Fail(where, "\"commands\" must be true or false");
    up.commands = u["commands"].asBool();
  }
  if (!u["offlinePolls"].isNull()) {
    up.offline_polls = static_cast<int>(c.Integer(u["offlinePolls"], where, "offlinePolls", 1, 1000000));
  }
  return up;
}

// Both limits accept 0.
HistoryConfig ParseHistory(const Checker& c, const Json::Value& h) {
  const std::string where = "history";
  if (!h.isObject()) c.Fail(where, "must be an object");
  c.OnlyKeys(h, where, {"keepDays", "maxMB"});
  HistoryConfig history;
  if (!h["keepDays"].isNull()) history.keep_days = static_cast<int>(c.Integer(h["keepDays"], where, "keepDays", 0, 36500));
  if (!h["maxMB"].isNull()) history.max_mb = static_cast<int>(c.Integer(h["maxMB"], where, "maxMB", 0, 1048576));
  return history;
}

// failIfExtra refuses text after the value, rejectDupKeys refuses a key given twice, and
// stackLimit refuses nesting past 100 levels. If the reader throws, its exception text becomes the
// report.
Json::Value ReadJson(const std::string& content, const std::string& path) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = 100;
  Json::Value root;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  bool parsed = false;
  try {
    parsed = reader->parse(content.data(), content.data() + content.size(), &root, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
  }
  if (!parsed) {
    // jsoncpp's report spans lines: where, then what.
    std::string first = errors.substr(0, errors.find('\n'));
    const std::size_t next = errors.find('\n');
    if (next != std::string::npos && next + 1 < errors.size()) {
      std::string detail = errors.substr(next + 1);
      detail = detail.substr(0, detail.find('\n'));
      while (!detail.empty() && detail.front() == ' ') detail.erase(0, 1);
      first += " " + detail;
    }
    throw HostError(path + ": not JSON: " + first);
  }
  return root;
}

std::string ReadText(const std::string& path, const std::string& what) {
  // The whole file is read in binary, so line endings are not translated. errno from the failed
  // open gives the reason.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw HostError("cannot read " + what + " " + path + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json::Value ReadJsonFile(const std::string& path, const std::string& what) { return ReadJson(ReadText(path, what), path); }

}  // namespace

HostConfig LoadHostConfig(const std::string& path, const std::string& plugin_dir) {
  // The file's path is passed on so that messages name it and relative paths resolve against its
  // folder.
  return ParseHostConfig(ReadText(path, "configuration"), path, plugin_dir);
}

// Some faults end the parse whatever errors is: text that is not JSON, a root that is not an
// object, and a "devices" that is missing, not an array or empty. part catches HostError only;
// anything else passes through.
HostConfig ParseHostConfig(const std::string& text, const std::string& path, const std::string& plugin_dir,
                           bool read_files, std::vector<std::string>* errors) {
  const Json::Value root = ReadJson(text, path);
  const Checker c(path);
  // Each part checked on its own: with errors given, a fault is noted and the next part checked.
  const auto part = [errors](const auto& check) {
    try {
      check();
    } catch (const HostError& e) {
      if (errors == nullptr) throw;
      errors->push_back(e.what());
    }
  };
  if (!root.isObject()) c.Fail("", "the configuration must be a JSON object");
  part([&] { c.OnlyKeys(root, "", {"devices", "upstream", "history"}); });
  const Json::Value& devices = c.Required(root, "", "devices");
  if (!devices.isArray() || devices.empty()) c.Fail("", "\"devices\" must be a non-empty array");

  // Example: path /etc/v/host.json, no plugin_dir and plugin p.so give /etc/v/p.so. Upstream and
  // setting files always resolve against the configuration's folder, whatever plugin_dir is.
  const std::string base = plugin_dir.empty() ? FolderOf(path) : plugin_dir;
  HostConfig config;
  if (!root["upstream"].isNull()) {
    part([&] { config.upstream = ParseUpstream(c, root["upstream"]); });
    // Runs even when ParseUpstream failed. Fields it never set stay empty and are left alone.
    for (std::string* file : {&config.upstream.password_file, &config.upstream.ca_file, &config.upstream.cert_file,
                              &config.upstream.key_file}) {
      if (!file->empty() && (*file)[0] != '/') *file = FolderOf(path) + "/" + *file;
    }
  }
  if (!root["history"].isNull()) part([&] { config.history = ParseHistory(c, root["history"]); });
  // Names seen so far, so a second device with the same name fails at its own entry.
  std::set<std::string> names;
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const Json::Value& d = devices[i];
    const std::string where = "devices[" + std::to_string(i) + "]";
    // With errors collected, a non-object entry is noted and skipped, and no DeviceConfig is added
    // for it.
    if (!d.isObject()) {
      part([&] { c.Fail(where, "must be an object"); });
      continue;
    }
    // Each check below runs even after another has failed. The device is then added with whatever
    // fields were set, so with errors collected the result may hold partial devices.
    DeviceConfig dev;
    part([&] {
      c.OnlyKeys(d, where, {"name", "plugin", "deviceType", "dataId", "intervalMs", "bus", "ao", "thresholds",
                            "setting"});
    });
    part([&] {
      dev.name = c.String(c.Required(d, where, "name"), where, "name");
      if (!names.insert(dev.name).second) c.Fail(where, "another device has the name \"" + dev.name + "\"");
    });
    part([&] {
      dev.plugin = c.String(c.Required(d, where, "plugin"), where, "plugin");
      // String refused an empty plugin, so [0] exists.
      if (dev.plugin[0] != '/') dev.plugin = base + "/" + dev.plugin;
    });
    part([&] {
      if (!d["deviceType"].isNull()) dev.device_type = c.String(d["deviceType"], where, "deviceType");
    });
    part([&] {
      // dataId takes the whole unsigned 32-bit range.
      dev.data_id = static_cast<std::uint32_t>(
          c.Integer(c.Required(d, where, "dataId"), where, "dataId", 0, std::numeric_limits<std::uint32_t>::max()));
    });
    part([&] {
      if (!d["intervalMs"].isNull()) {
        dev.interval_ms = static_cast<int>(c.Integer(d["intervalMs"], where, "intervalMs", 0, 86400000));
      }
    });
    part([&] { dev.bus = ParseBus(c, c.Required(d, where, "bus"), Member(where, "bus")); });
    if (!d["ao"].isNull()) {
      if (!d["ao"].isObject()) {
        part([&] { c.Fail(where, "\"ao\" must be an object of signal ids"); });
      } else {
        for (const std::string& id : d["ao"].getMemberNames()) {
          // ParseAoSetting throws without a Checker, so the file's path is put into where here.
          part([&] { dev.ao[id] = ParseAoSetting(d["ao"][id], path + ": " + Member(Member(where, "ao"), id)); });
        }
      }
    }
    if (!d["thresholds"].isNull()) {
      if (!d["thresholds"].isObject()) {
        part([&] { c.Fail(where, "\"thresholds\" must be an object of ids"); });
      } else {
        for (const std::string& id : d["thresholds"].getMemberNames()) {
          part([&] { dev.thresholds[id] = ParseRule(c, d["thresholds"][id], Member(Member(where, "thresholds"), id)); });
        }
      }
    }
    // The device's own settings, inline or in a JSON file beside the configuration.
    part([&] {
      // A string names a file, resolved against the configuration's folder and read only when
      // read_files is set; otherwise setting stays as DeviceConfig left it. A read or parse
      // failure is rethrown under the device's setting path, carrying the inner message.
      if (d["setting"].isString()) {
        std::string file = c.String(d["setting"], where, "setting");
        if (file[0] != '/') file = FolderOf(path) + "/" + file;
        if (read_files) {
          try {
            dev.setting = ReadJsonFile(file, "setting file");
          } catch (const HostError& e) {
            c.Fail(Member(where, "setting"), e.what());
          }
          if (!dev.setting.isObject()) c.Fail(Member(where, "setting"), "setting file " + file + " must hold a JSON object");
        }
      } else if (!d["setting"].isNull()) {
        if (!d["setting"].isObject()) c.Fail(where, "\"setting\" must be an object or the name of a JSON file");
        dev.setting = d["setting"];
      }
    });
    config.devices.push_back(std::move(dev));
  }
  return config;
}

// Always reads setting files. An empty list means the file passed. A fault that ends the parse
// early, such as an unreadable file or text that is not JSON, is the list's single entry.
std::vector<std::string> CheckHostConfig(const std::string& path, const std::string& plugin_dir, HostConfig* config) {
  std::vector<std::string> errors;
  try {
    HostConfig checked = ParseHostConfig(ReadText(path, "configuration"), path, plugin_dir, true, &errors);
    if (config != nullptr) *config = std::move(checked);
  } catch (const HostError& e) {
    errors.push_back(e.what());
  }
  return errors;
}

bool operator==(const BusConfig& a, const BusConfig& b) {
  // Compares every field, line_keys included.
  return a.port == b.port && a.tcp == b.tcp && a.rtu_tcp == b.rtu_tcp && a.baud == b.baud && a.parity == b.parity &&
         a.data_bits == b.data_bits && a.stop_bits == b.stop_bits && a.slave == b.slave &&
         a.timeout_ms == b.timeout_ms && a.gap_ms == b.gap_ms && a.backoff_max_ms == b.backoff_max_ms &&
         a.silent_polls == b.silent_polls && a.silent_backoff_max_ms == b.silent_backoff_max_ms &&
         a.line_keys == b.line_keys;
}

bool operator==(const ThresholdRule& a, const ThresholdRule& b) {
  // The doubles are compared with plain ==, so values must match exactly.
  return a.has_high == b.has_high && a.high == b.high && a.has_low == b.has_low && a.low == b.low &&
         a.hysteresis == b.hysteresis && a.level == b.level && a.delay_seconds == b.delay_seconds;
}

bool operator==(const DeviceConfig& a, const DeviceConfig& b) {
  // std::map keeps both ao maps in key order, so walking them side by side pairs entries by
  // position and checks the keys match. BAOSetting is compared field by field here, and setting is
  // compared as a jsoncpp value.
  const auto same_ao = [](const std::map<std::string, ZadeVDevice::BAOSetting>& x,
                          const std::map<std::string, ZadeVDevice::BAOSetting>& y) {
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      const ZadeVDevice::BAOSetting& p = i->second;
      const ZadeVDevice::BAOSetting& q = j->second;
      if (i->first != j->first || p.abs_enabled != q.abs_enabled || p.abs_band != q.abs_band ||
          p.pct_enabled != q.pct_enabled || p.pct_band != q.pct_band || p.period_enabled != q.period_enabled ||
          p.period_minutes != q.period_minutes) {
        return false;
      }
    }
    return true;
  };
  return a.name == b.name && a.plugin == b.plugin && a.device_type == b.device_type && a.data_id == b.data_id &&
         a.interval_ms == b.interval_ms && a.bus == b.bus && same_ao(a.ao, b.ao) && a.thresholds == b.thresholds &&
         a.setting == b.setting;
}
