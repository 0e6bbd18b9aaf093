// The API over HTTPS, asked with curl as a client elsewhere would ask it.
#include <signal.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace e2e {
namespace {

class HttpsE2E : public HostE2E {
 protected:
  struct Answer {
    int exit = -1;   // curl's exit status
    int status = 0;  // the HTTP status; 0 when there was no answer
    std::string body;
    std::string err;
  };

  Answer Curl(const std::string& url, const std::vector<std::string>& args) const {
    std::vector<std::string> argv{CURL, "-sS", "--max-time", "10", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    const Finished run = RunToEnd(argv, dir_.path(), kPatience);
    Answer a;
    a.exit = run.status;
    a.err = run.err;
    const std::size_t end = run.out.rfind('\n');
    if (end != std::string::npos) {
      a.body = run.out.substr(0, end);
      a.status = std::atoi(run.out.c_str() + end + 1);
    }
    return a;
  }
};

// Off loopback with a certificate: the API answers over TLS to a client that trusts its authority, asks for
// the token as before, and does not answer plain HTTP on that port.
TEST_F(HttpsE2E, TheApiAnswersOverTlsOnlyAndStillWantsTheToken) {
  ASSERT_NO_FATAL_FAILURE(MakeTestCertificates(dir_.path()));
  auto sim = StartSim({"--values", "523,251,35,40,20"});
  WriteFile(dir_ / "token", "s3cret-token\n");
  auto devhost = StartDevhost(Config({Device("room-1", 1201, SerialBus())}),
                              {"--interval", "0.05", "--listen", "0.0.0.0:0", "--token-file", (dir_ / "token").string(),
                               "--tls-cert", (dir_ / "cert.pem").string(), "--tls-key", (dir_ / "key.pem").string()});
  const std::string base = ApiBase();
  ASSERT_EQ(base.rfind("https://0.0.0.0:", 0), 0u) << base << ReadFile(err());
  const std::string port = base.substr(base.rfind(':') + 1);
  ASSERT_TRUE(WaitFor([&] { return Count("record") >= 1; }, kPatience)) << ReadFile(err());

  const std::string ca = (dir_ / "ca.pem").string();
  const std::string token = "Authorization: Bearer s3cret-token";
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> args;
    bool answered;  // an HTTP answer came, with status and text
    int status;
    std::string text;
  } cases[] = {
      {"devices", "https://127.0.0.1:" + port + "/devices", {"--cacert", ca, "-H", token}, true, 200, "\"room-1\""},
      {"metrics", "https://127.0.0.1:" + port + "/metrics", {"--cacert", ca, "-H", token}, true, 200,
       "# TYPE vadid_device_polls_total counter"},
      {"by the name in the certificate", "https://localhost:" + port + "/devices",
       {"--resolve", "localhost:" + port + ":127.0.0.1", "--cacert", ca, "-H", token}, true, 200, "\"room-1\""},
      {"without the token", "https://127.0.0.1:" + port + "/devices", {"--cacert", ca}, true, 401, "missing bearer token"},
      {"a client that does not trust the authority", "https://127.0.0.1:" + port + "/devices", {"-H", token}, false,
       0, ""},
      {"plain HTTP to the TLS port", "http://127.0.0.1:" + port + "/devices", {"-H", token}, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Curl(c.url, c.args);
    if (c.answered) {
      EXPECT_EQ(a.exit, 0) << a.err;
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
    } else {
      EXPECT_NE(a.exit, 0) << a.body;
      EXPECT_EQ(a.status, 0) << a.body;
      EXPECT_EQ(a.body, "");
    }
  }
  // A refused handshake costs the lines nothing.
  const std::size_t records = Count("record");
  ASSERT_TRUE(WaitFor([&] { return Count("record") > records; }, kPatience)) << ReadFile(err());
  devhost->Signal(SIGTERM);
  EXPECT_EQ(Finish(*devhost), 0);
}

}  // namespace
}  // namespace e2e
