#pragma once

#include <cstdint>
#include <map>
#include <string>

// The readings' signal ids as a device built on UniDataDevice maps them: "AI" of ./ini/DATAID.yaml (or
// ./ini/unicom/), reading name to "SIGNAL_ID,SIGNAL NAME", relative to the working folder. Reading name to
// signal id; empty when there is no such regular file (of at most 1 MiB) or it does not parse.
std::map<std::string, std::string> SignalIds(std::uint32_t data_id);
