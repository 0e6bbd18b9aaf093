/*
 * Builds a mosquitto configuration from BrokerOptions in the constructor, runs the broker as a
 * child process in Start, and sends it SIGTERM in Stop. The constructor must come first, since it
 * writes mosquitto.conf and the password and ACL files that Start's command line reads. MqttClient
 * wraps a libmosquitto client whose network thread appends each received message to a
 * mutex-guarded list, which Messages copies out. Its constructor connects, subscribes from the
 * connect callback, and waits until the broker acknowledges the subscription.
 */
#include "e2e_broker.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_fixture.h"

namespace e2e {

Broker::Broker(const fs::path& dir, const BrokerOptions& options)
    : dir_(dir), port_(options.port != 0 ? options.port : FreePort()) {
  // Anonymous access is allowed only when no users are given.
  std::string conf = "allow_anonymous " + std::string(options.users.empty() ? "true" : "false") + "\n" +
                     // Started as root it would become another user, who cannot read here.
                     "user " + std::string(getpwuid(getuid())->pw_name) + "\n";
  const fs::path passwd = dir / "passwd";
  for (const auto& [user, password] : options.users) {
    std::vector<std::string> argv{MOSQUITTO_PASSWD, "-b", passwd.string(), user, password};
    // -c creates the file, so it is passed only for the first user; later users are added to that
    // file.
    if (!fs::exists(passwd)) argv.insert(argv.begin() + 1, "-c");
    // A nonzero exit from the password tool fails the test, but construction goes on.
    const Finished made = RunToEnd(argv, dir, 10s);
    EXPECT_EQ(made.status, 0) << made.err;
  }
  if (!options.users.empty()) conf += "password_file " + passwd.string() + "\n";
  if (!options.acl.empty()) {
    WriteFile(dir / "acl", options.acl);
    conf += "acl_file " + (dir / "acl").string() + "\n";
  }
  if (options.persistent) {
    conf += "persistence true\n"
            "persistence_location " + dir.string() + "/\n"
            "max_queued_messages 0\n"
            "max_inflight_messages 0\n";
  }
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  // The certificate settings belong to the listener above them.
  if (options.tls) {
    const BrokerOptions::Tls& t = *options.tls;
    // Start waits for this port as well, but only when a TLS listener is configured.
    tls_port_ = t.port;
    conf += "listener " + std::to_string(t.port) + " 127.0.0.1\n"
            "cafile " + t.ca.string() + "\n"
            "certfile " + t.cert.string() + "\n"
            "keyfile " + t.key.string() + "\n"
            "require_certificate " + (t.require_certificate ? "true" : "false") + "\n";
  }
  WriteFile(dir / "mosquitto.conf", conf);
}

bool Broker::Start() {
  // Resetting first ends any broker left from an earlier Start before the new one binds the same
  // ports.
  process_.reset();
  process_ = std::make_unique<Process>(std::vector<std::string>{MOSQUITTO, "-c", (dir_ / "mosquitto.conf").string()},
                                       dir_ / "mosquitto.out", dir_ / "mosquitto.err");
  return WaitFor([&] { return Accepts(port_) && (tls_port_ == 0 || Accepts(tls_port_)); }, kPatience);
}

void Broker::Stop() {
  process_->Signal(SIGTERM);
  process_->Wait(kPatience);
}

std::string Broker::Log() const { return ReadFile(dir_ / "mosquitto.err"); }

MqttClient::MqttClient(int port, const std::string& filter, const MqttLogin& login) : filter_(filter) {
  mosquitto_lib_init();
  // With no client id, the library generates one, and the clean-session flag must then be true,
  // which the second argument supplies.
  mosq_ = mosquitto_new(login.client_id.empty() ? nullptr : login.client_id.c_str(), login.client_id.empty(), this);
  if (!login.user.empty()) mosquitto_username_pw_set(mosq_, login.user.c_str(), login.password.c_str());
  mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
    // Subscribing here rather than once after connect renews the QoS 1 subscription after every
    // reconnect.
    if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<MqttClient*>(self)->filter_.c_str(), 1);
  });
  mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    // This runs on the library's network thread. The constructor polls the flag under the same
    // mutex.
    c->subscribed_ = true;
  });
  mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto* c = static_cast<MqttClient*>(self);
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->messages_.push_back(
        {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)), m->retain});
  });
  // Reconnects are retried every second, with no backoff growth.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  // The result is not checked. A failed connect shows up as the subscription wait below timing
  // out.
  mosquitto_connect(mosq_, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq_);
  EXPECT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> lock(mutex_); return subscribed_; }, kPatience));
}

MqttClient::~MqttClient() {
  // The loop thread is stopped before destroy, so no callback runs against a freed handle.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

std::vector<MqttMessage> MqttClient::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void MqttClient::Publish(const std::string& topic, const std::string& payload) {
  // Messages are published not retained, so a client that subscribes later never sees them.
  EXPECT_EQ(mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false),
            MOSQ_ERR_SUCCESS);
}

}  // namespace e2e
