#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "runtime/sp_port.h"

// A device's modbus_* call as it was made, before the framework checks it. The words of a multiple write
// stay the device's: a host that queues the request reads them when it performs the exchange.
struct DeviceRequest {
  ModbusRequest::Kind kind = ModbusRequest::Kind::kReadRegisters;
  int address = 0;
  int count = 0;  // registers read or written
  int value = 0;  // the one register's value (kWriteRegister)
  const unsigned short* values = nullptr;  // the words of kWriteRegisters

  // Within one Modbus request: an address and a quantity the protocol allows, a value of 16 bits.
  bool Valid() const {
    const int limit = kind == ModbusRequest::Kind::kReadRegisters    ? SPModbus::kMaxReadRegisters
                      : kind == ModbusRequest::Kind::kWriteRegisters ? SPModbus::kMaxWriteRegisters
                                                                     : 1;
    if (address < 0 || count < 1 || count > limit || address > 0x10000 - count) return false;
    if (kind == ModbusRequest::Kind::kWriteRegister) return value >= 0 && value <= 0xFFFF;
    return kind != ModbusRequest::Kind::kWriteRegisters || values != nullptr;
  }
  // The request a line sends: the words copied. Only for a valid call.
  ModbusRequest ToRequest() const {
    ModbusRequest r;
    r.kind = kind;
    r.address = address;
    r.count = count;
    if (kind == ModbusRequest::Kind::kWriteRegister) r.values = {static_cast<std::uint16_t>(value)};
    if (kind == ModbusRequest::Kind::kWriteRegisters) r.values.assign(values, values + count);
    return r;
  }
};

// What the framework functions of a device reach: in the stand-in host the line that drives the device; in
// the recording test host and the bench's null host one controller for the whole process. Every call comes
// from the device while that line's worker has called into it, so on the worker's own thread; an
// implementation needs no lock for them.
class ZadeController {
 public:
  virtual ~ZadeController() = default;

  // The device's request, kept until the next Exchange; false when it cannot be sent at all.
  virtual bool Park(const ZadeVDevice* device, const ModbusRequest& request) = 0;
  // Performs the parked request. Nothing parked: ok is false and error empty.
  virtual ModbusReply Exchange(const ZadeVDevice* device) = 0;
  virtual bool HasParked(const ZadeVDevice* device) const = 0;

  virtual void OnRecord(ZadeVDevice* device, int data_type, const unsigned char* data, unsigned int length,
                        bool delayed) = 0;
  // True while the id is in alarm: the round's threshold flag is set.
  virtual bool OnThresholdCheck(ZadeVDevice* device, const std::string& id, const std::string& name, float value,
                                int kind) = 0;
  virtual void OnBatchCheck(ZadeVDevice* device, std::size_t rules) = 0;
  virtual void OnAOReport(ZadeVDevice* device, const std::string& signal_id, float value) = 0;
  virtual int OnHistory(ZadeVDevice* device, const unsigned char* data, unsigned int length) = 0;
  virtual void OnControl(ZadeVDevice* device, int code, const void* in, int in_len, int result) = 0;

  // ---- Every framework call reaches a controller through the functions below (host/runtime/zade_host.cpp
  // holds the framework's functions, once for every host). The defaults are the stand-in host's handling,
  // in terms of the functions above; a host that is not a line overrides them.

  // A device attached to no controller reaches the process's, when a host installed one (the test doubles
  // do, before main), else the framework's answers for a device that has no host. get_ttime, which has no
  // device, reaches it too.
  static void SetProcessController(ZadeController* controller);
  static ZadeController* ProcessController();

  // A call with nothing for the host to do: the framework's answer stands. fn is the function's name, e.g.
  // "ZadeSPDevice::Reset"; args its integer arguments.
  virtual void Watch(const ZadeVDevice* /*device*/, const char* /*fn*/, std::initializer_list<long long> /*args*/) {}
  // get_ttime's stamp of a local time, written into stamp (a packed record returned by value costs a
  // byte-wise shuffle on every round).
  virtual void Stamp(const boost::posix_time::ptime& t, ttime& stamp);
  // The answer of InitSetting (fn names the class); settled is the framework's, from the host's own keys.
  virtual bool Settings(ZadeVDevice* /*device*/, const char* /*fn*/, bool settled) { return settled; }
  // Control codes a device passes on to the host: shown, acted on by none.
  virtual int Control(ZadeVDevice* device, int code, const void* in, int in_len, void* /*out*/, int /*out_cap*/,
                      int& /*out_len*/) {
    OnControl(device, code, in, in_len, 0);
    return 0;
  }

  // Records: SendSP, SendDelayData (SendSP of the device, delayed), SaveDeviceHistory (OnHistory).
  virtual int Record(ZadeVDevice* device, int data_type, const unsigned char* data, unsigned int length,
                     bool delayed) {
    OnRecord(device, data_type, data, length, delayed);
    return 0;
  }
  virtual int DelayedRecord(ZadeVDevice* device, int data_type, const unsigned char* data, unsigned int length) {
    return device->SendSP(data_type, data, length, true);
  }

  // Checks: CheckThreshold (OnThresholdCheck), CheckAOReport (OnAOReport) and the batch check, whose answer
  // is whether any rule was raised.
  virtual bool BatchCheck(ZadeVDevice* device, const std::vector<rule_value>& rules) {
    OnBatchCheck(device, rules.size());
    return !rules.empty();
  }

  // Channels: this host has no digital or analog channels of its own.
  virtual int DigitalOut(ZadeVDevice* /*device*/, int /*channel*/, int /*value*/) { return -1; }
  virtual int DigitalIn(ZadeVDevice* /*device*/, int /*channel*/) { return -1; }
  virtual float AnalogIn(ZadeVDevice* /*device*/, int /*channel*/) { return std::numeric_limits<float>::quiet_NaN(); }
  virtual float SPValue(ZadeVDevice* /*device*/, const std::string& /*name*/) {
    return std::numeric_limits<float>::quiet_NaN();
  }

  // Requests: a modbus_* call (0 taken, -1 refused); its exchange when the device's process() runs
  // (nothing when no request waits).
  virtual int Request(SPModbus* device, const DeviceRequest& request) {
    return request.Valid() && Park(device, request.ToRequest()) ? 0 : -1;
  }
  virtual std::optional<ModbusReply> Perform(SPModbus* device) {
    if (!HasParked(device)) return std::nullopt;
    return Exchange(device);
  }

  // The device's port: RefreshStatus (1 while the line is up or may be reopened now), OpenPort, ClosePort,
  // SendData and SendParityData (framed), IsStalled.
  virtual int RefreshPort(ZadeSPDevice* device) {
    return device->port_ != nullptr && !device->port_->IsWaitingToReopen() ? 1 : 0;
  }
  virtual bool OpenPort(ZadeSPDevice* device) {
    std::string error;
    return device->port_ != nullptr && device->port_->Open(&error);
  }
  virtual void ClosePort(ZadeSPDevice* device) {
    if (device->port_ != nullptr) device->port_->Close();
  }
  virtual int SendBytes(ZadeSPDevice* device, const unsigned char* data, unsigned int length, bool framed) {
    return device->port_ != nullptr ? device->port_->Send(data, length, framed) : -1;
  }
  virtual bool PortStalled(const ZadeSPDevice* device) {
    return device->port_ != nullptr && device->port_->IsWaitingToReopen();
  }

 protected:
  // The host's members of a device, reached through the framework's friendship with this class.
  static void Attach(ZadeSPDevice& device, ZadeController* controller, SPPort* port, std::uint32_t data_id,
                     const std::map<std::string, ZadeVDevice::BAOSetting>& ao) {
    device.port_ = port;
    device.InitV(controller, data_id);
    device.data_id_ = data_id;
    device.bao_settings_ = ao;
  }
  static void SetThresholds(ZadeVDevice& device, const std::map<std::string, int>& levels,
                            const std::map<std::string, float>& values) {
    device.threshold_levels_ = levels;
    device.threshold_values_ = values;
  }
  static bool ThresholdFlag(const ZadeVDevice& device) { return device.threshold_flag_; }
  static const boost::posix_time::ptime& UpdateTime(const ZadeVDevice& device) { return device.update_time_; }
  static int BaudRate(const ZadeSPDevice& device) { return device.baud_rate_; }
};
