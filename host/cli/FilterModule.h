// FilterModule: the filter module loaded as a pipeline loads it, reached only through its exports.
#pragma once

#include <filesystem>

#include "host/memory/Ref.h"
#include "pipeline/FilterPipeline.h"
#include "server/ModuleExports.h"

namespace host::cli {

// dlopen, then DllMain(DLL_PROCESS_ATTACH); at the end DllMain(DLL_PROCESS_DETACH) and
// dlclose, but only when DllCanUnloadNow says no object of the module is alive: unloading
// code that a live object still runs would crash the process, so a module that still
// holds objects stays loaded until the process ends.
class FilterModule {
 public:
  // libxpsfilter.so in the folder of the running program.
  static std::filesystem::path DefaultPath();

  // Throws HostError when the module cannot be loaded, lacks one of its three exports or
  // refuses DllMain.
  explicit FilterModule(const std::filesystem::path& path);
  ~FilterModule();
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;

  // DllGetClassObject for the filter's class factory, then CreateInstance; the factory is
  // released before returning. Throws HostError with the failing call's code.
  memory::Ref<IPrintPipelineFilter> CreateFilter();
  // DllCanUnloadNow: S_OK when no filter or factory of the module is alive.
  HRESULT CanUnloadNow() const;

 private:
  void* handle_ = nullptr;
  DllMainFunction dllMain_ = nullptr;
  DllGetClassObjectFunction getClassObject_ = nullptr;
  DllCanUnloadNowFunction canUnloadNow_ = nullptr;
};

}  // namespace host::cli
