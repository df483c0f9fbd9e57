/*
 * Converts between the keys of Sett.Ini and typed settings records for the main window, the
 * settings dialog, the OPC window, the OPC server's limits and the modem fields. Readers take an
 * already loaded IniFile and return plain structs. A missing key mostly becomes an empty optional,
 * so the caller leaves its control as it is. A present but unreadable integer takes the per-key
 * fallback handed to readInteger. Writers only call IniFile's write methods, and loading and
 * storing the file stay with the caller.
 */
#include "common/SettIni.h"

#include "common/TextCodec.h"

namespace tav::sett {

namespace {

// An empty result means the key is missing. The false given to readBool is reached only for a key
// that exists, so it never stands in for a missing key.
std::optional<bool> boolIfPresent(const IniFile& ini, const char* section, const char* key) {
    if (!ini.hasKey(section, key)) {
        return std::nullopt;
    }
    return ini.readBool(section, key, false);
}

// whenUnreadable is used only for a present key. For example, Time=abc read with 5 gives 5, while
// a file without Time gives an empty optional.
std::optional<int> intIfPresent(const IniFile& ini, const char* section, const char* key,
                                int whenUnreadable) {
    if (!ini.hasKey(section, key)) {
        return std::nullopt;
    }
    return ini.readInteger(section, key, whenUnreadable);
}

// Adds a '/' unless the path is empty or already ends with one. "/data/tav" becomes "/data/tav/",
// "/data/tav/" is kept, and "" stays "".
std::string withTrailingSeparator(std::string path) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path;
}

// Starts from serverDefaults and replaces only the keys present, so a file with no [Modem] section
// gives exactly those defaults.
ModemSettings readServerModem(const IniFile& ini) {
    ModemSettings modem = ModemSettings::serverDefaults();
    if (!ini.hasSection(kModem)) {
        return modem;
    }
    if (auto v = ini.value(kModem, kInit1)) {
        modem.init1 = *v;
    }
    if (auto v = ini.value(kModem, kInit2)) {
        modem.init2 = *v;
    }
    // PT holds only the dialling letter. PT=T gives "ATDT", and without PT the default "ATDP"
    // stays.
    if (auto v = ini.value(kModem, kPT)) {
        modem.dialCommand = "ATD" + *v;
    }
    if (auto v = boolIfPresent(ini, kModem, kUseI2)) {
        modem.useInit2 = *v;
    }
    // The fallbacks 60 and 3 match serverDefaults, so an unreadable CD or KolP gives the same
    // value as a missing one.
    if (auto v = intIfPresent(ini, kModem, kCD, 60)) {
        modem.carrierSeconds = *v;
    }
    if (auto v = intIfPresent(ini, kModem, kKolP, 3)) {
        modem.attempts = *v;
    }
    return modem;
}

}  // namespace

ModemSettings ModemSettings::serverDefaults() {
    // The aggregate order is init1, init2, useInit2, dialCommand, carrierSeconds, attempts.
    return ModemSettings{"ATZ", "ATZ", false, "ATDP", 60, 3};
}

std::string notAnIntegerText(const std::string& text) {
    // The text is quoted as given, so "12a" gives "'12a' is not a valid integer value".
    return "'" + text + "' is not a valid integer value";
}

MainWindowSettings readMainWindowSettings(const IniFile& ini, DesktopOrigin desktop) {
    MainWindowSettings s;
    if (ini.hasSection(kOpros)) {
        // readBool runs only when UsePass exists. A missing key or UsePass=0 both leave
        // armPassword false.
        s.armPassword = ini.hasKey(kOpros, kUsePass) && ini.readBool(kOpros, kUsePass, false);
        s.loadAtLogon = boolIfPresent(ini, kOpros, kLoadKAvto);
        s.pollAtStart = boolIfPresent(ini, kOpros, kOprosAvto);
        s.onlyActiveVar = boolIfPresent(ini, kOpros, kOnlyActiveVar);
        s.useTime = boolIfPresent(ini, kOpros, kUseTime);
        s.pollChoice = intIfPresent(ini, kOpros, kAGP, 0);
        s.serverChoice = intIfPresent(ini, kOpros, kDOA, 0);
        s.period = intIfPresent(ini, kOpros, kTime, 5);
        if (auto group = ini.value(kOpros, kLstGroup)) {
            s.group = trim(*group);
        }
        s.selectedLine = intIfPresent(ini, kOpros, kLstPrib, -1);
    }
    if (ini.hasSection(kPath)) {
        // A blank DbNPut is treated like a missing one and leaves dataDir empty. Otherwise the
        // value is trimmed and gets a trailing '/'.
        if (auto v = ini.value(kPath, kDbNPut); v && !isBlank(*v)) {
            s.dataDir = withTrailingSeparator(trim(*v));
        }
        // FudlPut is taken untrimmed, and a blank value still counts as present.
        s.dataLinkPath = ini.value(kPath, kFudlPut);
    }
    // By default the window sits 5 pixels below the desktop's top edge. Left_Main and Top_Main
    // each override their own coordinate, and a missing one keeps its default.
    s.position = {desktop.left, desktop.top + 5};
    if (ini.hasSection(kPosition)) {
        s.position.left = ini.readInteger(kPosition, kLeftMain, s.position.left);
        s.position.top = ini.readInteger(kPosition, kTopMain, s.position.top);
    }
    // The modem and LegacyQuality are read whether or not [Opros] or [Path] exist.
    s.modem = readServerModem(ini);
    s.legacyQuality = boolIfPresent(ini, kOPC, kLegacyQuality);
    return s;
}

void writeMainWindowSettings(IniFile& ini, const MainWindowState& state) {
    // Only these keys are written. UsePass, UseTime, OnlyActiveVar and Time belong to the dialog
    // and keep their stored values.
    ini.writeBool(kOpros, kLoadKAvto, state.loadAtLogon);
    ini.writeBool(kOpros, kOprosAvto, state.pollAtStart);
    ini.writeInteger(kOpros, kAGP, state.pollChoice);
    ini.writeInteger(kOpros, kDOA, state.serverChoice);
    ini.writeString(kOpros, kLstGroup, trim(state.groupText));
    ini.writeInteger(kOpros, kLstPrib, state.selectedLine);
    ini.writeInteger(kPosition, kLeftMain, state.position.left);
    ini.writeInteger(kPosition, kTopMain, state.position.top);
}

void writeLoadAtLogon(IniFile& ini, bool value) {
    ini.writeBool(kOpros, kLoadKAvto, value);
}

DialogSettings readDialogSettings(const IniFile& ini) {
    DialogSettings d;
    // Plain reads with defaults are used here, so missing keys give empty paths, false flags and a
    // period of 300, not empty optionals.
    d.dataDirPath = ini.readString(kPath, kDbNPut, "");
    d.dataLinkPath = ini.readString(kPath, kFudlPut, "");
    d.usePassword = ini.readBool(kOpros, kUsePass, false);
    d.useTime = ini.readBool(kOpros, kUseTime, false);
    d.onlyActiveVar = ini.readBool(kOpros, kOnlyActiveVar, false);
    d.periodText = std::to_string(ini.readInteger(kOpros, kTime, 300));
    d.legacyQuality = ini.readBool(kOPC, kLegacyQuality, false);
    return d;
}

DialogSaveResult writeDialogSettings(IniFile& ini, const DialogSettings& fields) {
    // The keys are written in this order before Time is checked. A bad period therefore leaves
    // every key above already written.
    ini.writeString(kPath, kDbNPut, trim(fields.dataDirPath));
    ini.writeString(kPath, kFudlPut, trim(fields.dataLinkPath));
    ini.writeBool(kOpros, kUseTime, fields.useTime);
    ini.writeBool(kOpros, kOnlyActiveVar, fields.onlyActiveVar);
    ini.writeBool(kOpros, kUsePass, fields.usePassword);
    // Written only once it was ever turned on, so files of the original stay as they were.
    if (fields.legacyQuality || ini.hasKey(kOPC, kLegacyQuality)) {
        ini.writeBool(kOPC, kLegacyQuality, fields.legacyQuality);
    }
    DialogSaveResult result;
    const std::string text = trim(fields.periodText);
    // The empty-text test refuses a blank field whatever parseInteger makes of it. For "abc", Time
    // keeps its stored value, result.period is 300, and the error reads "'abc' is not a valid
    // integer value".
    if (auto period = IniFile::parseInteger(text); period && !text.empty()) {
        ini.writeInteger(kOpros, kTime, *period);
        result.period = *period;
    } else {
        result.period = 300;
        result.error = notAnIntegerText(text);
    }
    return result;
}

OpcWindowSettings readOpcWindowSettings(const IniFile& ini, DesktopOrigin desktop,
                                        int mainWindowHeight) {
    OpcWindowSettings s;
    s.loadLastActive = boolIfPresent(ini, kActiveVar, kAV);
    // By default the OPC window sits under the main window. With the desktop top at 0 and a main
    // window height of 200, its top is 205.
    s.position = {desktop.left, desktop.top + mainWindowHeight + 5};
    if (ini.hasSection(kPosition)) {
        // positionStored is true when either coordinate key exists. A missing one still takes its
        // default.
        s.positionStored = ini.hasKey(kPosition, kLeftOPC) || ini.hasKey(kPosition, kTopOPC);
        s.position.left = ini.readInteger(kPosition, kLeftOPC, s.position.left);
        s.position.top = ini.readInteger(kPosition, kTopOPC, s.position.top);
    }
    return s;
}

void writeOpcWindowPosition(IniFile& ini, WindowPosition position) {
    ini.writeInteger(kPosition, kLeftOPC, position.left);
    ini.writeInteger(kPosition, kTopOPC, position.top);
}

void writeLoadLastActive(IniFile& ini, bool value) {
    ini.writeBool(kActiveVar, kAV, value);
}

OpcServerLimits readOpcServerLimits(const IniFile& ini) {
    // Gives a count only for a present, parseable, non-negative value. "-1" and "x" give an empty
    // bound, and "0" gives 0, meaning no bound.
    auto count = [&](const char* key) -> std::optional<std::size_t> {
        const auto text = ini.value(kOPC, key);
        const auto number = text ? IniFile::parseInteger(*text) : std::nullopt;
        if (!number || *number < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(*number);
    };
    return {count(kMaxItemsPerCall), count(kMaxItemsPerGroup)};
}

ModemFields readModemFields(const IniFile& ini) {
    ModemFields f;
    // Starts from the field defaults of the ModemFields struct, which differ from serverDefaults
    // in carrierSeconds (90).
    if (auto v = ini.value(kModem, kInit1)) {
        f.init1 = *v;
    }
    if (auto v = ini.value(kModem, kInit2)) {
        f.init2 = *v;
    }
    if (auto v = ini.value(kModem, kPT)) {
        // Only "T" or "t" after trimming means tone dialling. Any other value, "P" included, means
        // pulse.
        f.toneDialling = trim(*v) == "T" || trim(*v) == "t";
    }
    if (auto v = boolIfPresent(ini, kModem, kUseI2)) {
        f.useInit2 = *v;
    }
    // The fallback is the current default, so an unreadable CD keeps 90 and an unreadable KolP
    // keeps 3.
    if (auto v = intIfPresent(ini, kModem, kCD, f.carrierSeconds)) {
        f.carrierSeconds = *v;
    }
    if (auto v = intIfPresent(ini, kModem, kKolP, f.attempts)) {
        f.attempts = *v;
    }
    return f;
}

void writeModemFields(IniFile& ini, const ModemFields& fields) {
    ini.writeString(kModem, kInit1, trim(fields.init1));
    ini.writeString(kModem, kInit2, trim(fields.init2));
    // PT is always written as "T" or "P", which readModemFields and readServerModem both read back
    // as the same dialling mode.
    ini.writeString(kModem, kPT, fields.toneDialling ? "T" : "P");
    ini.writeBool(kModem, kUseI2, fields.useInit2);
    ini.writeInteger(kModem, kCD, fields.carrierSeconds);
    ini.writeInteger(kModem, kKolP, fields.attempts);
}

}  // namespace tav::sett
