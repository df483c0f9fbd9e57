#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opc/OPCDA.h"

namespace tav {

enum sNodeKind : std::int32_t { nkBranch = 0, nkItem = 1, nkProperty = 2 };

// One node of the address space: a branch, an item or a property. Owned by the facade (sOPC);
// nodes are only appended, never moved or removed, so a node pointer stays valid as long as the
// facade lives.
//
// Two kinds of fields:
// - Description fields (Kind to PropertyValue) are written only while the facade builds the
//   address space (under its lock) and never change afterwards; anyone may read them without a
//   lock once the space is built.
// - Live fields (ReadOnce, Value, Quality, TimeStamp) are guarded by `Lock`. The facade holds
//   `Lock` while the application's read and write callbacks run, so a callback reads and writes
//   them freely; everyone else takes `Lock` (or calls Snapshot).
class sOPCNode {
public:
    std::int32_t Kind = nkBranch;
    std::int32_t ID = 0;
    std::int32_t ParentID = 0;  // 0: the root
    std::string Name;
    std::string ItemID;  // computed by sOPC::BuildItemIDs
    // Access paths offered for the item; none (null) for every node of this system.
    std::shared_ptr<const std::vector<std::string>> AccessPaths;
    VARTYPE CanonicalDataType = VT_EMPTY;
    DWORD AccessRights = 0;  // OPC_READABLE | OPC_WRITEABLE
    DWORD BlobSize = 0;
    BYTE* Blob = nullptr;
    DWORD EUType = 0;
    Variant EUInfo{std::int32_t{0}};
    DWORD PropertyID = 0;
    std::string PropertyDescription;
    VARTYPE PropertyDataType = VT_EMPTY;
    Variant PropertyValue{std::int32_t{0}};

    mutable std::mutex Lock;
    bool ReadOnce = false;
    Variant Value;
    WORD Quality = OPC_QUALITY_OUT_OF_SERVICE;
    DATE TimeStamp = 0;  // local date-time of the last change of Value

    bool IsProperty() const { return Kind == nkProperty; }

    struct State {
        Variant Value;
        WORD Quality = OPC_QUALITY_OUT_OF_SERVICE;
        DATE TimeStamp = 0;
        bool ReadOnce = false;
    };
    // The live fields, copied under Lock.
    State Snapshot() const;
    WORD CurrentQuality() const;
};

// The address space: owned nodes in insertion order.
using sNodeArray = std::vector<std::unique_ptr<sOPCNode>>;

}  // namespace tav
