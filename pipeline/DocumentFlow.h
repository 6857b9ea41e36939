// The part stream between filters: the provider the filter reads from, the consumer it writes to.
#pragma once

#include "pipeline/Parts.h"

inline constexpr IID IID_IXpsDocumentProvider = {0xe91ac05b, 0x80dc, 0x42dd, {0xbb, 0x36, 0xdc, 0xea, 0x2f, 0xcb, 0x34, 0x45}};
inline constexpr IID IID_IXpsDocumentConsumer = {0xf013597f, 0x266a, 0x4f0a, {0x8e, 0xc6, 0xe3, 0x0c, 0x7c, 0x91, 0xdd, 0xb5}};

struct IXpsDocumentProvider : IUnknown {
  // The next part in document order (one reference); success with a null part means the
  // parts have ended.
  virtual HRESULT GetXpsPart(IUnknown** part) = 0;
};

struct IXpsDocumentConsumer : IUnknown {
  virtual HRESULT SendXpsUnknown(IUnknown* part) = 0;
  virtual HRESULT SendXpsDocument(IXpsDocument* document) = 0;
  virtual HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) = 0;
  virtual HRESULT SendFixedDocument(IFixedDocument* document) = 0;
  virtual HRESULT SendFixedPage(IFixedPage* page) = 0;
  // No part may be sent after it.
  virtual HRESULT CloseSender() = 0;
  // A new, empty part under `uri`, as IID_IPartPrintTicket, IID_IPartImage or
  // IID_IPartResourceDictionary (one reference in *part), and the stream that writes its
  // content (one reference); E_NOINTERFACE for another kind, both out-pointers null on
  // any failure. The content is the stream's bytes once it is closed. A new part reaches
  // the output only as a resource or ticket of a part sent: a dictionary, added to its
  // page with SetPagePart, is written with the page, and the resources it names must be
  // the page's resources too (the page requires them).
  virtual HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) = 0;
};
