#pragma once

#include <atomic>
#include <string>
#include <utility>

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

// What an element of a task-memory array owns besides itself: cleared before the array is freed.
inline void ClearTaskElement(VARIANT& value) noexcept {
    VariantClear(&value);
}
inline void ClearTaskElement(OPCITEMSTATE& state) noexcept {
    VariantClear(&state.vDataValue);
}
template <class T>
void ClearTaskElement(T&) noexcept {}

// A task-memory array owned here until release() hands it to the receiver: on every other path
// (an early return, an exception) it is freed, the values its elements hold cleared first. One
// owner, no locking.
template <class T>
class TaskArray {
public:
    TaskArray() = default;
    // `count` zero-filled elements of `kind`; empty (false) on no memory, with `error` :=
    // E_OUTOFMEMORY as TaskMemAlloc sets it.
    TaskArray(DWORD count, int kind, HRESULT& error)
        : data_(static_cast<T*>(TaskMemAlloc(count, kind, error))), count_(data_ ? count : 0) {}
    TaskArray(TaskArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    TaskArray& operator=(TaskArray&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    TaskArray(const TaskArray&) = delete;
    TaskArray& operator=(const TaskArray&) = delete;
    ~TaskArray() { reset(); }

    explicit operator bool() const { return data_ != nullptr; }
    T* get() const { return data_; }
    T& operator[](DWORD i) const { return data_[i]; }
    // The array goes to the receiver, who frees it; nothing is left here.
    [[nodiscard]] T* release() noexcept {
        count_ = 0;
        return std::exchange(data_, nullptr);
    }
    void reset() noexcept {
        if (data_) {
            for (DWORD i = 0; i < count_; ++i) {
                ClearTaskElement(data_[i]);
            }
            FreeTaskMem(data_);
        }
        data_ = nullptr;
        count_ = 0;
    }

private:
    T* data_ = nullptr;
    DWORD count_ = 0;
};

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
