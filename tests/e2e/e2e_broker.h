#pragma once

// A mosquitto of the test's own on loopback, and a client of the test's own that collects what it receives.

#include <mosquitto.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"

namespace e2e {

struct BrokerOptions {
  // Users and their passwords, in a password file; with none, anonymous clients are let in.
  std::vector<std::pair<std::string, std::string>> users;
  std::string acl;  // the ACL file's text; no ACL when empty
  // Sessions and queues saved across restarts, and no limit on what it queues or has in flight.
  bool persistent = false;
  int port = 0;  // 0: one free now
  // A TLS listener besides the plain one.
  struct Tls {
    int port = 0;
    fs::path ca;
    fs::path cert;
    fs::path key;
    bool require_certificate = false;
  };
  std::optional<Tls> tls;
};

// Its files (mosquitto.conf, passwd, acl, mosquitto.out and .err) in dir. Killed when destroyed.
class Broker {
 public:
  explicit Broker(const fs::path& dir, const BrokerOptions& options = {});
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Whether it accepts on each of its listeners in time.
  [[nodiscard]] bool Start();
  // SIGTERM: it saves its sessions and queues.
  void Stop();
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  // What it wrote to standard error.
  std::string Log() const;

 private:
  fs::path dir_;
  int port_;
  int tls_port_ = 0;
  std::unique_ptr<Process> process_;
};

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
};

struct MqttLogin {
  std::string client_id;  // empty: one of the library's, in a clean session
  std::string user;       // empty: anonymous
  std::string password;
};

// Subscribed to filter at QoS 1 before the constructor returns (or the test has failed), reconnecting every
// second; what arrives is kept in order.
class MqttClient {
 public:
  MqttClient(int port, const std::string& filter, const MqttLogin& login = {});
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  std::vector<MqttMessage> Messages();
  // At QoS 1; fails the test when the library does not take it.
  void Publish(const std::string& topic, const std::string& payload);

 private:
  mosquitto* mosq_ = nullptr;
  std::string filter_;
  std::mutex mutex_;
  bool subscribed_ = false;
  std::vector<MqttMessage> messages_;
};

}  // namespace e2e
