/*
 * Sizes and allocates zero-filled task-memory blocks by element kind, turns date-times and texts
 * into the forms handed out in task memory, and draws process-wide handle numbers. TaskMemAlloc
 * uses TaskMemElementSize for every kind except the server status, which is one fixed-size record
 * whatever the count. sCreateHandles keeps three independent atomic counters that all threads
 * share.
 */
#include "opc/uGlobals.h"

#include "com/TaskMem.h"

namespace tav {

std::size_t TaskMemElementSize(int kind) {
    // Only the remainder counts, so kind 130 is sized like kind 2, as one OPCITEMRESULT.
    switch (kind % 128) {
        case tmHResult:
        case tmDword:
            return sizeof(DWORD);
        case tmItemState:
            return sizeof(OPCITEMSTATE);
        case tmItemResult:
            return sizeof(OPCITEMRESULT);
        case tmServerStatus:
            return sizeof(OPCSERVERSTATUS);
        case tmTextPointer:
            return sizeof(LPWSTR);
        case tmVarType:
            return sizeof(VARTYPE);
        case tmVariant:
            return sizeof(VARIANT);
        case tmQuality:
            return sizeof(WORD);
        case tmFileTime:
            return sizeof(FILETIME);
        default:
            return 0;
    }
}

void* TaskMemAlloc(DWORD count, int kind, HRESULT& error) {
    // The product is formed in size_t, and an unknown kind gives size 0.
    const std::size_t size = kind % 128 == tmServerStatus
                                 ? sizeof(OPCSERVERSTATUS)
                                 : std::size_t{count} * TaskMemElementSize(kind);
    void* block = CoTaskMemAllocZeroed(size);
    if (!block) {
        // `error` is written only on failure, so a caller's earlier code survives success.
        error = E_OUTOFMEMORY;
    }
    return block;
}

void FreeTaskMem(void* block) {
    CoTaskMemFree(block);
}

FILETIME DateTimeToFileTime(DATE localDateTime) {
    // The value 0.0 stands for a time stamp never set and gives the zero FILETIME without
    // conversion.
    if (localDateTime == 0.0) {
        return FILETIME{};
    }
    return LocalDateToFileTime(localDateTime);
}

LPWSTR NewWideString(const std::string& text) {
    return TaskMemWideString(std::string_view(text));
}

sCreateHandles& sCreateHandles::Instance() {
    static sCreateHandles handles;
    return handles;
}

void sCreateHandles::Restart(DWORD value) {
    groups_.store(value);
    items_.store(value);
    cancels_.store(value);
}

DWORD sCreateHandles::draw(std::atomic<DWORD>& counter) {
    DWORD current = counter.load(std::memory_order_relaxed);
    DWORD next;
    do {
        next = current + 1;
        // A counter at 0xFFFFFFFF would give 0, so it goes on at 2, and 0 and 1 are skipped.
        if (next == 0) {
            next = 2;
        }
    } while (!counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

}  // namespace tav
