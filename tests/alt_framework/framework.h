#pragma once

// Another host's framework headers, as the plug-in may meet them: every name the plug-in uses is here, in the
// same virtual-table order, but every choice left to a host is made differently from framework/: tab_type is
// an unscoped enumeration, the register buffer a vector, Get_Value and InitSetting return other types, the
// provider hands out the root device type, host operations return results of their own, other members sit
// between the named ones, and there are no seams of our stand-in host. The plug-in must compile against it.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/value.h>

#pragma pack(push, 1)
struct ttime {
  unsigned short year;
  unsigned char month, day, hour, minute, second;
};
#pragma pack(pop)

ttime get_ttime(boost::posix_time::ptime t);

class ZadeController;

struct rule_value {
  int rule_id;
  double limit;
};

class VDeviceInterface {
 public:
  virtual double Get_Value(unsigned int data_id, const std::string& name) const = 0;
  virtual bool LoadFromCache(const std::string& record) = 0;
  virtual bool LoadFromCache(const unsigned char* record, int length) = 0;
  virtual unsigned int DataId() const = 0;
  virtual const std::string& DeviceType() const = 0;
  virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) = 0;
  virtual void RoundDone() = 0;
  virtual bool UseControllerDb() = 0;
  virtual ~VDeviceInterface();
};

class ZadeVDevice : public VDeviceInterface {
 public:
  struct BAOSetting {
    bool abs_enabled;
    float abs_band;
    bool pct_enabled;
    float pct_band;
    bool period_enabled;
    float period_minutes;
    unsigned int last_report_time;
    float last_value;
  };

  ZadeVDevice();
  ~ZadeVDevice() override;

  double Get_Value(unsigned int, const std::string&) const override { throw std::out_of_range("数据未就绪"); }
  bool LoadFromCache(const std::string& record) override;
  bool LoadFromCache(const unsigned char* record, int length) override;
  unsigned int DataId() const override { return data_id_; }
  const std::string& DeviceType() const override { return device_type_; }
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) override;
  void RoundDone() override;
  bool UseControllerDb() override { return use_controller_db_; }

  virtual void Reset();
  virtual int InitV(ZadeController* controller, unsigned int data_id);
  virtual int Init();
  virtual int InitSetting(const Json::Value& config);
  virtual bool IsSupportDevice(const std::string& device_type) const;
  virtual std::shared_ptr<ZadeVDevice> GetChildVDevice(unsigned int) { return nullptr; }
  virtual std::vector<std::shared_ptr<ZadeVDevice>> GetAllChildVDevices() { return {}; }
  virtual bool SendSP(int data_type, const unsigned char* data, unsigned int length, bool delayed);
  virtual bool SendDelayData(int data_type, const unsigned char* data, unsigned int length);
  virtual bool SendDoData(int channel, int value);
  virtual int ReadDi(int channel);
  virtual double ReadAi(int channel);
  virtual double Get_SP_Value(const std::string& name);

  int CheckThreshold(const std::string& id, const std::string& name, const float& value, int kind);
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  int CheckAOReport(const std::string& signal_id, float value);
  bool SaveDeviceHistory(const unsigned char* data, unsigned int length);

 protected:
  unsigned int data_id_ = 0;
  int host_slot_ = 0;
  std::string device_type_;
  std::string alias_;
  bool use_controller_db_ = false;
  bool data_status_ = false;
  bool threshold_flag_ = false;
  std::map<std::string, BAOSetting> bao_settings_;
  short round_status_ = 0;
  boost::posix_time::ptime update_time_;
  std::vector<rule_value> rule_values_;
  double host_scale_ = 1.0;
  std::map<std::string, int> threshold_levels_;
  std::map<std::string, float> threshold_values_;
};

class ZadeSPDevice : public ZadeVDevice {
 public:
  ZadeSPDevice();
  ~ZadeSPDevice() override;

  void Reset() override;
  virtual int RefreshStatus();
  virtual int process();
  virtual bool IsProcessing() const;
  virtual bool IsStalled() const;
  virtual int SendData(const unsigned char* data, unsigned int length);
  virtual int SendParityData(const unsigned char* data, unsigned int length);
  virtual int OpenPort();
  virtual void ClosePort();

 protected:
  std::string port_name_;
  int baud_rate_ = 0;
};

class SPModbus : public ZadeSPDevice {
 public:
  enum tab_type { TAB_NONE = 0, TAB_ANY = 0x3FF };

  SPModbus();
  ~SPModbus() override;

  int InitSetting(const Json::Value& config) override;
  int process() override;

  virtual int process_payload(tab_type tab, unsigned int length) = 0;
  virtual int on_error() {
    std::puts("SPModbus get error");
    return 0;
  }

  bool modbus_read_registers(int address, int count);
  bool modbus_write_register(int address, int value);
  bool modbus_write_registers(int address, int count, const unsigned short* values);

 protected:
  tab_type tab_ = TAB_NONE;
  unsigned char modbus_byte_ = 0;
  std::uint32_t request_count_ = 0;
  std::vector<unsigned short> reg_buf_ = std::vector<unsigned short>(256);
};

class Provider {
 public:
  Provider() {}
  virtual ~Provider() {}
};

class ZadeSPDeviceProvider : public Provider {
 public:
  ZadeSPDeviceProvider() {}
  ~ZadeSPDeviceProvider() override {}
  virtual ZadeVDevice* create() const = 0;
};
