#pragma once

#include <atomic>
#include <cstdint>
#include <tuple>
#include <utility>

#include "com/ComPtr.h"
#include "com/Unknown.h"

namespace tav {

// The reference count of every object of this layer.
//
// The count is atomic: any thread may add and release references. The object deletes itself
// when the count falls to 0. TryAddRef adds a reference only while the count is above 0, so a
// holder of a plain (not counted) pointer can take a reference without bringing a dying object
// back; such a holder must make sure by other means that the memory is still there (usually the
// dying object's destructor waits on a lock that the holder has).
class ComObjectBase {
public:
    ComObjectBase(const ComObjectBase&) = delete;
    ComObjectBase& operator=(const ComObjectBase&) = delete;

    bool TryAddRef() noexcept;

    // Objects of this layer alive in the process (for leak checks in tests).
    static long LiveCount() noexcept;

protected:
    ComObjectBase() noexcept;
    virtual ~ComObjectBase();

    std::uint32_t AddRefCount() noexcept;
    std::uint32_t ReleaseCount() noexcept;

private:
    std::atomic<std::uint32_t> refs_{0};
};

// Base of a class that implements the interfaces `Interfaces` (the first one also stands for
// IUnknown, the object's identity). QueryInterface has one shape everywhere: clear the out
// argument, match the identifier against IUnknown, each listed interface and the interfaces they
// extend, then QueryOther; on a match add a reference, else E_NOINTERFACE.
template <class... Interfaces>
class ComObject : public ComObjectBase, public Interfaces... {
    using First = std::tuple_element_t<0, std::tuple<Interfaces...>>;

public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) {
            return E_POINTER;
        }
        *ppv = nullptr;
        void* found = nullptr;
        if (riid == IID_IUnknown) {
            found = GetUnknown();
        } else {
            ((found == nullptr && InterfaceMatches<Interfaces>(riid)
                  ? (found = static_cast<Interfaces*>(this), 0)
                  : 0),
             ...);
        }
        if (!found) {
            found = QueryOther(riid);
        }
        if (!found) {
            return E_NOINTERFACE;
        }
        AddRefCount();
        *ppv = found;
        return S_OK;
    }
    std::uint32_t AddRef() override { return AddRefCount(); }
    std::uint32_t Release() override { return ReleaseCount(); }

    // The object's identity (its IUnknown), without a reference added.
    IUnknown* GetUnknown() { return static_cast<First*>(this); }

protected:
    ComObject() = default;

    // Further interfaces answered by the object (marker interfaces and the like); returns the
    // interface pointer without a reference, or null.
    virtual void* QueryOther(REFIID) { return nullptr; }
};

// Creates an object with one reference, held by the returned pointer.
template <class T, class... Args>
ComPtr<T> MakeComObject(Args&&... args) {
    return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// The IUnknown of an object of this layer, with a reference added for the caller; the usual way
// to fill an IUnknown** out argument.
template <class T>
IUnknown* DetachUnknown(ComPtr<T> object) {
    IUnknown* unknown = object ? object->GetUnknown() : nullptr;
    if (unknown) {
        unknown->AddRef();
    }
    return unknown;
}

}  // namespace tav
