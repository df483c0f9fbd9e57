#pragma once

#include <string>
#include <vector>

namespace tav {

// The machine's serial ports for the port list of the configuration tool: every entry of
// `sysClassTty` that has a "device" link (a real serial device, not a virtual console), plus
// every ttyUSB* and ttyACM* entry of `devFolder`. Names are device names under /dev ("ttyS0",
// "ttyUSB0"), without duplicates, in natural order (ttyS2 before ttyS10). Missing folders give
// an empty list.
std::vector<std::string> listSerialPorts(const std::string& sysClassTty = "/sys/class/tty",
                                         const std::string& devFolder = "/dev");

}  // namespace tav
