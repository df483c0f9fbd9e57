/*
 * Executes one queued asynchronous read, write or refresh of a group, or one subscription pass, on
 * the group's update worker. Each kind takes the group's item lock and returns without a callback
 * if the group is disconnected. It then fills the result arrays from the items and copies the
 * group's data callback and client handle before leaving the lock. Time stamps are gathered as
 * DATE values under the lock and converted to FILETIME afterwards. The callback runs only once no
 * lock is held. Execute frees the arrays after every kind; when an exception escapes, the
 * destructor frees them instead.
 */
#include "opc/uOPCAsyncIO2.h"

#include <exception>
#include <optional>

#include "opc/DataCallbackWindow.h"
#include "opc/uGlobals.h"
#include "opc/uLogging.h"
#include "opc/uOPC.h"
#include "opc/uOPCGroup.h"

namespace tav {

namespace {

using Guard = std::lock_guard<std::mutex>;

}  // namespace

// The cancel identifier comes from the process-wide handle source, so it differs from those of
// other requests.
sOPCAsyncIO2::sOPCAsyncIO2(sOPCGroup& group, DWORD source, DWORD count, DWORD transactionID,
                           sRequestKind kind)
    : Group(&group),
      RequestKind(kind),
      TransactionID(transactionID),
      Count(count),
      Source(source),
      CancelID(sCreateHandles::Instance().NextCancelID()) {}

bool sOPCAsyncIO2::Init() {
    HRESULT error = S_OK;
    // Each array is tested by its pointer rather than by the shared error value, which later
    // allocations could overwrite.
    ClientHandles = TaskArray<OPCHANDLE>(Count, tmDword, error);
    Errors = TaskArray<HRESULT>(Count, tmHResult, error);
    bool complete = ClientHandles && Errors;
    if (RequestKind != rkWrite) {
        Values = TaskArray<VARIANT>(Count, tmVariant, error);
        Qualities = TaskArray<WORD>(Count, tmQuality, error);
        TimeStamps = TaskArray<FILETIME>(Count, tmFileTime, error);
        complete = complete && Values && Qualities && TimeStamps;
    }
    if (!complete) {
        Free();
    }
    return complete;
}

void sOPCAsyncIO2::Free() noexcept {
    ClientHandles.reset();
    Values.reset();
    Qualities.reset();
    TimeStamps.reset();
    Errors.reset();
}

void sOPCAsyncIO2::Execute(bool callbacksEnabled) {
    if (Cancelled) {
        return;
    }
    switch (RequestKind) {
        case rkRead:
            Read(callbacksEnabled);
            break;
        case rkWrite:
            Write(callbacksEnabled);
            break;
        case rkRefresh:
        case rkSubscription:
            Refresh(callbacksEnabled);
            break;
    }
    // This is reached only when the kind returned normally. If an exception escapes, the
    // destructor's Free releases the arrays.
    Free();
}

void sOPCAsyncIO2::Read(bool callbacksEnabled) {
    if (!Init()) {
        return;
    }
    // Stamps stay as DATE values under the lock and are converted to FILETIME only after it is
    // released.
    std::vector<DATE> stamps(Count, 0.0);
    HRESULT masterError = S_OK;
    DWORD good = 0;
    std::optional<std::string> failure;
    ComPtr<IOPCDataCallback> callback;
    OPCHANDLE groupHandle = 0;
    {
        Guard lock(Group->items_->Lock);
        if (Group->Disconnected) {
            return;
        }
        try {
            for (DWORD i = 0; i < Count; ++i) {
                const sItemCheck check =
                    Group->checkItemLocked(ServerHandles[i], sItemAccess::Read, true);
                sOPCItem* item = check.Item;
                if (!item) {
                    // A failed entry keeps a zero client handle and value, and makes the overall
                    // result S_FALSE.
                    Qualities[i] = check.Quality;
                    Errors[i] = check.Error;
                    masterError = S_FALSE;
                } else {
                    ++good;
                    ClientHandles[i] = item->ClientHandle;
                    sOPCNode::State state = item->ReadValue(Group->facade_, Source);
                    MoveInto(state.Value, Values[i]);
                    Qualities[i] = item->Quality;
                    stamps[i] = state.TimeStamp;
                    Errors[i] = S_OK;
                }
            }
        } catch (...) {
            // A failure here is logged and no completion is sent; Execute frees the partially
            // filled arrays.
            failure = CurrentExceptionMessage();
        }
        if (!failure && callbacksEnabled) {
            // The sink is copied into a counted reference under the lock, so it stays valid even
            // if the group's sink changes before the call.
            callback = Group->DataCallback_;
            groupHandle = Group->ClientHandle;
        }
    }
    if (failure) {
        LogException("sOPCAsyncIO2.Read", *failure);
        return;
    }
    if (!callback) {
        return;
    }
    for (DWORD i = 0; i < Count; ++i) {
        TimeStamps[i] = DateTimeToFileTime(stamps[i]);
    }
    // The callback is noted even when no entry succeeded. OnReadComplete itself is made only if at
    // least one item was read.
    Group->NoteCallback();
    if (good > 0) {
        callback->OnReadComplete(TransactionID, groupHandle, OPC_QUALITY_GOOD, masterError, Count,
                                 ClientHandles.get(), Values.get(), Qualities.get(),
                                 TimeStamps.get(), Errors.get());
    }
}

void sOPCAsyncIO2::Write(bool callbacksEnabled) {
    if (!Init()) {
        return;
    }
    HRESULT masterError = S_OK;
    DWORD good = 0;
    std::optional<std::string> failure;
    ComPtr<IOPCDataCallback> callback;
    OPCHANDLE groupHandle = 0;
    {
        Guard lock(Group->items_->Lock);
        if (Group->Disconnected) {
            return;
        }
        try {
            for (DWORD i = 0; i < Count; ++i) {
                const sItemCheck check =
                    Group->checkItemLocked(ServerHandles[i], sItemAccess::Write, true);
                sOPCItem* item = check.Item;
                if (!item) {
                    Errors[i] = check.Error;
                    masterError = S_FALSE;
                } else {
                    ClientHandles[i] = item->ClientHandle;
                    // raw() hands the stored VARIANT to the item. The item copies it before the
                    // callback runs (see sOPC::ItemWrite).
                    item->WriteValue(Group->facade_, WriteValues[i].raw());
                    Errors[i] = S_OK;
                    ++good;
                }
            }
        } catch (...) {
            failure = CurrentExceptionMessage();
        }
        if (!failure && callbacksEnabled) {
            callback = Group->DataCallback_;
            groupHandle = Group->ClientHandle;
        }
    }
    if (failure) {
        LogException("sOPCAsyncIO2.Write", *failure);
        return;
    }
    if (!callback) {
        return;
    }
    Group->NoteCallback();
    // As with reads, a write in which every entry failed sends no OnWriteComplete.
    if (good > 0) {
        callback->OnWriteComplete(TransactionID, groupHandle, masterError, Count,
                                  ClientHandles.get(), Errors.get());
    }
}

void sOPCAsyncIO2::Refresh(bool callbacksEnabled) {
    const bool subscription = RequestKind == rkSubscription;
    std::vector<DATE> stamps;
    std::exception_ptr failure;
    ComPtr<IOPCDataCallback> callback;
    OPCHANDLE groupHandle = 0;
    {
        Guard lock(Group->items_->Lock);
        if (Group->Disconnected) {
            return;
        }
        try {
            const auto& items = Group->items_->Items();
            for (auto& item : items) {
                // SendState marks each item's role: 0 is skipped, 1 is a candidate, 2 goes into
                // this callback.
                item->SendState = item->Active && item->CanRead() ? 1 : 0;
            }
            // Device read: here the application refreshes every active readable item once per
            // update period (and for a refresh from the device).
            const bool deviceRead = subscription || Source == OPC_DS_DEVICE;
            Count = 0;
            for (auto& item : items) {
                if (item->SendState != 1) {
                    continue;
                }
                DATE stamp = 0;
                if (deviceRead) {
                    stamp = item->ReadValue(Group->facade_, OPC_DS_DEVICE).TimeStamp;
                }
                // A subscription pass always reads the device, so `stamp` is the node's.
                if (!subscription || item->LastSentStamp != stamp) {
                    item->SendState = 2;
                    ++Count;
                }
            }
            // A sink whose window of callbacks in flight is full: like a failed allocation.
            if (subscription && callbacksEnabled && Count > 0 && Group->DataCallback_) {
                const auto window = QueryAs<IDataCallbackWindow>(Group->DataCallback_.Get());
                if (window && !window->CanSendDataChange()) {
                    // This returns before LastSentStamp is updated, so the changed items are
                    // offered again on the next pass.
                    return;
                }
            }
            // Count now holds the number of items to send, not the size given to the constructor.
            // A pass with no changes allocates nothing and sends nothing.
            if (Count == 0 || !Init()) {
                return;
            }
            stamps.assign(Count, 0.0);
            DWORD j = 0;
            // The same lock is still held, so the items marked 2 are exactly Count entries and j
            // never passes the arrays' end.
            for (auto& item : items) {
                if (item->SendState != 2) {
                    continue;
                }
                // The values sent come from the cache, which the device reads above have just
                // refreshed.
                sOPCNode::State state = item->ReadValue(Group->facade_, OPC_DS_CACHE);
                if (subscription) {
                    item->LastSentStamp = state.TimeStamp;
                }
                MoveInto(state.Value, Values[j]);
                Qualities[j] = item->Quality;
                stamps[j] = state.TimeStamp;
                ClientHandles[j] = item->ClientHandle;
                Errors[j] = S_OK;
                ++j;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure && callbacksEnabled) {
            callback = Group->DataCallback_;
            groupHandle = Group->ClientHandle;
        }
    }
    if (failure) {
        // The failure is raised again only after the lock is released, for Execute's caller to
        // log.
        std::rethrow_exception(failure);
    }
    if (!callback) {
        return;
    }
    for (DWORD j = 0; j < Count; ++j) {
        TimeStamps[j] = DateTimeToFileTime(stamps[j]);
    }
    Group->NoteCallback();
    try {
        callback->OnDataChange(TransactionID, groupHandle, OPC_QUALITY_GOOD, S_OK, Count,
                               ClientHandles.get(), Values.get(), Qualities.get(), TimeStamps.get(),
                               Errors.get());
    } catch (...) {
        // An exception from the sink is logged here and does not reach Execute's caller.
        LogException("sOPCAsyncIO2.Refresh", CurrentExceptionMessage());
    }
}

}  // namespace tav
