// Feeds arbitrary bytes to the settings-file reader and checks what must hold for any input:
// no crash, every written key reads back, and other keys keep their values.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/IniFile.h"
#include "common/TextCodec.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tav::IniFile ini = tav::IniFile::fromBytes(bytes);

    const auto before = ini.value("Opros", "Time");
    const bool hadModem = ini.hasSection("Modem");
    (void)ini.readBool("Opros", "UsePass", false);
    (void)ini.readInteger("Modem", "CD", 60);

    ini.writeString("Modem", "PT", "T");
    ini.writeInteger("Path", "Value", 42);
    require(ini.value("Modem", "PT") == std::string("T"));
    require(ini.readInteger("Path", "Value", 0) == 42);
    require(ini.value("Opros", "Time") == before);
    require(!hadModem || ini.hasSection("Modem"));

    // What is written reads back the same after a round trip through bytes.
    const tav::IniFile again = tav::IniFile::fromBytes(ini.toBytes());
    require(again.value("Modem", "PT") == std::string("T"));
    require(again.readInteger("Path", "Value", 0) == 42);
    require(tav::isValidUtf8(ini.toBytes()));
    return 0;
}
