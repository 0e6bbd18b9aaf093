#pragma once

#include <string>

#include "unidata/uni_data_device.h"
#include "vadid_ev7_data.h"

class VADID_EV7 : public UniDataDevice<VADID_EV7_Data_t, SPModbus, 5156> {
 public:
  // Request tags; the write tags are the control codes that issue them. Written as casts so that they hold
  // whether the host's tab_type is an integer or an unscoped enumeration.
  static constexpr tab_type kPollTag = static_cast<tab_type>(11);
  static constexpr tab_type kWriteOneTag = static_cast<tab_type>(206);
  static constexpr tab_type kWriteManyTag = static_cast<tab_type>(210);
  // The sensor's five readings sit in consecutive registers from address 0.
  static constexpr int kFirstRegister = 0;
  static constexpr int kRegisterCount = 5;
  // Modbus function 16 takes at most 123 registers in one request.
  static constexpr int kMaxWriteValues = 123;
  // Signal requests come from outside the process: their JSON nests no deeper than this.
  static constexpr int kMaxRequestDepth = 64;

  VADID_EV7();
  ~VADID_EV7() override;

  ValueResult Get_Value(unsigned int data_id, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) override;
  InitSettingResult InitSetting(const Json::Value& config) override;
  int RefreshStatus() override;
  int process_payload(tab_type tab, unsigned int length) override;
  void RunCheckThreshold() override;
  void GenJsonData() override;

 protected:
  void BeginRequest(int code);
  int WriteRegister(const void* in, int in_len);
  int WriteRegisters(const void* in, int in_len);
  // A write refused for its input: an outcome read afterwards must not report an earlier write's success.
  int RefuseWrite();
  int ReadingsText(void* out, int out_cap, int& out_len);
  int ReadingsObject(void* out, int out_cap, int& out_len);
  bool IsSignalRequest(int code, const void* in, int in_len) const;

  int ctrl_result_ = -1;
  int ctrl_expect_ = -1;
  // The values of the last multiple-register write: a host's Modbus layer may queue the request and read
  // them when it performs the exchange, after DeviceIoControl has returned.
  unsigned short write_values_[kMaxWriteValues] = {};
};
