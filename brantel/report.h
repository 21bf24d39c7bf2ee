// The program: the presence and provisioning report over the controller's host interface, and
// the lines it prints for a provisioning state.
#pragma once

#include <cstdint>
#include <cstdio>

#include "brantel/device.h"

namespace brantel {

// The line for a provisioning state byte.
const char* ProvisioningStateLine(uint8_t state);
// The line when no state was received.
inline constexpr const char* kUnknownProvisioningStateLine = "Dravik provisioning state: unknown";

// The whole program: reads the command line, runs the report over `device`, prints the verdict
// on `out` and everything else on `err`. Returns the exit status: 1 on any error, a verdict that
// could not be written to `out` included.
int RunReport(int argc, const char* const* argv, DeviceInterface& device, FILE* out, FILE* err);

}  // namespace brantel
