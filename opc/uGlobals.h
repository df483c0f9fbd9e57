#pragma once

#include <atomic>
#include <string>

#include "com/DateTime.h"
#include "opc/OPCDA.h"

namespace tav {

// Element kinds of TaskMemAlloc (taken modulo 128).
enum TaskMemKind : int {
    tmHResult = 0,       // 32-bit result codes and server handles
    tmItemState = 1,     // OPCITEMSTATE
    tmItemResult = 2,    // OPCITEMRESULT
    tmServerStatus = 3,  // one OPCSERVERSTATUS, whatever the count
    tmDword = 4,         // 32-bit client handles, property identifiers
    tmTextPointer = 5,   // LPWSTR
    tmVarType = 6,       // VARTYPE
    tmVariant = 7,       // VARIANT
    tmQuality = 8,       // 16-bit quality
    tmFileTime = 9,      // FILETIME
};

// Bytes per element of a kind (for kind 3 the size of the whole block); 0 for kinds 10 and up.
std::size_t TaskMemElementSize(int kind);

// A zero-filled task-memory block of `count` elements of `kind`, owned by whoever receives it.
// On no memory: `error` := E_OUTOFMEMORY and null; on success `error` is not touched.
void* TaskMemAlloc(DWORD count, int kind, HRESULT& error);
// Frees a block from TaskMemAlloc; null is ignored.
void FreeTaskMem(void* block);

// A local date-time as a UTC file time. 0 (a time stamp never set) and date-times before 1601
// give the zero file time.
FILETIME DateTimeToFileTime(DATE localDateTime);

// A newly allocated wide copy of a text in task memory, owned by the receiver; null on no memory.
LPWSTR NewWideString(const std::string& text);

// An OPC BOOL: all bits set for true, 0 for false.
constexpr BOOL OPCBool(bool value) {
    return value ? TRUE_BOOL_ALL_BITS : 0;
}

// The process-wide handle counters: group server handles, item server handles and cancel
// identifiers of asynchronous requests. Each starts at 1; drawing adds 1 and returns the new
// value, and a counter that wraps to 0 goes on at 2, so 0 and 1 are never handed out. Lock-free
// and safe from any thread; handles repeat only after a counter wraps.
class sCreateHandles {
public:
    static sCreateHandles& Instance();

    DWORD NextGroupHandle() { return draw(groups_); }
    DWORD NextItemHandle() { return draw(items_); }
    DWORD NextCancelID() { return draw(cancels_); }

    // Sets the three counters (the next handle of each kind is value + 1, or 2 after a wrap);
    // for tests that need a known numbering.
    void Restart(DWORD value = 1);

private:
    static DWORD draw(std::atomic<DWORD>& counter);

    std::atomic<DWORD> groups_{1};
    std::atomic<DWORD> items_{1};
    std::atomic<DWORD> cancels_{1};
};

}  // namespace tav
