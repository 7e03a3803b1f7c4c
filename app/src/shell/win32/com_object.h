#pragma once
// COM for the Windows shell: ComPtr, the one owner of an interface pointer, and ComObject, IUnknown
// for an object of ours that implements one COM interface (and the interfaces it derives from,
// which answers() may add): reference counted, deleted with its last reference. Only Windows
// sources include this.

#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <utility>

namespace durvo::shell::win32 {

// An interface's identifier: its own `iid` member (our WebView2 declarations) or the SDK's.
template <class I>
const IID& iid_of() {
  if constexpr (requires { I::iid; }) {
    return I::iid;
  } else {
    return __uuidof(I);
  }
}

// An owned interface pointer: released with the owner, a copy holds its own reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes `p` over; with add_ref, holds a reference of its own instead.
  explicit ComPtr(T* p, bool add_ref) : p_(p) {
    if (p_ && add_ref) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_, true) {}
  ComPtr& operator=(ComPtr o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For a call that hands out a reference: what was held is released first.
  T** out() {
    *this = ComPtr();
    return &p_;
  }
  void** out_void() { return reinterpret_cast<void**>(out()); }
  // The same object through another of its interfaces; empty when it has none.
  template <class U>
  ComPtr<U> query() const {
    ComPtr<U> u;
    if (p_) p_->QueryInterface(iid_of<U>(), u.out_void());
    return u;
  }

 private:
  T* p_ = nullptr;
};

template <class I>
class ComObject : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || answers(riid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~ComObject() = default;
  virtual bool answers(REFIID riid) const { return IsEqualIID(riid, iid_of<I>()); }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace durvo::shell::win32
