#pragma once
// IUnknown for an object of ours that implements one COM interface (and the interfaces it derives
// from, which answers() may add): reference counted, deleted with its last reference. Only
// Windows sources include this.

#include <windows.h>
#include <unknwn.h>

#include <atomic>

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
