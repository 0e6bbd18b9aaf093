// The framework with every host function doing nothing: benchmarks linked with it measure the plug-in's
// own work. Answers are the neutral ones (success, no rules raised, nothing read).
#include "runtime/zade_controller.h"

namespace {

class NullHost final : public ZadeController {
 public:
  NullHost() { SetProcessController(this); }
  ~NullHost() override {
    if (ProcessController() == this) SetProcessController(nullptr);
  }
  NullHost(const NullHost&) = delete;
  NullHost& operator=(const NullHost&) = delete;

  bool Park(const ZadeVDevice*, const ModbusRequest&) override { return true; }
  ModbusReply Exchange(const ZadeVDevice*) override { return {}; }
  bool HasParked(const ZadeVDevice*) const override { return false; }
  void OnRecord(ZadeVDevice*, int, const unsigned char*, unsigned int, bool) override {}
  bool OnThresholdCheck(ZadeVDevice*, const std::string&, const std::string&, float, int) override { return false; }
  void OnBatchCheck(ZadeVDevice*, std::size_t) override {}
  void OnAOReport(ZadeVDevice*, const std::string&, float) override {}
  int OnHistory(ZadeVDevice*, const unsigned char*, unsigned int) override { return 0; }
  void OnControl(ZadeVDevice*, int, const void*, int, int) override {}

  // A fixed, realistic stamp: the readings' update-time text then has its everyday width.
  void Stamp(const boost::posix_time::ptime&, ttime& stamp) override { stamp = ttime{2024, 6, 15, 12, 30, 45}; }
  bool Settings(ZadeVDevice*, const char*, bool) override { return true; }
  int Control(ZadeVDevice*, int, const void*, int, void*, int, int&) override { return 0; }
  int Record(ZadeVDevice*, int, const unsigned char*, unsigned int, bool) override { return 0; }
  int DelayedRecord(ZadeVDevice*, int, const unsigned char*, unsigned int) override { return 0; }
  bool BatchCheck(ZadeVDevice*, const std::vector<rule_value>&) override { return false; }
  int DigitalOut(ZadeVDevice*, int, int) override { return 0; }
  int DigitalIn(ZadeVDevice*, int) override { return 0; }
  float AnalogIn(ZadeVDevice*, int) override { return 0.0f; }
  float SPValue(ZadeVDevice*, const std::string&) override { return 0.0f; }
  int Request(SPModbus*, const DeviceRequest&) override { return 0; }
  std::optional<ModbusReply> Perform(SPModbus*) override { return std::nullopt; }
  int RefreshPort(ZadeSPDevice*) override { return 0; }
  bool OpenPort(ZadeSPDevice*) override { return true; }
  void ClosePort(ZadeSPDevice*) override {}
  int SendBytes(ZadeSPDevice*, const unsigned char*, unsigned int, bool) override { return 0; }
  bool PortStalled(const ZadeSPDevice*) override { return false; }
};

// Installed before main: the benchmarks' devices are attached to no controller, so they all reach it.
NullHost null_host;

}  // namespace
