#include "opc/uOPCItemEnumerator.h"

#include <algorithm>

#include "com/TaskMem.h"

namespace tav {

sOPCItemEnumerator::sOPCItemEnumerator(std::shared_ptr<sOPCItemList> items)
    : GroupItems(std::move(items)) {}

HRESULT sOPCItemEnumerator::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) {
    if (pceltFetched) {
        *pceltFetched = 0;
    }
    // A count with the sign bit set is a negative count of a caller: end of data.
    if (celt == 0 || (celt & 0x80000000u) != 0) {
        return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
    }
    if (!ppItemArray) {
        return E_INVALIDARG;
    }
    *ppItemArray = nullptr;

    std::lock_guard lock(mutex_);
    std::lock_guard listLock(GroupItems->Lock);
    const std::size_t count = GroupItems->Size();
    const std::size_t left = Position < count ? count - Position : 0;
    // The block holds what is left, never what the caller asked for: a huge count must not
    // allocate for items that do not exist. The block is handed out even at the end of data.
    const std::size_t entries = std::max<std::size_t>(1, std::min<std::size_t>(celt, left));
    auto* block =
        static_cast<OPCITEMATTRIBUTES*>(CoTaskMemAllocZeroed(entries * sizeof(OPCITEMATTRIBUTES)));
    if (!block) {
        return E_OUTOFMEMORY;
    }
    *ppItemArray = block;
    if (left == 0) {
        return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
    }
    ULONG filled = 0;
    while (filled < celt && Position < count) {
        FillAttributes(*GroupItems->Items()[Position], block[filled]);
        ++filled;
        ++Position;
    }
    if (pceltFetched) {
        *pceltFetched = filled;
    }
    return filled == celt ? S_OK : S_FALSE;
}

HRESULT sOPCItemEnumerator::Skip(ULONG celt) {
    std::lock_guard lock(mutex_);
    std::size_t count;
    {
        std::lock_guard listLock(GroupItems->Lock);
        count = GroupItems->Size();
    }
    Position += celt;
    if (Position > count) {
        Position = count;
        return S_FALSE;
    }
    return S_OK;
}

HRESULT sOPCItemEnumerator::Reset() {
    std::lock_guard lock(mutex_);
    Position = 0;
    return S_OK;
}

HRESULT sOPCItemEnumerator::Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) {
    if (!ppEnumItemAttributes) {
        return E_INVALIDARG;
    }
    *ppEnumItemAttributes = nullptr;
    try {
        *ppEnumItemAttributes = MakeComObject<sOPCItemEnumerator>(GroupItems).Detach();
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace tav
