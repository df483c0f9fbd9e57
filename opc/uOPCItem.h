#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "opc/uOPCNode.h"

namespace tav {

class sOPC;

// One item of a group: a client's view of one address-space node. Owned by its group's item
// list; every field is guarded by that list's Lock.
class sOPCItem {
public:
    // Quality starts as the node's quality.
    sOPCItem(sOPCNode& node, OPCHANDLE serverHandle);

    sOPCNode* Node;  // not owned; the facade keeps it
    std::string AccessPath;
    bool Active = false;
    OPCHANDLE ClientHandle = 0;
    VARTYPE RequestedDataType = VT_EMPTY;
    OPCHANDLE ServerHandle;
    DATE LastSentStamp = 0;
    WORD Quality;
    DWORD SendState = 0;  // 0 skip, 1 candidate, 2 to be sent

    // Stores the requested type; every type is accepted (values keep the node's type).
    bool SetDatatype(VARTYPE vt) {
        RequestedDataType = vt;
        return true;
    }
    bool CanRead() const { return (Node->AccessRights & OPC_READABLE) != 0; }
    bool CanWrite() const { return (Node->AccessRights & OPC_WRITEABLE) != 0; }

    // The item-level steps of reads and writes. Call with the item list's Lock held; each takes
    // the node's lock, and a device read or a write runs the application's callback.
    //
    // Reads the node for this item: source 1 (cache) takes the node as it is and sets Quality to
    // the node's quality (0x1C when the item is inactive); source 2 (device) first refreshes the
    // node through the facade's ItemRead and sets Quality to the node's quality; any other source
    // leaves Quality alone. A node never read before is read from the device whatever the source.
    // Returns the node's Value, Quality and TimeStamp as they were right after the read.
    sOPCNode::State ReadValue(sOPC& facade, DWORD source);
    // Hands a copy of the value to the facade's ItemWrite; Quality := the node's quality.
    void WriteValue(sOPC& facade, const VARIANT& value);
    // One OPCITEMSTATE entry (zero-filled before): with source 2 or an active item the entry is
    // read with ReadValue (time stamp taken after the read, as UTC file time); otherwise quality
    // 0x1C, no value and a zero time stamp. hClient is always the item's client handle.
    void FillItemState(sOPC& facade, DWORD source, OPCITEMSTATE& entry);
};

// Moves a value into a VARIANT that holds nothing (a zero-filled entry of a result array).
inline void MoveInto(Variant& value, VARIANT& entry) noexcept {
    entry = value.raw();
    VariantInit(&value.raw());
}

// A group's items and the lock that guards them. The group and its item enumerators share it,
// so an enumerator stays valid after its group has ended (the list is then empty).
//
// `Lock` is the group's one lock: it guards the items, every item's fields and the group's own
// state (see sOPCGroup). Lock order: a server object's group list, then this lock, then a node's
// lock.
class sOPCItemList {
public:
    using List = std::vector<std::unique_ptr<sOPCItem>>;

    std::mutex Lock;

    // Every method below: call with Lock held.
    const List& Items() const { return items_; }
    bool Empty() const { return items_.empty(); }
    std::size_t Size() const { return items_.size(); }
    // The first item with the server handle, or null; a hash lookup (reads of large groups look
    // up every handle).
    sOPCItem* Find(OPCHANDLE serverHandle) const;
    void Append(std::unique_ptr<sOPCItem> item);
    // Takes the first item with the server handle out of the list; null when there is none.
    std::unique_ptr<sOPCItem> Remove(OPCHANDLE serverHandle);
    // Replaces the whole list; returns the items it held.
    List Replace(List items);

private:
    List items_;
    std::unordered_map<OPCHANDLE, sOPCItem*> byHandle_;  // first item of each handle
};

// Fills one OPCITEMATTRIBUTES entry from an item and its node: texts are new task-memory wide
// copies owned by the receiver (null when memory ran out), vEUInfo a copy of the node's EUInfo.
// Call with the item list's Lock held.
void FillAttributes(const sOPCItem& item, OPCITEMATTRIBUTES& entry);

}  // namespace tav
