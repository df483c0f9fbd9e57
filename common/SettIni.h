#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/IniFile.h"

namespace tav {

// The keys of the settings file Sett.Ini shared by the server and the configuration tool, and
// the typed reading and writing rules of every operation that touches them. Pure functions over
// an IniFile: the caller loads and stores the file (IniFileStore) and applies the results to
// its windows.
namespace sett {

inline constexpr const char* kFileName = "Sett.Ini";

inline constexpr const char* kOpros = "Opros";
inline constexpr const char* kUsePass = "UsePass";
inline constexpr const char* kLoadKAvto = "LoadKAvto";
inline constexpr const char* kOprosAvto = "OprosAvto";
inline constexpr const char* kOnlyActiveVar = "OnlyActiveVar";
inline constexpr const char* kUseTime = "UseTime";
inline constexpr const char* kTime = "Time";
inline constexpr const char* kAGP = "A_G_P";
inline constexpr const char* kDOA = "D_O_A";
inline constexpr const char* kLstGroup = "lstGroup";
inline constexpr const char* kLstPrib = "lstPrib";

inline constexpr const char* kActiveVar = "ActiveVar";
inline constexpr const char* kAV = "AV";

inline constexpr const char* kPath = "Path";
inline constexpr const char* kDbNPut = "DbNPut";
inline constexpr const char* kFudlPut = "FudlPut";

inline constexpr const char* kPosition = "Position";
inline constexpr const char* kLeftMain = "Left_Main";
inline constexpr const char* kTopMain = "Top_Main";
inline constexpr const char* kLeftOPC = "Left_OPC";
inline constexpr const char* kTopOPC = "Top_OPC";

inline constexpr const char* kOPC = "OPC";
inline constexpr const char* kLegacyQuality = "LegacyQuality";
inline constexpr const char* kMaxItemsPerCall = "MaxItemsPerCall";
inline constexpr const char* kMaxItemsPerGroup = "MaxItemsPerGroup";

inline constexpr const char* kModem = "Modem";
inline constexpr const char* kInit1 = "Init1";
inline constexpr const char* kInit2 = "Init2";
inline constexpr const char* kPT = "PT";
inline constexpr const char* kUseI2 = "UseI2";
inline constexpr const char* kCD = "CD";
inline constexpr const char* kKolP = "KolP";

// The server's modem values. Default-constructed they are empty (no settings file at all);
// serverDefaults() gives what applies when the file exists.
struct ModemSettings {
    std::string init1;
    std::string init2;
    bool useInit2 = false;
    std::string dialCommand;  // "ATD" + PT
    int carrierSeconds = 0;
    int attempts = 0;

    static ModemSettings serverDefaults();
    friend bool operator==(const ModemSettings&, const ModemSettings&) = default;
};

// The top-left corner of the desktop's work area, for the window-position defaults.
struct DesktopOrigin {
    int left = 0;
    int top = 0;
};

struct WindowPosition {
    int left = 0;
    int top = 0;
    friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

// What the main window's LoadIni takes from the file. An empty optional means "key missing:
// leave the control or value as it is".
struct MainWindowSettings {
    bool armPassword = false;  // only a true UsePass arms; false never disarms
    std::optional<bool> loadAtLogon;
    std::optional<bool> pollAtStart;
    std::optional<bool> onlyActiveVar;
    std::optional<bool> useTime;
    std::optional<int> pollChoice;            // A_G_P: 0 for an unreadable value
    std::optional<int> serverChoice;          // D_O_A: 0 for an unreadable value
    std::optional<int> period;                // Time: 5 for an unreadable value
    std::optional<std::string> group;         // lstGroup, trimmed
    std::optional<int> selectedLine;          // lstPrib: -1 for an unreadable value
    std::optional<std::string> dataDir;       // DbNPut when not blank, ending with '/'
    std::optional<std::string> dataLinkPath;  // FudlPut as stored
    WindowPosition position;
    ModemSettings modem;
    std::optional<bool> legacyQuality;  // [OPC] LegacyQuality
};

MainWindowSettings readMainWindowSettings(const IniFile& ini, DesktopOrigin desktop);

// The main window's state that SaveIni stores.
struct MainWindowState {
    bool loadAtLogon = false;
    bool pollAtStart = false;
    int pollChoice = 1;
    int serverChoice = 1;
    std::string groupText;  // stored trimmed
    int selectedLine = -1;
    WindowPosition position;
};

void writeMainWindowSettings(IniFile& ini, const MainWindowState& state);
void writeLoadAtLogon(IniFile& ini, bool value);

// The settings dialog's fields.
struct DialogSettings {
    std::string dataDirPath;   // DbNPut
    std::string dataLinkPath;  // FudlPut
    bool usePassword = false;
    bool useTime = false;
    bool onlyActiveVar = false;
    std::string periodText = "300";  // Time as text; 300 for a missing or unreadable value
    bool legacyQuality = false;      // [OPC] LegacyQuality
};

DialogSettings readDialogSettings(const IniFile& ini);

// Writes the dialog's keys in their order. Returns the period to use from now on and, when the
// period text is not an integer, the conversion error's text; `Time` is then not written, the
// period becomes 300, and the keys written before it stay written.
struct DialogSaveResult {
    int period = 300;
    std::optional<std::string> error;
};
DialogSaveResult writeDialogSettings(IniFile& ini, const DialogSettings& fields);

// The OPC window's keys.
struct OpcWindowSettings {
    std::optional<bool> loadLastActive;  // AV
    WindowPosition position;
    bool positionStored = false;  // from Left_OPC/Top_OPC, not the default rule
};
OpcWindowSettings readOpcWindowSettings(const IniFile& ini, DesktopOrigin desktop,
                                        int mainWindowHeight);
void writeOpcWindowPosition(IniFile& ini, WindowPosition position);
void writeLoadLastActive(IniFile& ini, bool value);

// The OPC server's bounds for its clients: items in one call, items in one group ([OPC]
// MaxItemsPerCall, MaxItemsPerGroup). Empty when the key is missing or its value is not a
// whole number of zero or more: the server's own bound applies then. 0: no bound.
struct OpcServerLimits {
    std::optional<std::size_t> itemsPerCall;
    std::optional<std::size_t> itemsPerGroup;
    friend bool operator==(const OpcServerLimits&, const OpcServerLimits&) = default;
};
OpcServerLimits readOpcServerLimits(const IniFile& ini);

// The modem fields of the configuration tool.
struct ModemFields {
    std::string init1 = "ATZ";
    std::string init2 = "ATZ";
    bool toneDialling = false;  // PT "T"; pulse "P" otherwise
    bool useInit2 = false;
    int carrierSeconds = 90;
    int attempts = 3;
    friend bool operator==(const ModemFields&, const ModemFields&) = default;
};
ModemFields readModemFields(const IniFile& ini);
void writeModemFields(IniFile& ini, const ModemFields& fields);

// The text of a failed integer conversion, as shown to the user.
std::string notAnIntegerText(const std::string& text);

}  // namespace sett
}  // namespace tav
