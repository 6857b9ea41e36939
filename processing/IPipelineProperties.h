// IPipelineProperties: the filter's own accessor for the job's pipeline properties.
#pragma once

#include "common/ComObject.h"
#include "pipeline/FilterPipeline.h"
#include "platform/com/Stream.h"
#include "server/FilterIdentifiers.h"

// The getters in their table order. Each fetches its property from the bag on first use
// and hands out the cached value afterwards; none writes its out-parameter on failure.
struct PipelinePropertiesOperations : IUnknown {
  // Borrowed: the BSTR stays owned by the properties object; do not free it.
  virtual HRESULT GetPrinterName(BSTR* name) = 0;
  // One new reference.
  virtual HRESULT GetProgressReport(IPrintPipelineProgressReport** report) = 0;
  // Not duplicated: the handle remains the pipeline's.
  virtual HRESULT GetPrinterHandle(HANDLE* handle) = 0;
  // One new reference to the same memory stream every time; its position is wherever
  // the previous user left it.
  virtual HRESULT GetPerUserPrintTicket(IStream** ticket) = 0;
  // Not duplicated: the token remains the pipeline's.
  virtual HRESULT GetUserSecurityToken(HANDLE* token) = 0;
  virtual HRESULT GetPrintJobId(ULONG* jobId) = 0;
  // One new reference.
  virtual HRESULT GetXpsRasterizationFactory(IXpsRasterizationFactory** factory) = 0;
};

// The abstract class holds the use count and answers IID_IPipelineProperties and
// IID_IUnknown.
class IPipelineProperties : public ComObject<PipelinePropertiesOperations, IID_IPipelineProperties> {};
