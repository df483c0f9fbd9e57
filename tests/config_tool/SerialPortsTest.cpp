/*
 * Tests listSerialPorts against fake sys and dev folders built in a temporary folder. A sys entry
 * is listed when it has a "device" link, even a dangling one. Of the dev files, ttyUSB and ttyACM
 * names are listed and others are not. Results come once each, in natural order.
 */
#include "config_tool/SerialPorts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir.h"

namespace tav {
namespace {

namespace fs = std::filesystem;

TEST(SerialPorts, DevicesWithADeviceLinkAndUsbAdaptersInNaturalOrder) {
    test::TempDir dir;
    const fs::path sys = dir.file("sys");
    const fs::path dev = dir.file("dev");
    fs::create_directories(sys);
    fs::create_directories(dev);
    fs::create_directories(dir.file("devices/serial8250"));
    for (const char* name : {"ttyS10", "ttyS2", "ttyS0", "ttyUSB0"}) {
        fs::create_directories(sys / name);
        // Every such link points at the same device folder; only the link's presence matters.
        fs::create_directory_symlink(dir.file("devices/serial8250"), sys / name / "device");
    }
    // Virtual consoles and pseudo-terminals have no device link.
    for (const char* name : {"tty0", "tty1", "console", "ptmx"}) {
        fs::create_directories(sys / name);
    }
    // A dangling link still names a device.
    fs::create_directories(sys / "ttyAMA0");
    fs::create_symlink(dir.file("gone"), sys / "ttyAMA0" / "device");
    for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyACM0", "tty5", "null"}) {
        test::writeFile((dev / name).string(), "");
    }
    // ttyS2 comes before ttyS10, so numbers compare by value. ttyUSB0 is in both folders but
    // appears once.
    EXPECT_EQ(listSerialPorts(sys.string(), dev.string()),
              (std::vector<std::string>{"ttyACM0", "ttyAMA0", "ttyS0", "ttyS2", "ttyS10", "ttyUSB0",
                                        "ttyUSB1"}));
}

TEST(SerialPorts, MissingFoldersGiveAnEmptyList) {
    test::TempDir dir;
    // Neither folder exists, and the result is empty rather than an error.
    EXPECT_TRUE(listSerialPorts(dir.file("no-sys"), dir.file("no-dev")).empty());
}

}  // namespace
}  // namespace tav
