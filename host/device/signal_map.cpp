/*
 * Looks for DATAID.yaml in ./ini/ and then in ./ini/unicom/. The first file that exists decides
 * the result, even when it is too large, is not a regular file or fails to parse.
 */
#include "device/signal_map.h"

#include <sys/stat.h>

#include <yaml-cpp/yaml.h>

std::map<std::string, std::string> SignalIds(std::uint32_t data_id) {
  std::map<std::string, std::string> ids;
  for (const char* dir : {"./ini/", "./ini/unicom/"}) {
    const std::string file = dir + std::to_string(data_id) + ".yaml";
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return ids;
    try {
      const YAML::Node ai = YAML::LoadFile(file)["AI"];
      if (!ai.IsMap()) return ids;
      for (auto entry = ai.begin(); entry != ai.end(); ++entry) {
        const std::string value = entry->second.as<std::string>();
        // "12,Temperature" gives "12", and a value with no comma is kept whole.
        ids[entry->first.as<std::string>()] = value.substr(0, value.find(','));
      }
    } catch (const std::exception&) {
      // Any failure drops the entries already read.
      ids.clear();
    }
    return ids;
  }
  return ids;
}
