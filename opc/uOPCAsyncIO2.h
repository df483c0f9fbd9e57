#pragma once

#include <string>
#include <vector>

#include "opc/OPCDA.h"
#include "opc/uGlobals.h"

namespace tav {

class sOPCGroup;

enum sRequestKind : BYTE { rkRead = 0, rkWrite = 1, rkRefresh = 2, rkSubscription = 3 };

// One asynchronous request of a group (read, write, refresh) or one subscription pass. A request
// waits in its group's queue (owned by it) until the group's update worker takes it out and
// executes it; a subscription pass is made and executed by the worker. `Group` is not counted:
// the group owns its queue, and the worker holds a reference to the group while it executes.
//
// Cancelled is guarded by the group's lock while the request is queued; the other fields belong
// to whoever holds the request. The five result arrays exist only between Init and Free of one
// execution: they are the callback's in-arguments and the framework frees them.
class sOPCAsyncIO2 {
public:
    // Draws the cancel identifier; no arrays yet.
    sOPCAsyncIO2(sOPCGroup& group, DWORD source, DWORD count, DWORD transactionID,
                 sRequestKind kind);
    ~sOPCAsyncIO2() { Free(); }
    sOPCAsyncIO2(const sOPCAsyncIO2&) = delete;
    sOPCAsyncIO2& operator=(const sOPCAsyncIO2&) = delete;

    TaskArray<OPCHANDLE> ClientHandles;
    TaskArray<VARIANT> Values;
    TaskArray<WORD> Qualities;
    TaskArray<FILETIME> TimeStamps;
    TaskArray<HRESULT> Errors;
    sOPCGroup* Group;
    sRequestKind RequestKind;
    DWORD TransactionID;
    DWORD Count;
    DWORD Source;  // 1 cache, 2 device; 0 for subscription passes
    bool Cancelled = false;
    DWORD CancelID;
    std::vector<OPCHANDLE> ServerHandles;  // read, write
    std::vector<Variant> WriteValues;      // write

    // Allocates Count zero-filled entries of ClientHandles and Errors, and except for writes of
    // Values, Qualities and TimeStamps. False (nothing left allocated) when memory ran out.
    bool Init();
    // Frees the arrays that exist (the values are cleared first).
    void Free() noexcept;

    // Runs the request on the group's worker: nothing when cancelled; read, write, or the
    // data-change assembly for refreshes and subscription passes. Completion callbacks are made
    // only with `callbacksEnabled`, without any lock held. An exception thrown by a callback
    // (or a failure outside the per-entry loops) leaves this function; the caller logs it.
    void Execute(bool callbacksEnabled);

private:
    void Read(bool callbacksEnabled);
    void Write(bool callbacksEnabled);
    // The data-change assembly: for a subscription pass the candidates whose node time stamp
    // moved since last sent, for a refresh every candidate (active, readable items).
    void Refresh(bool callbacksEnabled);
};

}  // namespace tav
