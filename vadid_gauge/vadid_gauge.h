#pragma once

#include <string>

#include "unidata/uni_data_device.h"
#include "vadid_gauge_data.h"

// A small second device on UniDataDevice, for the host's tests: another record, another register range, a
// control code of its own, and a switch that makes one of its calls throw.
class VADID_GAUGE : public UniDataDevice<VADID_GAUGE_Data_t, SPModbus, 7301> {
 public:
  static constexpr tab_type kPollTag = static_cast<tab_type>(12);
  // Three registers from address 2 (the range vu7-sim serves as PM2.5, PM10, PM1.0).
  static constexpr int kFirstRegister = 2;
  static constexpr int kRegisterCount = 3;
  static constexpr int kReadingsTextCode = 801;
  static constexpr int kReadingsObjectCode = 803;
  // The gauge's own: the rounds completed since it was made, a 32-bit int.
  static constexpr int kRoundsCode = 901;
  // Throws std::runtime_error with the input as its text, whatever "throwOn" says: a fault on demand.
  static constexpr int kThrowCode = 902;
  // Does not return for the input's milliseconds (a decimal number, at most kHangMostMs): a device that
  // hangs in a call, for the host's watchdog.
  static constexpr int kHangCode = 903;
  static constexpr long kHangMostMs = 600000;

  // The call that throws, chosen by the setting's "throwOn"; none by default. With "throwEvery": N only
  // every Nth call of it throws (the Nth, the 2Nth, ...), so that a host sees the device work between.
  enum class ThrowOn { kNothing, kProcessPayload, kDeviceIoControl, kGenJsonData, kRefreshStatus };

  VADID_GAUGE();
  ~VADID_GAUGE() override;

  ValueResult Get_Value(unsigned int data_id, const std::string& name) const override;
  int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_cap, int& out_len) override;
  // Throws std::invalid_argument for a "throwOn" that names no call, or a "throwEvery" that is no whole
  // number from 1.
  InitSettingResult InitSetting(const Json::Value& config) override;
  int RefreshStatus() override;
  int process_payload(tab_type tab, unsigned int length) override;
  void GenJsonData() override;

  ThrowOn throw_on() const { return throw_on_; }

 private:
  void MaybeThrow(ThrowOn call, const char* name);

  ThrowOn throw_on_ = ThrowOn::kNothing;
  long throw_every_ = 1;
  long calls_ = 0;  // of the chosen call
  int rounds_ = 0;
};
