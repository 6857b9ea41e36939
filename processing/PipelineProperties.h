// PipelineProperties: reads the job's properties from the pipeline's property bag once
// each and caches them for the run.
#pragma once

#include "common/ComPtr.h"
#include "common/SharedWideString.h"
#include "processing/IPipelineProperties.h"

// Property bag keys.
inline constexpr const WCHAR* kPrinterNameKey = u"PrinterName";
inline constexpr const WCHAR* kProgressReportKey = u"ProgressReport";
inline constexpr const WCHAR* kPrinterHandleKey = u"PrinterHandle";
inline constexpr const WCHAR* kPerUserPrintTicketKey = u"PerUserPrintTicket";
inline constexpr const WCHAR* kUserSecurityTokenKey = u"UserSecurityToken";
inline constexpr const WCHAR* kPrintJobIdKey = u"PrintJobId";
inline constexpr const WCHAR* kXpsRasterizationFactoryKey = u"MS_IXpsRasterizationFactory";

// A cached value counts as fetched once it is non-empty: a printer name of at least one
// code unit, a non-null interface or stream, a non-zero handle, token or job id. Values
// that do not count are fetched again at the next call.
//
// Interface and string properties must carry the matching VARIANT type (VT_UNKNOWN or
// VT_DISPATCH, VT_BSTR); any other type gives DISP_E_TYPEMISMATCH. Handles and the
// token are read as the pointer-width value word, the job id as its first 32 bits.
class PipelineProperties final : public IPipelineProperties {
 public:
  // Takes a reference to the bag (which may be null: every fetch then fails).
  explicit PipelineProperties(IPrintPipelinePropertyBag* bag) noexcept;

  HRESULT GetPrinterName(BSTR* name) noexcept override;
  HRESULT GetProgressReport(IPrintPipelineProgressReport** report) noexcept override;
  HRESULT GetPrinterHandle(HANDLE* handle) noexcept override;
  HRESULT GetPerUserPrintTicket(IStream** ticket) noexcept override;
  HRESULT GetUserSecurityToken(HANDLE* token) noexcept override;
  HRESULT GetPrintJobId(ULONG* jobId) noexcept override;
  HRESULT GetXpsRasterizationFactory(IXpsRasterizationFactory** factory) noexcept override;

 private:
  HRESULT FetchProperty(const WCHAR* key, VARIANT* value);
  HRESULT FetchInterface(const WCHAR* key, REFIID riid, void** cache, bool takeOutOfBag);
  HRESULT FetchValueWord(const WCHAR* key, UINT_PTR* word);

  // Declaration order is release order, reversed: the bag goes last.
  ComPtr<IPrintPipelinePropertyBag> bag;
  SharedWideString printerName;
  ComPtr<IPrintPipelineProgressReport> progressReport;
  HANDLE printerHandle = nullptr;
  ComPtr<IStream> perUserPrintTicket;
  HANDLE userSecurityToken = nullptr;
  ULONG printJobId = 0;
  ComPtr<IXpsRasterizationFactory> rasterizationFactory;
};

// A new PipelineProperties over `bag` with one reference, owned by the returned holder.
// Raises std::bad_alloc when it cannot be allocated.
ComPtr<IPipelineProperties> CreatePipelineProperties(IPrintPipelinePropertyBag* bag);
