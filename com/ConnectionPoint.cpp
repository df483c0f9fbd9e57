/*
 * Implements a one-sink connection point. Two locks are used: handlerMutex_ serialises Advise,
 * Unadvise and Close, and handler calls run while it is held, while mutex_ guards only the fields.
 * A released sink lives in a local ComPtr, so its Release runs after mutex_ is dropped.
 */
#include "com/ConnectionPoint.h"

#include <utility>

namespace tav {

SingleConnectionPoint::SingleConnectionPoint(REFIID connectionIid, ComObjectBase* containerObject,
                                             IConnectionPointContainer* container,
                                             ConnectHandler handler)
    : iid_(connectionIid),
      containerObject_(containerObject),
      container_(container),
      handler_(std::move(handler)) {}

void SingleConnectionPoint::Close() {
    // Taking the handler lock first makes Close wait for any handler call in progress, so no
    // handler call can start or still be running once Close returns.
    std::lock_guard handlerLock(handlerMutex_);
    ComPtr<IUnknown> released;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        containerObject_ = nullptr;
        container_ = nullptr;
        handler_ = nullptr;
        released = std::move(sink_);
    }
}

ComPtr<IUnknown> SingleConnectionPoint::Sink() const {
    std::lock_guard lock(mutex_);
    return sink_;
}

HRESULT SingleConnectionPoint::GetConnectionInterface(IID* pIID) {
    if (!pIID) {
        return E_POINTER;
    }
    *pIID = iid_;
    return S_OK;
}

HRESULT SingleConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) {
        return E_POINTER;
    }
    *ppCPC = nullptr;
    std::lock_guard lock(mutex_);
    // The container's end waits in Close for this lock, so it is still there while we hold it.
    if (!containerObject_ || !containerObject_->TryAddRef()) {
        return E_UNEXPECTED;
    }
    *ppCPC = container_;
    return S_OK;
}

HRESULT SingleConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (!pUnkSink || !pdwCookie) {
        return E_POINTER;
    }
    *pdwCookie = 0;
    std::lock_guard handlerLock(handlerMutex_);
    ConnectHandler handler;
    {
        std::lock_guard lock(mutex_);
        // A second Advise, or any Advise after Close, is refused until Unadvise empties the slot.
        if (closed_ || sink_) {
            return CONNECT_E_CANNOTCONNECT;
        }
        sink_ = ComPtr<IUnknown>(pUnkSink);
        handler = handler_;
    }
    // The handler is a copy taken under mutex_, so Close can clear handler_ without racing this
    // call.
    if (handler) {
        handler(pUnkSink);
    }
    *pdwCookie = kCookie;
    return S_OK;
}

HRESULT SingleConnectionPoint::Unadvise(DWORD dwCookie) {
    std::lock_guard handlerLock(handlerMutex_);
    ComPtr<IUnknown> released;
    ConnectHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Any cookie other than kCookie, or an empty slot, fails without calling the handler.
        if (!sink_ || dwCookie != kCookie) {
            return CONNECT_E_NOCONNECTION;
        }
        released = std::move(sink_);
        handler = handler_;
    }
    if (handler) {
        handler(nullptr);
    }
    return S_OK;
}

HRESULT SingleConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
    if (ppEnum) {
        *ppEnum = nullptr;
    }
    return E_NOTIMPL;
}

}  // namespace tav
