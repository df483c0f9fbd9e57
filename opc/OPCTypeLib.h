#pragma once

#include "com/Unknown.h"

namespace tav {

// Identifiers of this server's own type library, its two marker interfaces and its two
// coclasses. They were generated once for TAV847 and must never change: clients and the
// registration store know the server by them.
inline constexpr GUID LIBID_TAV847 = MakeGuid("23728A7A-22D3-4FC8-AEE7-D8F274602581");
inline constexpr IID IID_IOPCDataAccess20 = MakeGuid("E5B16662-8B3C-479B-A161-F7DBCBB8CA9C");
inline constexpr IID IID_IOPCGroup = MakeGuid("3FC32F2C-1749-4237-82FB-4CECE21412C3");
inline constexpr CLSID CLSID_OPCDataAccess20 = MakeGuid("8880DDE2-9A8A-4C3B-B97D-CA1EB8FB1327");
inline constexpr CLSID CLSID_OPCGroup = MakeGuid("807B139A-121C-4646-844F-8BF16A25A6B7");

inline constexpr const char* kTypeLibName = "TAV847";
inline constexpr const char* kTypeLibHelp = "TAV847 Library";
inline constexpr unsigned kTypeLibMajorVersion = 1;
inline constexpr unsigned kTypeLibMinorVersion = 0;

// "OPC Data Access Interface v2.0": the server object's own interface, no methods of its own.
class IOPCDataAccess20 : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCDataAccess20;
    using Base = IUnknown;
};

// "OPC Group Interface": the group's own interface, no methods of its own.
class IOPCGroup : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IOPCGroup;
    using Base = IUnknown;
};

}  // namespace tav
