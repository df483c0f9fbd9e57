#pragma once

#include "com/Unknown.h"

namespace tav {

inline constexpr IID IID_IDataCallbackWindow = MakeGuid("6F0C2B7E-5D1A-4E4B-9C3F-2A8D7B1E0C47");

// Answered by a data-callback sink that delivers to another process and keeps a bounded number
// of callbacks in flight there. While the window is full, a subscription pass of the group
// treats the period like a failed allocation of the result arrays: nothing is sent and the
// items' LastSentStamp stay, so the latest values go out at a later period. May be called from
// any thread, with the group's lock held: it must only look at the sink's own state.
class IDataCallbackWindow : public IUnknown {
public:
    static constexpr const IID& Iid = IID_IDataCallbackWindow;
    using Base = IUnknown;

    virtual bool CanSendDataChange() = 0;
};

}  // namespace tav
