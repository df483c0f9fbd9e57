#include "uOPCItemEnumerator.h"

#include <limits>

#include "TaskMem.h"

namespace tav {

sOPCItemEnumerator::sOPCItemEnumerator(std::shared_ptr<sOPCItemList> items)
    : GroupItems(std::move(items)) {}

HRESULT sOPCItemEnumerator::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) {
    if (pceltFetched) {
        *pceltFetched = 0;
    }
    if (celt == 0) {
        return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
    }
    if (!ppItemArray) {
        return E_INVALIDARG;
    }
    *ppItemArray = nullptr;
    if (celt > std::numeric_limits<std::size_t>::max() / sizeof(OPCITEMATTRIBUTES)) {
        return E_OUTOFMEMORY;
    }
    auto* block = static_cast<OPCITEMATTRIBUTES*>(
        CoTaskMemAllocZeroed(std::size_t{celt} * sizeof(OPCITEMATTRIBUTES)));
    if (!block) {
        return E_OUTOFMEMORY;
    }
    *ppItemArray = block;

    std::lock_guard lock(mutex_);
    std::lock_guard listLock(GroupItems->Lock);
    const std::size_t count = GroupItems->Size();
    if (Position >= count) {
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
