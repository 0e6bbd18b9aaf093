/*
 * Opens each device plug-in library once, keyed by its configured path, and keeps the providers
 * its get_providers entry returns. Create asks those providers in turn for a device of the
 * configured type. A library is cached before its entry is looked up, so the destructor closes it
 * even when a later step throws.
 */
#include "runtime/plugin_loader.h"

#include <dlfcn.h>

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

std::string Quoted(const std::string& name) { return "device \"" + name + "\""; }

}  // namespace

PluginLoader::~PluginLoader() {
  // The providers first, then the code they came from.
  for (auto& plugin : plugins_) {
    plugin.second->providers.clear();
    if (plugin.second->handle != nullptr) dlclose(plugin.second->handle);
  }
}

PluginLoader::Plugin& PluginLoader::Load(const DeviceConfig& config) {
  auto found = plugins_.find(config.plugin);
  if (found != plugins_.end()) return *found->second;
  auto plugin = std::make_unique<Plugin>();
  plugin->path = config.plugin;
  // Clears any earlier error, so the dlerror after a failed dlopen gives this call's reason.
  dlerror();
  plugin->handle = dlopen(config.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin->handle == nullptr) {
    const char* why = dlerror();
    throw HostError(Quoted(config.name) + ": cannot load plug-in: " + (why != nullptr ? why : config.plugin));
  }
  // Stored before dlsym, so a library without get_providers, or whose call throws, stays loaded
  // with no providers. A later Load of the same path returns it without reopening it.
  Plugin& loaded = *plugins_.emplace(config.plugin, std::move(plugin)).first->second;
  const auto entry = reinterpret_cast<GetProviders>(dlsym(loaded.handle, "get_providers"));
  if (entry == nullptr) throw HostError(Quoted(config.name) + ": plug-in " + config.plugin + " has no get_providers");
  try {
    loaded.providers = entry();
  } catch (const std::exception& e) {
    throw HostError(Quoted(config.name) + ": get_providers of " + config.plugin + " failed: " + e.what());
  }
  return loaded;
}

ZadeSPDevice* PluginLoader::Create(const DeviceConfig& config) {
  Plugin& plugin = Load(config);
  for (const auto& provider : plugin.providers) {
    const auto* factory = dynamic_cast<const ZadeSPDeviceProvider*>(provider.get());
    if (factory == nullptr) continue;
    ZadeSPDevice* device = nullptr;
    try {
      device = factory->create();
    } catch (const std::exception& e) {
      throw HostError(Quoted(config.name) + ": creating the device failed: " + e.what());
    }
    if (device == nullptr) continue;
    // A device of another type is deleted and the next provider is tried; an empty device_type
    // takes the first device made.
    if (!config.device_type.empty() && device->DeviceType() != config.device_type) {
      delete device;
      continue;
    }
    // The first device of the wanted type that is not a Modbus device ends the search with an
    // error.
    if (dynamic_cast<SPModbus*>(device) == nullptr) {
      const std::string type = device->DeviceType();
      delete device;
      throw HostError(Quoted(config.name) + ": device type \"" + type + "\" is not a Modbus device");
    }
    return device;
  }
  throw HostError(Quoted(config.name) + ": plug-in " + plugin.path + " provides no serial device" +
                  (config.device_type.empty() ? "" : " of type \"" + config.device_type + "\""));
}
