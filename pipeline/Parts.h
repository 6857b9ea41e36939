// The XPS parts that travel through the pipeline, and the iterator over a page's resources.
#pragma once

#include "pipeline/Streams.h"
#include "platform/com/Automation.h"

inline constexpr IID IID_IPartBase = {0x1fa7ce5f, 0x147a, 0x4262, {0x83, 0x97, 0x04, 0x4b, 0xd6, 0x08, 0x82, 0x52}};
inline constexpr IID IID_IXpsDocument = {0xda763000, 0x28ac, 0x4ad2, {0xba, 0x49, 0x84, 0xf3, 0x1a, 0x3e, 0x04, 0x26}};
inline constexpr IID IID_IFixedDocumentSequence = {0xc92bc5ef, 0xb2b5, 0x4634, {0x91, 0xca, 0x4c, 0x4e, 0x93, 0x55, 0x44, 0x33}};
inline constexpr IID IID_IFixedDocument = {0x9fc8489a, 0xb599, 0x46cb, {0xaa, 0xe1, 0x32, 0x78, 0x09, 0xcf, 0x76, 0xa2}};
inline constexpr IID IID_IFixedPage = {0x7984c917, 0x4bf3, 0x4b5c, {0xa2, 0xc2, 0x94, 0xa1, 0x6b, 0xc2, 0xe8, 0x75}};
inline constexpr IID IID_IPartImage = {0x558d4bfc, 0x011c, 0x413a, {0xa7, 0x09, 0x9f, 0xcd, 0xb3, 0x68, 0xda, 0xfc}};
inline constexpr IID IID_IPartPrintTicket = {0x87ba33d0, 0x3716, 0x493f, {0x8a, 0x5f, 0x08, 0x09, 0x54, 0x46, 0x27, 0x2a}};
inline constexpr IID IID_IPartDiscardControl = {0x6beee012, 0x281c, 0x4d79, {0x9e, 0xf7, 0xc5, 0x12, 0x82, 0x45, 0x47, 0x06}};
inline constexpr IID IID_IPartFont = {0x94b47b92, 0x6533, 0x4448, {0x86, 0x7d, 0xc5, 0x69, 0x57, 0x7a, 0x16, 0x10}};
inline constexpr IID IID_IPartColorProfile = {0x8f70250a, 0x8351, 0x4136, {0x84, 0xf0, 0x86, 0xea, 0x6e, 0x56, 0x89, 0x69}};
inline constexpr IID IID_IPartResourceDictionary = {0xa0d2bba1, 0xde93, 0x403a, {0xb3, 0x14, 0xa4, 0xa7, 0x4e, 0x94, 0x2a, 0x17}};
inline constexpr IID IID_IPartThumbnail = {0xc19be127, 0x46b4, 0x4c43, {0x81, 0x6b, 0x0b, 0xcc, 0xb1, 0x2f, 0x07, 0x5d}};
inline constexpr IID IID_IXpsPartIterator = {0xfd0a911f, 0x69a8, 0x4090, {0xbc, 0xc8, 0x85, 0x19, 0x1e, 0xe5, 0x7a, 0x84}};

// Every part has a name (its URI in the package) and content.
struct IPartBase : IUnknown {
  // The part's name, a BSTR that the caller frees with SysFreeString.
  virtual HRESULT GetUri(BSTR* uri) = 0;
  // A new read stream over the part's content; one reference.
  virtual HRESULT GetStream(IPrintReadStream** stream) = 0;
};

struct IPartPrintTicket : IPartBase {};

struct IPartImage : IPartBase {
  // The content type, a BSTR that the caller frees.
  virtual HRESULT GetImageProperties(BSTR* contentType) = 0;
  virtual HRESULT SetImageContent(LPCWSTR contentType) = 0;
};

struct IPartFont : IPartBase {
  virtual HRESULT GetFontProperties(BSTR* contentType) = 0;
};

struct IPartColorProfile : IPartBase {};
struct IPartResourceDictionary : IPartBase {};
struct IPartThumbnail : IPartBase {
  virtual HRESULT GetThumbnailProperties(BSTR* contentType) = 0;
};

// A part that tells the consumer which parts it may discard once a page is done.
struct IPartDiscardControl : IPartBase {
  virtual HRESULT GetDiscardProperties(BSTR* sentinelPage, BSTR* partToDiscard) = 0;
};

// The root of the package: the first part of a job.
struct IXpsDocument : IUnknown {
  virtual HRESULT GetThumbnail(IPartThumbnail** thumbnail) = 0;
  virtual HRESULT SetThumbnail(IPartThumbnail* thumbnail) = 0;
};

// GetPrintTicket gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the part has no ticket.
struct IFixedDocumentSequence : IPartBase {
  virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
  virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
};

struct IFixedDocument : IPartBase {
  virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
  virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
};

struct IXpsPartIterator : IUnknown {
  virtual HRESULT Reset() = 0;
  // Nonzero once every part has been visited.
  virtual BOOL IsDone() = 0;
  // The current part's name (a BSTR the caller frees) and the part (one reference).
  virtual HRESULT Current(BSTR* uri, IUnknown** part) = 0;
  virtual HRESULT Next() = 0;
};

// A fixed page: its markup (GetStream reads it, GetWriteStream replaces it), its ticket
// and its resources (images, fonts, colour profiles, resource dictionaries).
struct IFixedPage : IPartBase {
  virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
  virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
  // The resource of that name; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when there is none.
  virtual HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) = 0;
  // A write stream whose content, once closed, is the page's new markup.
  virtual HRESULT GetWriteStream(IPrintWriteStream** stream) = 0;
  // Adds a resource (an IPartBase) to the page under the part's own name.
  virtual HRESULT SetPagePart(IUnknown* part) = 0;
  virtual HRESULT DeleteResource(LPCWSTR uri) = 0;
  virtual HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) = 0;
};
