#pragma once

#include <memory>
#include <mutex>

#include "com/ComObject.h"
#include "opc/OPCDA.h"
#include "opc/uOPCItem.h"

namespace tav {

// IEnumOPCItemAttributes over a group's own item list (shared, not copied): items added or
// removed after the enumerator was made are seen or missed accordingly. The enumerator keeps the
// list, not the group: after the group has ended it enumerates nothing. Each call takes the
// list's lock, so it never sees a half-changed list. Its own position has its own lock.
class sOPCItemEnumerator final : public ComObject<IEnumOPCItemAttributes> {
public:
    explicit sOPCItemEnumerator(std::shared_ptr<sOPCItemList> items);

    // *pceltFetched := 0; celt 0: 1781. Otherwise a zero-filled block of celt entries is handed
    // to *ppItemArray (E_OUTOFMEMORY when it cannot be allocated) and filled from the position:
    // S_OK when celt were filled, S_FALSE when fewer, 1781 when none were left (the block is
    // handed out all the same and belongs to the caller).
    HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) override;
    HRESULT Skip(ULONG celt) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) override;

private:
    std::mutex mutex_;
    std::size_t Position = 0;
    const std::shared_ptr<sOPCItemList> GroupItems;
};

}  // namespace tav
