/*
 * Helpers for the end-to-end tests: they start child processes with fork and execv and send their
 * output to files, poll for conditions, read files and JSON lines, query the SQLite history, make
 * certificates with the openssl tool and probe loopback ports. Wait polls Running every 10 ms
 * until waitpid reaps the child. The cached wait status then turns Signal and Kill into no-ops, so
 * a reaped pid is never signalled again. Events and SimulatorReads read through Lines, which
 * leaves out an unterminated last line, so they can read a log while its writer still runs.
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <json/reader.h>

#include "vu7_sim_protocol.h"

namespace e2e {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer.
  std::string name = (fs::temp_directory_path() / "vadid-e2e-XXXXXX").string();
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind.
  fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // One check after the write covers both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened inserts nothing, so the result is empty.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> lines;
  const std::string text = ReadFile(file);
  // A line still being written is not a line yet.
  std::istringstream in(text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
  // For example, "a\nb\nc" keeps "a\nb\n" and gives two lines; text with no newline gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Process::Process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err, const fs::path& cwd) {
  std::vector<char*> args;
  // execv takes non-const pointers but does not change them; argv's strings must live until the
  // fork.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string out_path = out.string();
  const std::string err_path = err.string();
  const std::string dir = cwd.string();
  // The files are emptied before the fork: a caller that looks at them at once must not find the last
  // run's output there.
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // O_CLOEXEC keeps these descriptors out of the executed program; the dup2 copies on 0, 1 and 2
  // do not carry the flag and survive exec.
  const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || o < 0 || e < 0) {
    for (int fd : {in, o, e}) {
      if (fd >= 0) close(fd);
    }
    throw std::runtime_error("cannot open " + out_path + " or " + err_path);
  }
  pid_ = fork();
  if (pid_ < 0) {
    for (int fd : {in, o, e}) close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    if (dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the parent's signal mask and exec keeps it, so it is cleared here;
    // otherwise a blocked SIGTERM would never reach the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Only the child keeps the files open now.
  for (int fd : {in, o, e}) close(fd);
}

Process::~Process() { Kill(); }

bool Process::Running() {
  // Once reaped, the pid may belong to another process, so it is neither waited on nor signalled
  // again.
  if (status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

void Process::Signal(int signal) const {
  if (!status_) kill(pid_, signal);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  WaitFor([this] { return !Running(); }, timeout);
  // Empty on timeout, with the child still running.
  return status_;
}

void Process::Kill() {
  if (pid_ <= 0 || status_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this blocking wait returns.
  if (waitpid(pid_, &status, 0) == pid_) status_ = status;
}

bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // ready() runs before the deadline check, so a zero timeout still tests it once.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Finished RunToEnd(const std::vector<std::string>& argv, const fs::path& dir, std::chrono::milliseconds timeout) {
  static int serial = 0;
  // The counter gives run1.out, run2.out and so on, so successive runs in one directory keep
  // separate files.
  const fs::path out = dir / ("run" + std::to_string(++serial) + ".out");
  const fs::path err = dir / ("run" + std::to_string(serial) + ".err");
  Finished run;
  {
    // The scope lets the destructor kill and reap a child that outlived the timeout before its
    // files are read.
    Process p(argv, out, err, dir);
    const std::optional<int> status = p.Wait(timeout);
    // status stays -1 after a timeout or a death by signal.
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
  }
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  return run;
}

void MakeTestCertificates(const fs::path& dir) {
  WriteFile(dir / "server.ext",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  std::vector<std::vector<std::string>> steps{
      {OPENSSL, "req", "-x509", "-keyout", "ca-key.pem", "-out", "ca.pem", "-days", "2", "-subj", "/CN=devhost test CA"},
      {OPENSSL, "req", "-keyout", "key.pem", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
      {OPENSSL, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
       "-out", "cert.pem", "-days", "2", "-extfile", "server.ext"},
      {OPENSSL, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "other-key.pem"}};
  // Position 2 follows OPENSSL and "req", so both req steps generate a fresh unencrypted P-256
  // key. The signing and genpkey steps get no such options.
  steps[0].insert(steps[0].begin() + 2, ec.begin(), ec.end());
  steps[1].insert(steps[1].begin() + 2, ec.begin(), ec.end());
  for (const auto& step : steps) {
    // The working directory is dir, so the relative file names resolve there. A failed step stops
    // the loop, because later steps need the files of earlier ones.
    const Finished run = RunToEnd(step, dir, std::chrono::seconds(30));
    ASSERT_EQ(run.status, 0) << step[1] << ": " << run.err;
  }
}

std::vector<Json::Value> Events(const fs::path& file) {
  std::vector<Json::Value> events;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const std::string& line : Lines(file)) {
    Json::Value event;
    std::string errors;
    const bool ok = reader->parse(line.data(), line.data() + line.size(), &event, &errors);
    EXPECT_TRUE(ok && event.isObject() && event["event"].isString()) << "not an event line: " << line;
    // An object lacking a string "event" fails the test through the EXPECT but is still returned;
    // unparsable lines are skipped.
    if (ok && event.isObject()) events.push_back(event);
  }
  return events;
}

std::vector<Json::Value> Events(const fs::path& file, const std::string& name) {
  std::vector<Json::Value> out;
  for (const Json::Value& e : Events(file))
    if (e["event"].asString() == name) out.push_back(e);
  return out;
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Hex digits are read in pairs and an odd trailing digit is dropped: "0a1" gives {0x0a}. stoi
  // throws on a pair that is not hex.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes LittleEndian(const std::vector<std::uint16_t>& words) {
  Bytes out;
  for (std::uint16_t w : words) {
    // 0x1234 becomes 0x34, 0x12.
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return out;
}

std::vector<HistoryRow> History(const fs::path& db) {
  std::vector<HistoryRow> rows;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db << ": " << (handle ? sqlite3_errmsg(handle) : "");
    // A failed open can still allocate a handle, so it is closed; closing null does nothing.
    sqlite3_close(handle);
    return rows;
  }
  // Waits up to 2 s for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(handle, 2000);
  sqlite3_stmt* query = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT device, data_id, data_type, time, record FROM history ORDER BY id", -1,
                         &query, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot query " << db << ": " << sqlite3_errmsg(handle);
  } else {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
      HistoryRow row;
      row.device = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
      row.data_id = sqlite3_column_int64(query, 1);
      row.data_type = sqlite3_column_int(query, 2);
      row.time = reinterpret_cast<const char*>(sqlite3_column_text(query, 3));
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(query, 4));
      // A zero-length blob comes back as null with zero bytes, which gives an empty record.
      row.record.assign(blob, blob + sqlite3_column_bytes(query, 4));
      rows.push_back(row);
    }
    // A read cut short must not pass for fewer rows.
    if (rc != SQLITE_DONE) {
      ADD_FAILURE() << "reading " << db << " stopped after " << rows.size() << " rows: " << sqlite3_errmsg(handle);
    }
  }
  sqlite3_finalize(query);
  sqlite3_close(handle);
  return rows;
}

long Scalar(const fs::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  sqlite3_stmt* s = nullptr;
  // -1 stands for a failed open, a failed prepare and a query with no row alike.
  long n = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(handle, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    n = static_cast<long>(sqlite3_column_int64(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(handle);
  return n;
}

std::vector<SimulatorRead> SimulatorReads(const fs::path& log) {
  std::vector<SimulatorRead> reads;
  for (const std::string& line : Lines(log)) {
    const std::size_t marker = line.find(vu7sim::kReadLogMarker);
    const std::size_t slave = line.find(" slave ");
    // Only reads of registers 0 to 4 carrying the marker and a slave number are kept.
    if (marker == std::string::npos || slave == std::string::npos || line.find(": read 0+5") == std::string::npos) {
      continue;
    }
    SimulatorRead read;
    const std::size_t request = line.find("request ");
    // 8 is the length of "request "; a request number after " slave " is ignored and left at 0.
    if (request != std::string::npos && request < slave) read.request = std::stol(line.substr(request + 8));
    // 7 is the length of " slave "; stoi stops at the first character that is not a digit.
    read.slave = std::stoi(line.substr(slave + 7));
    std::istringstream in(line.substr(marker + std::string(vu7sim::kReadLogMarker).size()));
    // The text after the marker is split on commas: "1,2,3" gives {1, 2, 3}.
    for (std::string part; std::getline(in, part, ',');) {
      read.values.push_back(static_cast<std::uint16_t>(std::stoul(part)));
    }
    reads.push_back(read);
  }
  return reads;
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // Binding port 0 lets the kernel choose a port, which getsockname reads back. Once the socket is
  // closed, another process may take the port before the caller uses it.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // A successful connect means something is listening; a refusal means nothing is.
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

Json::Value ParseJsonText(const std::string& text) {
  Json::Value v;
  std::string errors;
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  reader->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

}  // namespace e2e
