/*
 * Serves a client's browsing of the facade's address space. The current branch is tracked as a
 * node ID, with 0 meaning the root, guarded by its own mutex. Position changes and name listings
 * walk the facade's nodes with ForEachNode, comparing Kind, ParentID, Name or ItemID exactly. The
 * results are handed back as string enumerators or newly allocated wide strings.
 */
#include "opc/uOPCBrowse.h"

#include "opc/uGlobals.h"
#include "opc/uOPC.h"
#include "opc/uOPCStringEnumerator.h"

namespace tav {

sOPCBrowse::sOPCBrowse(sOPC& facade) : facade_(facade) {}

std::int32_t sOPCBrowse::Position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

HRESULT sOPCBrowse::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
    const std::string text = WideToUtf8(szString);
    std::lock_guard lock(mutex_);
    switch (dwBrowseDirection) {
        case OPC_BROWSE_UP: {
            // At the root there is nothing above.
            if (position_ == 0) {
                return E_FAIL;
            }
            const int index = facade_.IndexOfID(position_);
            // If no branch or item carries the current ID, the position falls back to the root.
            position_ = index >= 0 ? facade_.NodeAt(static_cast<std::size_t>(index))->ParentID : 0;
            return S_OK;
        }
        case OPC_BROWSE_DOWN: {
            bool found = false;
            std::int32_t target = 0;
            // The first branch in insertion order with this name under the current position wins.
            facade_.ForEachNode([&](const sOPCNode& node) {
                if (!found && node.Kind == nkBranch && node.ParentID == position_ &&
                    node.Name == text) {
                    found = true;
                    target = node.ID;
                }
            });
            if (!found) {
                return E_FAIL;
            }
            position_ = target;
            return S_OK;
        }
        case OPC_BROWSE_TO: {
            // An empty target moves to the root.
            if (text.empty()) {
                position_ = 0;
                return S_OK;
            }
            bool found = false;
            std::int32_t target = 0;
            facade_.ForEachNode([&](const sOPCNode& node) {
                if (!found && node.Kind == nkBranch && node.ItemID == text) {
                    found = true;
                    target = node.ID;
                }
            });
            if (!found) {
                // A target that names no branch fails with E_INVALIDARG, while a failed step down
                // fails with E_FAIL.
                return E_INVALIDARG;
            }
            position_ = target;
            return S_OK;
        }
        default:
            // Any other direction leaves the position unchanged and still reports success.
            return S_OK;
    }
}

std::vector<std::string> sOPCBrowse::Names(OPCBROWSETYPE filter) const {
    std::vector<std::string> names;
    std::int32_t kind;
    if (filter == OPC_BRANCH) {
        kind = nkBranch;
    } else if (filter == OPC_LEAF) {
        kind = nkItem;
    } else {
        // Any filter other than branch or leaf yields an empty list.
        return names;
    }
    // The position is read once, so the listing matches a single position even if another call
    // moves it during the walk.
    const std::int32_t position = Position();
    facade_.ForEachNode([&](const sOPCNode& node) {
        if (node.Kind == kind && node.ParentID == position) {
            names.push_back(node.Name);
        }
    });
    return names;
}

HRESULT sOPCBrowse::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR, VARTYPE, DWORD,
                                     IEnumString** ppIEnumString) {
    if (!ppIEnumString) {
        return E_INVALIDARG;
    }
    *ppIEnumString = nullptr;
    try {
        *ppIEnumString = sOPCStringEnumerator::Create(Names(dwBrowseFilterType)).Detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT sOPCBrowse::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
    if (!szItemID) {
        return E_INVALIDARG;
    }
    const std::string name = WideToUtf8(szItemDataID);
    const std::int32_t position = Position();
    std::string result = "?";
    // Nodes of any kind match. A later match overwrites an earlier one, and "?" remains when
    // nothing matches.
    facade_.ForEachNode([&](const sOPCNode& node) {
        if (node.ParentID == position && node.Name == name) {
            result = node.ItemID;
        }
    });
    *szItemID = NewWideString(result);
    return *szItemID ? S_OK : E_OUTOFMEMORY;
}

HRESULT sOPCBrowse::BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumAccessPaths) {
    if (!ppIEnumAccessPaths) {
        return E_INVALIDARG;
    }
    *ppIEnumAccessPaths = nullptr;
    const sOPCNode* node = facade_.FindNode(WideToUtf8(szItemID));
    // An unknown ItemID gives an enumerator over a null path list instead of an error.
    sOPCStringEnumerator::StringList paths = node ? node->AccessPaths : nullptr;
    try {
        *ppIEnumAccessPaths = MakeComObject<sOPCStringEnumerator>(paths, false).Detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace tav
