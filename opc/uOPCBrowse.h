#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "opc/OPCDA.h"

namespace tav {

class sOPC;

// One client's browse position in the facade's address space, and the browse operations of
// IOPCBrowseServerAddressSpace that use it (the server object forwards them here).
//
// Position is the ID of the current branch, 0 for the root. It is shared by all browse calls of
// the client and guarded by a lock, so a change of position is never half done. Scans read the
// address space, which does not change once built.
class sOPCBrowse {
public:
    explicit sOPCBrowse(sOPC& facade);

    std::int32_t Position() const;

    // UP: E_FAIL at the root, else to the parent of the current branch. DOWN: into the first
    // branch under the position with the name, else E_FAIL. TO: the empty text is the root, else
    // the first branch with that item identifier, else E_INVALIDARG. Other directions: S_OK,
    // nothing changes. A null text is the empty text.
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString);
    // An owning string enumerator over the names of the branches (OPC_BRANCH) or items
    // (OPC_LEAF) under the position, in insertion order; empty for OPC_FLAT and other values.
    // The filters are not applied.
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                             VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                             IEnumString** ppIEnumString);
    // The item identifier of the last node under the position with the name, or "?"; always
    // S_OK (E_INVALIDARG without an out argument, E_OUTOFMEMORY when the text cannot be made).
    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID);
    // A string enumerator over the node's access paths, not owning them; it enumerates nothing
    // when the identifier names no node or the node has no access paths.
    HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumAccessPaths);

    // The names listed by BrowseOPCItemIDs.
    std::vector<std::string> Names(OPCBROWSETYPE filter) const;

private:
    sOPC& facade_;
    mutable std::mutex mutex_;
    std::int32_t position_ = 0;
};

}  // namespace tav
