/*
 * Hands out a shared, unchanging text list as task-memory wide strings, keeping each enumerator's
 * position under its own mutex; clones share the list and start again at zero.
 */
#include "opc/uOPCStringEnumerator.h"

#include "com/TaskMem.h"

namespace tav {

sOPCStringEnumerator::sOPCStringEnumerator(StringList strings, bool ownsStrings)
    : Strings(std::move(strings)), ownsStrings_(ownsStrings) {}

ComPtr<sOPCStringEnumerator> sOPCStringEnumerator::Create(std::vector<std::string> strings) {
    return MakeComObject<sOPCStringEnumerator>(
        std::make_shared<const std::vector<std::string>>(std::move(strings)), true);
}

HRESULT sOPCStringEnumerator::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched) {
    // The sign-bit test rejects a count cast from a negative number before anything is allocated.
    if (celt == 0 || (celt & 0x80000000u) != 0) {
        if (pceltFetched) {
            *pceltFetched = 0;
        }
        return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
    }
    if (!pceltFetched || !rgelt) {
        return E_INVALIDARG;
    }
    *pceltFetched = 0;
    std::lock_guard lock(mutex_);
    const std::size_t count = Count();
    // Past the end, nothing is written to rgelt and Position does not move.
    if (Position >= count) {
        return RPC_X_ENUM_VALUE_OUT_OF_RANGE;
    }
    ULONG copied = 0;
    // Example: 5 strings, Position 3, celt 4: two texts are copied, Position becomes 5 and the
    // call returns S_FALSE.
    while (copied < celt && Position + copied < count) {
        LPWSTR text = TaskMemWideString(std::string_view((*Strings)[Position + copied]));
        if (!text) {
            // When an allocation fails, the texts already written are freed and cleared, so the
            // caller receives none and Position stays where it was.
            for (ULONG i = 0; i < copied; ++i) {
                CoTaskMemFree(rgelt[i]);
                rgelt[i] = nullptr;
            }
            return E_OUTOFMEMORY;
        }
        rgelt[copied++] = text;
    }
    Position += copied;
    *pceltFetched = copied;
    return copied == celt ? S_OK : S_FALSE;
}

HRESULT sOPCStringEnumerator::Skip(ULONG celt) {
    std::lock_guard lock(mutex_);
    const std::size_t count = Count();
    if (Position + celt <= count) {
        Position += celt;
        return S_OK;
    }
    Position = count;
    return S_FALSE;
}

HRESULT sOPCStringEnumerator::Reset() {
    std::lock_guard lock(mutex_);
    Position = 0;
    return S_OK;
}

HRESULT sOPCStringEnumerator::Clone(IEnumString** ppenum) {
    if (!ppenum) {
        return E_INVALIDARG;
    }
    *ppenum = nullptr;
    try {
        ComPtr<sOPCStringEnumerator> clone =
            MakeComObject<sOPCStringEnumerator>(Strings, ownsStrings_);
        *ppenum = clone.Detach();
        return S_OK;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace tav
