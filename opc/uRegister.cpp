/*
 * Writes and removes the registry entries and the D-Bus activation file that let clients find and
 * start this server, and works out the start mode from the command line. HandleStartRegistration
 * is the entry point: it handles the type library first, then the class and ProgID keys through
 * UpdateRegistry, and for explicit register or unregister switches also the AppID and category
 * keys. All keys go through the RegistryStore held by sRegistration, and each step reports its own
 * failures instead of stopping the rest.
 */
#include "opc/uRegister.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "opc/bus/OPCBusProtocol.h"
#include "opc/OPCDA.h"
#include "opc/OPCTypeLib.h"
#include "opc/uLogging.h"
#include "opc/uMessageDlg.h"

namespace fs = std::filesystem;

namespace tav {

namespace {

constexpr const char* kCategoryDescription = "OPC Daten Server V2.0";
constexpr const char* kCategoryLocale = "409";

// The key names below are registry-style paths built from the fixed class, category and type
// library GUIDs.
std::string classID() {
    return GuidToString(CLSID_OPCDataAccess20);
}
std::string classKey() {
    return "CLSID\\" + classID();
}
std::string categoryID() {
    return GuidToString(CATID_OPCDAServer20);
}
std::string implementedKey() {
    return classKey() + "\\Implemented Categories\\" + categoryID();
}
std::string installRecordKey() {
    return "Installer\\TAV847";
}
std::string typeLibKey() {
    return "TypeLib\\" + GuidToString(LIBID_TAV847);
}

// Upper-cases byte by byte; the unsigned char cast keeps bytes above 127 from reaching toupper as
// negative values.
std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string activationFile(const sRegistration& reg) {
    return reg.ActivationFolder + "/" + dbus::BusNameForProgID(reg.ProgID) + ".service";
}

// Writes to a temporary name and renames it over the old file, so the service file is replaced in
// one step instead of being rewritten in place. An empty folder or ProgID skips the file.
void writeActivationFile(const sRegistration& reg) {
    if (reg.ActivationFolder.empty() || reg.ProgID.empty()) {
        return;
    }
    std::error_code ec;
    // Errors from creating the folder are ignored here; a missing folder shows up as the write
    // failure below.
    fs::create_directories(reg.ActivationFolder, ec);
    const std::string path = activationFile(reg);
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "[D-BUS Service]\nName=" << dbus::BusNameForProgID(reg.ProgID)
            << "\nExec=" << RegistryPathForm(reg.ExecutablePath) << " -Embedding\n";
        out.close();
        // Checking the stream after close also catches errors from the final flush.
        if (!out) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        throw std::runtime_error("cannot write " + path + ": " + ec.message());
    }
}

void removeActivationFile(const sRegistration& reg) {
    if (reg.ActivationFolder.empty() || reg.ProgID.empty()) {
        return;
    }
    std::error_code ec;
    fs::remove(activationFile(reg), ec);
}

void showRegistryError(const char* prefix, const std::string& message) {
    MessageBoxSync(std::string(prefix) + message, TMsgDlgType::mtError, mbOK, 0);
}

}  // namespace

sStartMode ParseStartMode(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        // Only switches count: an argument must start with / or - and have at least one character
        // after it. The first recognised switch wins.
        if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) {
            continue;
        }
        const std::string name = upper(arg.substr(1));
        // Example: -embedding and /Automation both give Automation and /regserver gives RegServer,
        // because the name is compared upper-cased.
        if (name == "AUTOMATION" || name == "EMBEDDING") {
            return sStartMode::Automation;
        }
        if (name == "REGSERVER") {
            return sStartMode::RegServer;
        }
        if (name == "UNREGSERVER") {
            return sStartMode::UnregServer;
        }
    }
    return sStartMode::User;
}

sStartMode ParseStartMode(int argc, const char* const* argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // argv[0] is skipped, and a null entry becomes an empty argument that the parser ignores.
        args.emplace_back(argv[i] ? argv[i] : "");
    }
    return ParseStartMode(args);
}

std::string DefaultActivationFolder() {
    // Search order: TAV847_DBUS_SERVICES, then XDG_DATA_HOME/dbus-1/services, then the
    // .local/share path under HOME, with /tmp used when HOME is unset or empty.
    if (const char* own = std::getenv("TAV847_DBUS_SERVICES"); own && *own) {
        return own;
    }
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return std::string(xdg) + "/dbus-1/services";
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/share/dbus-1/services";
}

std::string CurrentExecutablePath() {
    std::error_code ec;
    const fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

std::string RegistryPathForm(const std::string& path) {
    // Paths without spaces are returned unchanged. Other paths are wrapped in double quotes, with
    // any quote or backslash inside escaped by a backslash.
    if (path.find(' ') == std::string::npos) {
        return path;
    }
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

void UpdateRegistry(const sRegistration& reg, bool doRegister) {
    RegistryStore& store = *reg.Store;
    const std::string clsid = classKey();
    // The two try blocks are independent: if the class keys fail, the error is shown to the user
    // and the Version and TypeLib keys are still attempted.
    try {
        if (doRegister) {
            store.SetValue(clsid, "", reg.Description);
            store.SetValue(clsid + "\\LocalServer32", "", RegistryPathForm(reg.ExecutablePath));
            if (!reg.ProgID.empty()) {
                store.SetValue(reg.ProgID, "", reg.Description);
                store.SetValue(reg.ProgID + "\\Clsid", "", classID());
                store.SetValue(reg.ProgID + "\\OPC", "", "");
                store.SetValue(clsid + "\\ProgID", "", reg.ProgID);
            }
            writeActivationFile(reg);
        } else {
            // Keys are deleted from subkeys up to their parents, with the ProgID keys removed
            // before the class key.
            if (!reg.ProgID.empty()) {
                store.DeleteKey(clsid + "\\ProgID");
                store.DeleteKey(reg.ProgID + "\\Clsid");
                store.DeleteKey(reg.ProgID + "\\OPC");
                store.DeleteKey(reg.ProgID);
            }
            store.DeleteKey(clsid + "\\LocalServer32");
            store.DeleteKey(clsid);
            removeActivationFile(reg);
        }
    } catch (const std::exception& e) {
        showRegistryError("Reg1 : ", e.what());
    }
    try {
        if (doRegister) {
            char version[32];
            std::snprintf(version, sizeof version, "%d.%d", int(kTypeLibMajorVersion),
                          int(kTypeLibMinorVersion));
            store.SetValue(clsid + "\\Version", "", version);
            store.SetValue(clsid + "\\TypeLib", "", GuidToString(LIBID_TAV847));
        } else {
            store.DeleteKey(clsid + "\\TypeLib");
            store.DeleteKey(clsid + "\\Version");
        }
    } catch (const std::exception& e) {
        showRegistryError("Reg2 : ", e.what());
    }
}

void RegisterTypeLib(const sRegistration& reg) {
    // Builds the key TypeLib\{GUID}\major.minor and records the executable under its 0\linux64
    // subkey.
    const std::string version = typeLibKey() + "\\" + std::to_string(kTypeLibMajorVersion) + "." +
                                std::to_string(kTypeLibMinorVersion);
    reg.Store->SetValue(version, "", kTypeLibHelp);
    reg.Store->SetValue(version + "\\0\\linux64", "", RegistryPathForm(reg.ExecutablePath));
}

void UnRegisterTypeLib(const sRegistration& reg) {
    reg.Store->DeleteTree(typeLibKey());
}

bool RegisterOPCServer(const sRegistration& reg) {
    RegistryStore& store = *reg.Store;
    try {
        // Two stages: first the AppID keys, then the component category and the class's
        // Implemented Categories key. A failure in either stage is logged and returns false, and
        // anything the earlier stage wrote stays in place.
        store.SetValue(classKey(), "AppID", classID());
        const std::string appID = "AppID\\" + classID();
        store.SetValue(appID, "", reg.Description);
        store.SetValue(appID, "RunAs", "Interactive User");
    } catch (const std::exception& e) {
        LogException("RegisterOPCServer", e);
        return false;
    }
    try {
        std::string description = kCategoryDescription;
        description.resize(std::min<std::size_t>(description.size(), 127));
        store.SetValue("Component Categories\\" + categoryID(), kCategoryLocale, description);
        store.CreateKey(implementedKey());
        return true;
    } catch (const std::exception& e) {
        LogException("RegisterOPCServer", e);
        return false;
    }
}

bool UnRegisterOPCServer(const sRegistration& reg) {
    RegistryStore& store = *reg.Store;
    // Failures while removing categories are swallowed, so the AppID and class trees are still
    // deleted.
    try {
        store.DeleteKey(implementedKey());
        store.DeleteKey(classKey() + "\\Implemented Categories");
    } catch (const std::exception&) {
        // The category manager's result is ignored.
    }
    try {
        store.DeleteTree("AppID\\" + classID());
        store.DeleteTree(classKey());
        return true;
    } catch (const std::exception& e) {
        LogException("UnRegisterOPCServer", e);
        return false;
    }
}

bool RegisterAtFirstStart(const sRegistration& reg, const std::string& version) {
    // An existing install record means registration has already run once, so nothing is done and
    // the call returns false.
    if (reg.Store->KeyExists(installRecordKey())) {
        return false;
    }
    if (!RegisterOPCServer(reg)) {
        return false;
    }
    try {
        // The record is written only after a successful registration. A failure to write it is
        // logged but still counts as success, so the next start will register again.
        reg.Store->SetValue(installRecordKey(), "", version);
    } catch (const std::exception& e) {
        LogException("RegisterOPCServer", e);
    }
    return true;
}

bool HandleStartRegistration(sStartMode mode, const sRegistration& reg, bool* ok) {
    // Every mode except UnregServer registers, so Automation and User starts also refresh the type
    // library and class keys.
    const bool doRegister = mode != sStartMode::UnregServer;
    try {
        if (doRegister) {
            RegisterTypeLib(reg);
        } else {
            UnRegisterTypeLib(reg);
        }
    } catch (const std::exception& e) {
        // Type library errors are shown to the user only for an explicit RegServer start; in every
        // other mode they are dropped.
        if (mode == sStartMode::RegServer) {
            showRegistryError("", e.what());
        }
    }
    UpdateRegistry(reg, doRegister);
    bool result = true;
    if (mode == sStartMode::RegServer) {
        result = RegisterOPCServer(reg);
    } else if (mode == sStartMode::UnregServer) {
        result = UnRegisterOPCServer(reg);
    }
    if (ok) {
        *ok = result;
    }
    // Returns true only for RegServer and UnregServer. *ok holds the result of the AppID and
    // category step and is true for the other modes.
    return mode == sStartMode::RegServer || mode == sStartMode::UnregServer;
}

std::vector<sRegisteredServer> ListOPCServers(const RegistryStore& store) {
    std::vector<sRegisteredServer> servers;
    const std::string category = categoryID();
    // A CLSID subkey counts only when it holds the categoryID() key under Implemented Categories;
    // a missing ProgID or description becomes an empty string.
    for (const std::string& clsid : store.SubKeys("CLSID")) {
        const std::string key = "CLSID\\" + clsid;
        if (!store.KeyExists(key + "\\Implemented Categories\\" + category)) {
            continue;
        }
        sRegisteredServer server;
        server.ClassID = clsid;
        server.ProgID = store.GetValue(key + "\\ProgID").value_or("");
        server.Description = store.GetValue(key).value_or("");
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace tav
