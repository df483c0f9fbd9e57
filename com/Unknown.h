#pragma once

#include <cstdint>
#include <type_traits>

#include "com/Guid.h"
#include "com/HResult.h"

namespace tav {

inline constexpr IID IID_IUnknown = MakeGuid("00000000-0000-0000-C000-000000000046");

// The root of every interface: identity, reference counting and interface discovery.
//
// Every interface class names its identifier as `Iid` and the interface it extends as `Base`,
// so that ComObject can answer a query for the interface and for each interface it extends.
// Objects are created with one reference held by the creator and deleted when the last
// reference is released. No exception crosses an interface method.
class IUnknown {
public:
    static constexpr const IID& Iid = IID_IUnknown;
    using Base = void;

    // Clears *ppv; on a match stores the interface with a reference added and returns S_OK,
    // otherwise E_NOINTERFACE (E_POINTER when ppv is null).
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// True when `riid` names interface I or one of the interfaces it extends.
template <class I>
constexpr bool InterfaceMatches(REFIID riid) {
    if (riid == I::Iid) {
        return true;
    }
    if constexpr (!std::is_void_v<typename I::Base>) {
        return InterfaceMatches<typename I::Base>(riid);
    } else {
        return false;
    }
}

}  // namespace tav
