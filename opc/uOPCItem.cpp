/*
 * Runs the per-item steps of reads and writes against a shared address-space node, and keeps a
 * group's items in insertion order with a hash index by server handle. ReadValue decides whether
 * the facade's ItemRead refreshes the node first, copies the node's live fields and derives the
 * item's own Quality. The vector owns the items and byHandle_ only points into it, so every change
 * to the vector must also update the index.
 */
#include "opc/uOPCItem.h"

#include <algorithm>

#include "opc/uGlobals.h"
#include "opc/uOPC.h"

namespace tav {

sOPCItem::sOPCItem(sOPCNode& node, OPCHANDLE serverHandle)
    : Node(&node), ServerHandle(serverHandle), Quality(node.CurrentQuality()) {}

sOPCNode::State sOPCItem::ReadValue(sOPC& facade, DWORD source) {
    bool firstRead = false;
    {
        std::lock_guard lock(Node->Lock);
        firstRead = !Node->ReadOnce;
    }
    // A first read always goes to the device, so a node the application's callback has never
    // filled is not answered from its default fields.
    if (firstRead) {
        source = OPC_DS_DEVICE;
    }
    if (source == OPC_DS_DEVICE) {
        // Called without the node's lock held, because the facade takes that lock itself while the
        // callback runs.
        facade.ItemRead(*Node, AccessPath, RequestedDataType);
    }
    sOPCNode::State state;
    {
        std::lock_guard lock(Node->Lock);
        // Marked after the read: a concurrent first reader reads the device too rather than
        // taking a node that is not filled yet.
        Node->ReadOnce = true;
        state = sOPCNode::State{Node->Value, Node->Quality, Node->TimeStamp, true};
    }
    if (source == OPC_DS_CACHE) {
        // Example: an inactive item read from cache gets OPC_QUALITY_OUT_OF_SERVICE even when the
        // node is good, while the returned state still carries the node's own quality.
        Quality = Active ? state.Quality : OPC_QUALITY_OUT_OF_SERVICE;
    } else if (source == OPC_DS_DEVICE) {
        Quality = state.Quality;
    }
    return state;
}

void sOPCItem::WriteValue(sOPC& facade, const VARIANT& value) {
    facade.ItemWrite(*Node, value, AccessPath, RequestedDataType);
    Quality = Node->CurrentQuality();
}

void sOPCItem::FillItemState(sOPC& facade, DWORD source, OPCITEMSTATE& entry) {
    entry.hClient = ClientHandle;
    // A device read runs even for an inactive item; a cache read of an inactive item leaves the
    // value empty.
    if (source == OPC_DS_DEVICE || Active) {
        sOPCNode::State state = ReadValue(facade, source);
        MoveInto(state.Value, entry.vDataValue);
        entry.wQuality = Quality;
        entry.ftTimeStamp = DateTimeToFileTime(state.TimeStamp);
    } else {
        entry.wQuality = OPC_QUALITY_OUT_OF_SERVICE;
        VariantInit(&entry.vDataValue);
        entry.ftTimeStamp = FILETIME{};
    }
}

sOPCItem* sOPCItemList::Find(OPCHANDLE serverHandle) const {
    auto it = byHandle_.find(serverHandle);
    return it == byHandle_.end() ? nullptr : it->second;
}

void sOPCItemList::Append(std::unique_ptr<sOPCItem> item) {
    byHandle_.emplace(item->ServerHandle, item.get());  // keeps an earlier item of the handle
    items_.push_back(std::move(item));
}

std::unique_ptr<sOPCItem> sOPCItemList::Remove(OPCHANDLE serverHandle) {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const auto& item) { return item->ServerHandle == serverHandle; });
    if (it == items_.end()) {
        return nullptr;
    }
    std::unique_ptr<sOPCItem> removed = std::move(*it);
    // The iterator returned by erase starts the duplicate search at the removed slot; no earlier
    // item can share the handle, because find_if stopped at the first one.
    it = items_.erase(it);
    byHandle_.erase(serverHandle);
    // A handle drawn twice (only after the handle counter wrapped): the next one takes its place.
    auto next = std::find_if(it, items_.end(),
                             [&](const auto& item) { return item->ServerHandle == serverHandle; });
    if (next != items_.end()) {
        byHandle_.emplace(serverHandle, next->get());
    }
    return removed;
}

sOPCItemList::List sOPCItemList::Replace(List items) {
    // The swap leaves the old items in the argument, which is returned so the caller decides when
    // they are destroyed; the index is rebuilt so the first item of each handle wins.
    items_.swap(items);
    byHandle_.clear();
    for (const auto& item : items_) {
        byHandle_.emplace(item->ServerHandle, item.get());
    }
    return items;
}

void FillAttributes(const sOPCItem& item, OPCITEMATTRIBUTES& entry) {
    const sOPCNode& node = *item.Node;
    entry.szAccessPath = NewWideString(item.AccessPath);
    entry.szItemID = NewWideString(node.ItemID);
    entry.bActive = OPCBool(item.Active);
    entry.hClient = item.ClientHandle;
    entry.hServer = item.ServerHandle;
    entry.dwAccessRights = node.AccessRights;
    entry.dwBlobSize = node.BlobSize;
    // pBlob points at the node's own buffer, not at a copy.
    entry.pBlob = node.Blob;
    entry.vtRequestedDataType = item.RequestedDataType;
    entry.vtCanonicalDataType = node.CanonicalDataType;
    entry.dwEUType = static_cast<OPCEUTYPE>(node.EUType);
    VariantInit(&entry.vEUInfo);
    node.EUInfo.CopyTo(&entry.vEUInfo);
}

}  // namespace tav
