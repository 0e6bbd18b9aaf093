#pragma once

// The control codes the host itself sends a device, as the plug-ins define them.
namespace controls {
constexpr int kWriteRegister = 206;   // input: address, value (16-bit words)
constexpr int kWriteRegisters = 210;  // input: address, values
constexpr int kReadingsText = 801;    // output: the readings as JSON text
constexpr int kWriteOutcome = 802;    // output: the last write's outcome (int): 1 confirmed, 3 not
constexpr int kReadingsObject = 803;  // output: a pointer to the device's readings object
}  // namespace controls
