#pragma once

#include <string>
#include <vector>

#include "opc/RegistryStore.h"

namespace tav {

// Registration of the OPC server: the class entries refreshed at every start (UpdateRegistry),
// the AppID and OPC component-category entries (RegisterOPCServer, UnRegisterOPCServer), the
// start switches, and the D-Bus activation file through which a client's first call starts the
// server.
//
// Keys are those of HKEY_CLASSES_ROOT, in a RegistryStore. Component categories are kept the way
// the system's category manager keeps them: "Component Categories\{CATID}" with the description
// under the locale's value name ("409"), and "CLSID\{ClassID}\Implemented Categories\{CATID}".

// How the program was started, from its switches ("/" or "-", any case).
enum class sStartMode {
    User,         // none of the switches
    Automation,   // AUTOMATION or EMBEDDING: started for a client (by D-Bus activation)
    RegServer,    // REGSERVER: register and end
    UnregServer,  // UNREGSERVER: unregister and end
};

// The first registration switch among the arguments (argv[0] excluded); User when none.
// Other arguments are ignored.
sStartMode ParseStartMode(const std::vector<std::string>& args);
sStartMode ParseStartMode(int argc, const char* const* argv);

// Where the D-Bus activation files go: $TAV847_DBUS_SERVICES when set, else
// $XDG_DATA_HOME/dbus-1/services (default ~/.local/share/dbus-1/services), one of the session
// bus's standard service folders.
std::string DefaultActivationFolder();
// The running executable's full path.
std::string CurrentExecutablePath();
// The path as the registry writes it: quoted when it contains a space (the counterpart of the
// short form, which this system has not), so that it splits right as a command line.
std::string RegistryPathForm(const std::string& path);

// What one registration works on.
struct sRegistration {
    RegistryStore* Store = nullptr;
    std::string ProgID;
    std::string Description;
    std::string ExecutablePath;    // the server program
    std::string ActivationFolder;  // empty: no activation file
};

// The class factory's registry step: register writes the class, LocalServer32, ProgID, Version
// and TypeLib entries and the activation file (Exec=<program> -Embedding); unregister removes
// them. Never fails its caller: an error of block 1 shows the box "Reg1 : " + message, one of
// block 2 "Reg2 : " + message, and the other block still runs.
void UpdateRegistry(const sRegistration& reg, bool doRegister);

// The type library's entries (TypeLib\{LIBID}\1.0 with its help text and the executable's path).
void RegisterTypeLib(const sRegistration& reg);
void UnRegisterTypeLib(const sRegistration& reg);

// AppID entries and the OPC DA 2.0 category; true when all of it succeeded. A store error is
// logged "RegisterOPCServer" and gives false.
bool RegisterOPCServer(const sRegistration& reg);
// Removes the class's category implementation (the category stays) and the AppID and CLSID
// trees; true when the keys were deleted, else the error is logged "UnRegisterOPCServer".
bool UnRegisterOPCServer(const sRegistration& reg);

// The registration that installing the program from a package stands for, done at a start by
// the user or by a client (not by the switches' runs): when the store has no record of it, the
// AppID and category entries are written as RegisterOPCServer does (the class entries are
// UpdateRegistry's, written before), and the record "Installer\TAV847" (default value: the
// version that registered) is kept, so that it happens once: a later -UnregServer, or entries
// deleted by hand, are not undone by the next start. True when it registered now; a store error
// is logged as RegisterOPCServer logs it, and the next start tries again.
bool RegisterAtFirstStart(const sRegistration& reg, const std::string& version);

// The registration work of one start, in the order of a COM server's start:
// the type library and UpdateRegistry (register false only for UnregServer); then, for
// RegServer and UnregServer runs, what the facade's FinishRegistration does at their end
// (RegisterOPCServer, UnRegisterOPCServer). Returns true when the run ends here (RegServer,
// UnregServer): the program then exits without a window. `ok` (optional) tells whether a
// RegServer/UnregServer step succeeded, for the exit status.
bool HandleStartRegistration(sStartMode mode, const sRegistration& reg, bool* ok = nullptr);

// A server listed in the store as implementing the OPC DA 2.0 category.
struct sRegisteredServer {
    std::string ProgID;
    std::string Description;
    std::string ClassID;
};
// Every class implementing CATID_OPCDAServer20, in the store's key order.
std::vector<sRegisteredServer> ListOPCServers(const RegistryStore& store);

}  // namespace tav
