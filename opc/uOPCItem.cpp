#include "uOPCItem.h"

#include "uGlobals.h"

namespace tav {

sOPCItem::sOPCItem(sOPCNode& node, OPCHANDLE serverHandle)
    : Node(&node), ServerHandle(serverHandle), Quality(node.CurrentQuality()) {}

sOPCItem* sOPCItemList::Find(OPCHANDLE serverHandle) const {
    for (const auto& item : Items) {
        if (item->ServerHandle == serverHandle) {
            return item.get();
        }
    }
    return nullptr;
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
    entry.pBlob = node.Blob;
    entry.vtRequestedDataType = item.RequestedDataType;
    entry.vtCanonicalDataType = node.CanonicalDataType;
    entry.dwEUType = static_cast<OPCEUTYPE>(node.EUType);
    VariantInit(&entry.vEUInfo);
    node.EUInfo.CopyTo(&entry.vEUInfo);
}

}  // namespace tav
