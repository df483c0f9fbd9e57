#pragma once

#include <functional>
#include <mutex>

#include "com/ComObject.h"
#include "com/StdInterfaces.h"

namespace tav {

// A connection point that accepts one sink at a time.
//
// Advise stores the sink (with a reference) and answers cookie 1; while a sink is connected a
// second Advise is refused with CONNECT_E_CANNOTCONNECT. Unadvise with that cookie releases the
// sink. Each change is reported to the owner's handler: with the sink on Advise, with null on
// Unadvise. Handler calls are serialised, one at a time and in the order of the changes, and
// are made without the point's own state lock, so a handler may take its owner's locks; it must
// not call back into this point.
//
// The owner (the container) holds the point and calls Close when it ends: from then on Advise is
// refused, the handler is not called again, the sink is released, and a client that still holds
// the point gets E_UNEXPECTED from GetConnectionPointContainer. Thread-safe.
class SingleConnectionPoint final : public ComObject<IConnectionPoint> {
public:
    using ConnectHandler = std::function<void(IUnknown* sinkOrNull)>;

    // `containerObject` and `container` are the owner, not counted; Close forgets them.
    SingleConnectionPoint(REFIID connectionIid, ComObjectBase* containerObject,
                          IConnectionPointContainer* container, ConnectHandler handler);

    void Close();
    // The connected sink, or empty.
    ComPtr<IUnknown> Sink() const;

    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

    static constexpr DWORD kCookie = 1;

private:
    const IID iid_;
    std::mutex handlerMutex_;  // taken before mutex_; held while the handler runs
    mutable std::mutex mutex_;
    ComObjectBase* containerObject_;
    IConnectionPointContainer* container_;
    ConnectHandler handler_;
    ComPtr<IUnknown> sink_;
    bool closed_ = false;
};

}  // namespace tav
