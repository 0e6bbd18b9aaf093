#pragma once

#include <stdexcept>

// A configuration, a plug-in, a port or a file that the host cannot work with; the text is the whole message.
struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
