/*
 * Loads a shared library, looks up its three entry points and makes pipeline filters through its
 * class factory. The constructor does everything that can go wrong with loading, so an object that
 * exists has a handle, three non-null function pointers and an attached module, and the other
 * methods call them unchecked. A filter must be released before the FilterModule goes, or the
 * destructor finds the module busy and leaves it loaded.
 */
#include "host/cli/FilterModule.h"

#include <dlfcn.h>

#include <system_error>

#include "host/cli/HResultNames.h"
#include "host/cli/HostError.h"
#include "platform/module/Module.h"
#include "server/FilterIdentifiers.h"

namespace host::cli {
namespace {

constexpr char kModuleFileName[] = "libxpsfilter.so";

template <typename Function>
Function Export(void* handle, const char* name, const std::filesystem::path& path) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    throw HostError(E_FAIL, "the filter module " + path.string() + " has no export " + name);
  }
  return reinterpret_cast<Function>(symbol);
}

}  // namespace

// /usr/bin/xpsfilter gives /usr/bin/libxpsfilter.so. When the link cannot be read the bare name is
// returned, which the constructor turns into ./libxpsfilter.so, in the current directory.
std::filesystem::path FilterModule::DefaultPath() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return kModuleFileName;
  }
  return program.parent_path() / kModuleFileName;
}

FilterModule::FilterModule(const std::filesystem::path& path) {
  // A name without a slash would make dlopen search the library path instead of
  // loading the file the user named.
  const std::filesystem::path file = path.has_parent_path() ? path : std::filesystem::path(".") / path;
  // RTLD_NOW resolves the symbols here, so an incomplete module fails at loading and not in the
  // middle of a job.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    throw HostError(E_FAIL, "cannot load the filter module: " + std::string(reason ? reason : path.string()));
  }
  try {
    dllMain_ = Export<DllMainFunction>(handle_, "DllMain", path);
    getClassObject_ = Export<DllGetClassObjectFunction>(handle_, "DllGetClassObject", path);
    canUnloadNow_ = Export<DllCanUnloadNowFunction>(handle_, "DllCanUnloadNow", path);
    if (!dllMain_(handle_, DLL_PROCESS_ATTACH, nullptr)) {
      throw HostError(E_FAIL, "the filter module " + path.string() + " refused to attach");
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so the handle must be closed here.
    dlclose(handle_);
    throw;
  }
}

FilterModule::~FilterModule() {
  if (canUnloadNow_() != S_OK) {
    return;
  }
  dllMain_(handle_, DLL_PROCESS_DETACH, nullptr);
  dlclose(handle_);
}

memory::Ref<IPrintPipelineFilter> FilterModule::CreateFilter() {
  memory::Ref<IClassFactory> factory;
  HRESULT hr = getClassObject_(CLSID_XpsHdPhotoFilter, IID_IClassFactory, factory.PutVoid());
  // Success with a null pointer also counts as failure; E_POINTER then keeps Code() a failing
  // HRESULT.
  if (FAILED(hr) || !factory) {
    throw HostError(FAILED(hr) ? hr : E_POINTER, "DllGetClassObject failed: " + DescribeHResult(hr));
  }
  memory::Ref<IPrintPipelineFilter> filter;
  hr = factory->CreateInstance(nullptr, IID_IPrintPipelineFilter, filter.PutVoid());
  if (FAILED(hr) || !filter) {
    throw HostError(FAILED(hr) ? hr : E_POINTER, "the filter could not be created: " + DescribeHResult(hr));
  }
  return filter;
}

HRESULT FilterModule::CanUnloadNow() const { return canUnloadNow_(); }

}  // namespace host::cli
