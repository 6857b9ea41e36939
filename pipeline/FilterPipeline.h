// The filter pipeline's services to a filter: its connections, properties and control.
#pragma once

#include "pipeline/DocumentFlow.h"

inline constexpr IID IID_IPrintPipelineFilter = {0xd8b370a8, 0xbc05, 0x4c07, {0x9b, 0x59, 0x48, 0x4e, 0x5e, 0xb8, 0x0e, 0x79}};
inline constexpr IID IID_IInterFilterCommunicator = {0x7188d6ab, 0x501e, 0x4b95, {0x90, 0x51, 0x84, 0x40, 0x3c, 0x55, 0x7f, 0xb3}};
inline constexpr IID IID_IPrintPipelinePropertyBag = {0xb5c586d3, 0x274c, 0x40f1, {0xa4, 0x30, 0xd7, 0x27, 0x53, 0xee, 0x42, 0x38}};
inline constexpr IID IID_IPrintPipelineManagerControl = {0x09887957, 0xf76f, 0x4351, {0x83, 0x4a, 0x6a, 0x19, 0x71, 0xf9, 0x17, 0x6c}};
inline constexpr IID IID_IPrintPipelineProgressReport = {0x9747978c, 0xfad3, 0x4a81, {0xbb, 0x71, 0x0b, 0xeb, 0x3c, 0x92, 0x96, 0x59}};
inline constexpr IID IID_IXpsRasterizationFactory = {0x5158d090, 0xd7f5, 0x43e4, {0xb1, 0x57, 0xb2, 0x08, 0x1d, 0xde, 0x13, 0x4e}};
inline constexpr IID IID_IImgErrorInfo = {0x34a2ffac, 0xcf0f, 0x4cc1, {0x8d, 0x62, 0x92, 0x35, 0x7a, 0x82, 0x70, 0x44}};

struct IInterFilterCommunicator : IUnknown {
  // The object the filter reads parts from (it answers IID_IXpsDocumentProvider).
  virtual HRESULT RequestReader(void** reader) = 0;
  // The object the filter sends parts to (it answers IID_IXpsDocumentConsumer).
  virtual HRESULT RequestWriter(void** writer) = 0;
};

// The job's properties by name. GetProperty fills a VARIANT the caller initialised and
// clears; a missing key gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
struct IPrintPipelinePropertyBag : IUnknown {
  virtual HRESULT AddProperty(LPCWSTR name, const VARIANT* value) = 0;
  virtual HRESULT GetProperty(LPCWSTR name, VARIANT* value) = 0;
  virtual BOOL DeleteProperty(LPCWSTR name) = 0;
};

struct IImgErrorInfo : IUnknown {};

struct IPrintPipelineManagerControl : IUnknown {
  // Asks the pipeline to end the job for `reason`.
  virtual HRESULT RequestShutdown(HRESULT reason, IImgErrorInfo* errorInfo) = 0;
  virtual HRESULT FilterFinished() = 0;
};

enum EXpsJobConsumption : DWORD {
  XpsJob_DocumentSequenceAdded = 0,
  XpsJob_FixedDocumentAdded = 1,
  XpsJob_FixedPageAdded = 2,
};

struct IPrintPipelineProgressReport : IUnknown {
  virtual HRESULT ReportProgress(EXpsJobConsumption update) = 0;
};

struct IXpsRasterizationFactory : IUnknown {};

// The filter, as the pipeline drives it.
struct IPrintPipelineFilter : IUnknown {
  virtual HRESULT InitializeFilter(IInterFilterCommunicator* communicator,
                                   IPrintPipelinePropertyBag* propertyBag,
                                   IPrintPipelineManagerControl* managerControl) = 0;
  virtual HRESULT ShutdownOperation() = 0;
  // Runs the whole job on the calling thread and returns when it is done.
  virtual HRESULT StartOperation() = 0;
};
