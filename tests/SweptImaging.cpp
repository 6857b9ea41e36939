/*
 * Puts wrappers around the imaging component so that a fault sweep can fail the filter's calls one
 * at a time. A registered class object answers requests for the version-2 factory with a wrapped
 * factory; that one wraps the decoders and encoders it makes, and these wrap their frames. Wrapped
 * calls pass through Swept, which either returns an injected failure or forwards to the real
 * object. A per-thread depth tells the filter's own calls from those the component makes back into
 * a wrapper, and a process-wide count of living wrappers reveals references that were not given
 * back.
 */
#include "SweptImaging.h"

#include <atomic>
#include <stdexcept>

#include "common/ComPtr.h"
#include "platform/FaultInjection.h"
#include "platform/com/Com.h"
#include "platform/imaging/Imaging.h"

namespace filter_tests {
namespace {

using platform::faults::FaultKind;

// Raised and lowered by the Layer constructor and destructor, on whatever thread they run. The
// wrapped factory counts as well as the objects made from it.
std::atomic<LONG> liveObjects{0};

// Calls of the component back into the layer (a frame read by WriteSource) are made
// while one of the filter's calls is under way.
thread_local unsigned tInsideComponent = 0;

// One of the filter's calls: a fault point, then the real call, noted as inside it.
template <typename Forward>
HRESULT Swept(const char* name, Forward forward) {
  // Only the outermost call on a thread can be failed here. When WriteSource runs at depth 1 and
  // the component asks the source frame for its pixels, that CopyPixels goes straight to the real
  // frame.
  if (tInsideComponent == 0) {
    HRESULT code = S_OK;
    // On an injected failure the real call is not made at all, so the real object's state is
    // unchanged by it.
    if (platform::faults::SweepFails(FaultKind::Imaging, name, {}, &code)) {
      return code;
    }
  }
  // The depth has to be lowered again on the way out, or later calls on this thread would no
  // longer be fault points. The forwarded call must therefore return and not throw; the early
  // return above happens before the depth is raised.
  ++tInsideComponent;
  const platform::faults::SweepContext inside(name);
  const HRESULT result = forward();
  --tInsideComponent;
  return result;
}

// The layer's objects: one use count, the real object behind, and identifiers answered
// with this object; any other identifier is the real object's (the component asks its
// own frames for interfaces of its own).
template <typename Interface>
class Layer : public Interface {
 public:
  // Takes over the real object's reference. The use count starts at 1, so whoever creates the
  // wrapper already owns one reference and must not add another.
  explicit Layer(ComPtr<Interface> inner) : real(std::move(inner)) { ++liveObjects; }
  // Virtual because Release deletes through this base class.
  virtual ~Layer() { --liveObjects; }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) noexcept override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    // IUnknown is answered here for every wrapper, so asking for the object's identity does not
    // lead past the layer to the real object.
    if (IsEqualIID(iid, IID_IUnknown) || Answers(iid)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    // The pointer handed out here belongs to the real object and holds a reference there. Calls
    // through it are not fault points, and it does not show in liveObjects.
    return real->QueryInterface(iid, object);
  }
  ULONG AddRef() noexcept override { return static_cast<ULONG>(++uses); }
  ULONG Release() noexcept override {
    // The new count is kept in a local variable because the member is gone after the delete.
    const LONG left = --uses;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  // Names the interfaces, besides IUnknown, for which a wrapper stands in itself.
  virtual bool Answers(REFIID iid) const = 0;
  ComPtr<Interface> real;

 private:
  std::atomic<LONG> uses{1};
};

// Wraps what a real call handed out, or leaves the out-pointer null.
template <typename Wrapper, typename Interface>
HRESULT HandOut(HRESULT result, Interface* made, Interface** out) {
  // Attach takes the reference that the real call handed out without adding one. It is then either
  // passed on to the wrapper or released on leaving, also when the call failed.
  ComPtr<Interface> real;
  real.Attach(made);
  // A successful call that made nothing returns here too, so the out-pointer is not written in
  // that case.
  if (FAILED(result) || !real) return result;
  // The wrapper's allocation is the layer's own work and not something the filter asked for, hence
  // the pause around it.
  const platform::faults::SweepPause layerWork;
  try {
    *out = new Wrapper(std::move(real));
  } catch (const std::bad_alloc&) {
    // The out-pointer keeps the null its caller stored, and the real object is released on the way
    // out.
    return E_OUTOFMEMORY;
  }
  return result;
}

class FrameDecode final : public Layer<IWICBitmapFrameDecode> {
 public:
  using Layer::Layer;
  HRESULT GetSize(UINT* width, UINT* height) noexcept override {
    return Swept("frame.GetSize", [&] { return real->GetSize(width, height); });
  }
  HRESULT GetPixelFormat(WICPixelFormatGUID* format) noexcept override {
    return Swept("frame.GetPixelFormat", [&] { return real->GetPixelFormat(format); });
  }
  HRESULT GetResolution(double* dpiX, double* dpiY) noexcept override {
    return Swept("frame.GetResolution", [&] { return real->GetResolution(dpiX, dpiY); });
  }
  HRESULT CopyPalette(IWICPalette* palette) noexcept override {
    return Swept("frame.CopyPalette", [&] { return real->CopyPalette(palette); });
  }
  // A fault point when the filter reads the pixels itself, but a plain forward when the component
  // reads them during WriteSource.
  HRESULT CopyPixels(const WICRect* rect, UINT stride, UINT bufferSize, BYTE* buffer) noexcept override {
    return Swept("frame.CopyPixels", [&] { return real->CopyPixels(rect, stride, bufferSize, buffer); });
  }

 private:
  bool Answers(REFIID iid) const override {
    // The bitmap source is the base of the frame interface. It must be answered by the wrapper
    // too, or a query for it would hand out the real frame and go around the layer.
    return IsEqualIID(iid, IID_IWICBitmapFrameDecode) || IsEqualIID(iid, IID_IWICBitmapSource);
  }
};

class Decoder final : public Layer<IWICBitmapDecoder> {
 public:
  using Layer::Layer;
  HRESULT Initialize(IStream* stream, WICDecodeOptions options) noexcept override {
    return Swept("decoder.Initialize", [&] { return real->Initialize(stream, options); });
  }
  HRESULT GetContainerFormat(GUID* format) noexcept override {
    return Swept("decoder.GetContainerFormat", [&] { return real->GetContainerFormat(format); });
  }
  HRESULT GetFrameCount(UINT* count) noexcept override {
    return Swept("decoder.GetFrameCount", [&] { return real->GetFrameCount(count); });
  }
  HRESULT GetFrame(UINT index, IWICBitmapFrameDecode** frame) noexcept override {
    // Cleared before Swept, because an injected failure returns without running the code below and
    // the caller must still find null.
    if (frame != nullptr) *frame = nullptr;
    return Swept("decoder.GetFrame", [&] {
      IWICBitmapFrameDecode* made = nullptr;
      const HRESULT result = real->GetFrame(index, &made);
      return HandOut<FrameDecode>(result, made, frame);
    });
  }

 private:
  bool Answers(REFIID iid) const override { return IsEqualIID(iid, IID_IWICBitmapDecoder); }
};

class FrameEncode final : public Layer<IWICBitmapFrameEncode> {
 public:
  using Layer::Layer;
  HRESULT Initialize(IPropertyBag2* options) noexcept override {
    return Swept("frame-encode.Initialize", [&] { return real->Initialize(options); });
  }
  HRESULT SetSize(UINT width, UINT height) noexcept override {
    return Swept("frame-encode.SetSize", [&] { return real->SetSize(width, height); });
  }
  HRESULT SetResolution(double dpiX, double dpiY) noexcept override {
    return Swept("frame-encode.SetResolution", [&] { return real->SetResolution(dpiX, dpiY); });
  }
  HRESULT SetPixelFormat(WICPixelFormatGUID* format) noexcept override {
    return Swept("frame-encode.SetPixelFormat", [&] { return real->SetPixelFormat(format); });
  }
  HRESULT WritePixels(UINT lineCount, UINT stride, UINT bufferSize, BYTE* pixels) noexcept override {
    return Swept("frame-encode.WritePixels", [&] { return real->WritePixels(lineCount, stride, bufferSize, pixels); });
  }
  // The source is passed on as given, not unwrapped. If it is one of this layer's frames, the
  // component calls back into the wrapper at a greater depth.
  HRESULT WriteSource(IWICBitmapSource* source, WICRect* rect) noexcept override {
    return Swept("frame-encode.WriteSource", [&] { return real->WriteSource(source, rect); });
  }
  HRESULT Commit() noexcept override {
    return Swept("frame-encode.Commit", [&] { return real->Commit(); });
  }

 private:
  bool Answers(REFIID iid) const override { return IsEqualIID(iid, IID_IWICBitmapFrameEncode); }
};

class Encoder final : public Layer<IWICBitmapEncoder> {
 public:
  using Layer::Layer;
  HRESULT Initialize(IStream* stream, WICBitmapEncoderCacheOption cacheOption) noexcept override {
    return Swept("encoder.Initialize", [&] { return real->Initialize(stream, cacheOption); });
  }
  HRESULT GetContainerFormat(GUID* format) noexcept override {
    return Swept("encoder.GetContainerFormat", [&] { return real->GetContainerFormat(format); });
  }
  HRESULT CreateNewFrame(IWICBitmapFrameEncode** frame, IPropertyBag2** options) noexcept override {
    if (frame != nullptr) *frame = nullptr;
    return Swept("encoder.CreateNewFrame", [&] {
      IWICBitmapFrameEncode* made = nullptr;
      // A null out-pointer is passed on as null, so the real encoder decides what to do with it;
      // nothing is made then and HandOut has nothing to store. The options come from the real
      // encoder unwrapped, so calls on them are not fault points.
      const HRESULT result = real->CreateNewFrame(frame != nullptr ? &made : nullptr, options);
      return HandOut<FrameEncode>(result, made, frame);
    });
  }
  HRESULT Commit() noexcept override {
    return Swept("encoder.Commit", [&] { return real->Commit(); });
  }

 private:
  bool Answers(REFIID iid) const override { return IsEqualIID(iid, IID_IWICBitmapEncoder); }
};

class Factory final : public Layer<IWICImagingFactory> {
 public:
  using Layer::Layer;
  HRESULT CreateDecoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapDecoder** decoder) noexcept override {
    if (decoder != nullptr) *decoder = nullptr;
    return Swept("factory.CreateDecoder", [&] {
      IWICBitmapDecoder* made = nullptr;
      // As in CreateNewFrame, a null out-pointer reaches the real factory as null instead of being
      // hidden by the local variable.
      const HRESULT result = real->CreateDecoder(containerFormat, vendor, decoder != nullptr ? &made : nullptr);
      return HandOut<Decoder>(result, made, decoder);
    });
  }
  HRESULT CreateEncoder(REFGUID containerFormat, const GUID* vendor, IWICBitmapEncoder** encoder) noexcept override {
    if (encoder != nullptr) *encoder = nullptr;
    return Swept("factory.CreateEncoder", [&] {
      IWICBitmapEncoder* made = nullptr;
      const HRESULT result = real->CreateEncoder(containerFormat, vendor, encoder != nullptr ? &made : nullptr);
      return HandOut<Encoder>(result, made, encoder);
    });
  }

 private:
  bool Answers(REFIID iid) const override { return IsEqualIID(iid, IID_IWICImagingFactory); }
};

// Registered for the version-2 class; makes the real factory through the version-1
// class, which the component registers for the same factory.
class FactoryClass final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) noexcept override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IClassFactory) && !IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  // The class object is static and is not destroyed by its use count, so the counts are fixed
  // values that do not reach zero.
  ULONG AddRef() noexcept override { return 2; }
  ULONG Release() noexcept override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) noexcept override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    if (!IsEqualIID(iid, IID_IWICImagingFactory) && !IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
    ComPtr<IWICImagingFactory> real;
    {
      // Standing in for the factory's creation, which the filter's CoCreateInstance is.
      const platform::faults::SweepPause layerWork;
      // The version-1 class is needed here: while the registration stands, asking for version 2
      // would come back to this method and recurse.
      const HRESULT made = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IWICImagingFactory, real.PutVoid());
      if (FAILED(made)) return made;
    }
    IWICImagingFactory* wrapped = nullptr;
    // Detach gives the reference up and HandOut attaches it again, so it is neither lost nor
    // counted twice. The wrapper's first reference becomes the caller's; if the wrapper cannot be
    // made, the caller gets null and E_OUTOFMEMORY.
    const HRESULT result = HandOut<Factory>(S_OK, real.Detach(), &wrapped);
    *object = wrapped;
    return result;
  }
  HRESULT LockServer(BOOL) noexcept override { return S_OK; }
};

FactoryClass theFactoryClass;

}  // namespace

SweptImaging::SweptImaging() {
  // If registration fails, the constructor throws and the destructor does not run, so no cookie is
  // revoked that was not given out.
  if (FAILED(CoRegisterClassObject(CLSID_WICImagingFactory2, &theFactoryClass, CLSCTX_INPROC_SERVER,
                                   REGCLS_MULTIPLEUSE, &cookie))) {
    throw std::runtime_error("CoRegisterClassObject");
  }
}

// Ends the supply of new wrapped factories. Wrappers already handed out live on by their own use
// counts.
SweptImaging::~SweptImaging() { CoRevokeClassObject(cookie); }

LONG SweptImaging::LiveObjects() { return liveObjects.load(); }

}  // namespace filter_tests
