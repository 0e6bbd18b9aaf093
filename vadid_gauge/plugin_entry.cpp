/*
 * Exposes the gauge to the host: get_providers, with C linkage, returns one provider whose create
 * makes a new VADID_GAUGE on each call.
 */
#include <memory>
#include <utility>
#include <vector>

#include "framework.h"
#include "vadid_gauge.h"

class VADID_GAUGEProvider : public ZadeSPDeviceProvider {
 public:
  decltype(std::declval<const ZadeSPDeviceProvider&>().create()) create() const override { return new VADID_GAUGE(); }
};

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::make_shared<VADID_GAUGEProvider>());
  return providers;
}
