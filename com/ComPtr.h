#pragma once

#include <cstddef>
#include <utility>

#include "com/Unknown.h"

namespace tav {

// Owns one reference to an object or interface: adds a reference when it takes a pointer or is
// copied, releases it when it ends. Not synchronised: one ComPtr is used by one thread at a
// time, while the object it points to may be shared freely.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Adds a reference of its own; the caller keeps its reference.
    ComPtr(T* p) : p_(p) {
        if (p_) {
            p_->AddRef();
        }
    }
    ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& other) {
        ComPtr copy(other);
        swap(copy);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr moved(std::move(other));
        swap(moved);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Reset();
        return *this;
    }

    // Takes over a reference that the caller already owns.
    static ComPtr Attach(T* p) {
        ComPtr r;
        r.p_ = p;
        return r;
    }
    // Hands the reference to the caller, who must release it.
    T* Detach() { return std::exchange(p_, nullptr); }

    void Reset() {
        if (T* p = std::exchange(p_, nullptr)) {
            p->Release();
        }
    }
    // Releases what is held and gives the address of the now empty pointer, for out arguments.
    T** ReleaseAndGetAddressOf() {
        Reset();
        return &p_;
    }

    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

    void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

    // Asks the object for interface U.
    template <class U>
    HRESULT As(ComPtr<U>& out) const {
        out.Reset();
        if (!p_) {
            return E_POINTER;
        }
        return p_->QueryInterface(U::Iid, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()));
    }

    friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

// Asks any interface pointer for interface U; empty when it is not answered.
template <class U, class T>
ComPtr<U> QueryAs(T* p) {
    ComPtr<U> out;
    if (p) {
        p->QueryInterface(U::Iid, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()));
    }
    return out;
}

}  // namespace tav
