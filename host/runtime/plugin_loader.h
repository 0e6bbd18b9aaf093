#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "runtime/host_config.h"

// The device plug-ins: each library opened once, its providers kept, devices made on demand. Devices
// must be destroyed before the loader, which closes the libraries their code lives in.
class PluginLoader {
 public:
  PluginLoader() = default;
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // A new device of the configured plug-in and type, owned by the caller. Throws HostError.
  ZadeSPDevice* Create(const DeviceConfig& config);

 private:
  struct Plugin {
    std::string path;
    void* handle = nullptr;
    std::vector<std::shared_ptr<Provider>> providers;
  };
  Plugin& Load(const DeviceConfig& config);

  std::map<std::string, std::unique_ptr<Plugin>> plugins_;
};
