#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "runtime/sp_port.h"

// What the framework functions of a device reach in the stand-in host: the line that drives the device.
// Every call comes from the device while that line's worker has called into it, so on the worker's own
// thread; an implementation needs no lock for them.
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
