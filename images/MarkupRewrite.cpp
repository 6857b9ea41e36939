#include "images/MarkupRewrite.h"

#include <algorithm>
#include <map>
#include <new>

#include "common/ComPtr.h"
#include "common/FailureConvention.h"
#include "common/UniqueValue.h"
#include "images/ImageTranscoder.h"
#include "images/JpegPartName.h"
#include "images/LongestMatches.h"
#include "images/MarkupReferences.h"
#include "images/MarkupText.h"
#include "images/PartReference.h"

namespace {

constexpr DWORD kSeekFromStart = 0;
constexpr DWORD kSeekFromEnd = 2;
constexpr ULONGLONG kLargestMarkup = 0xFFFFFFFFu;

// A reference in a URI position is replaced by the new name as an attribute's text.
std::u16string EscapeForAttribute(std::u16string_view name) {
  std::u16string escaped;
  escaped.reserve(name.size());
  for (char16_t c : name) {
    switch (c) {
      case u'&': escaped += u"&amp;"; break;
      case u'<': escaped += u"&lt;"; break;
      case u'>': escaped += u"&gt;"; break;
      case u'"': escaped += u"&quot;"; break;
      case u'\'': escaped += u"&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string EncodeName(const MarkupText& text, std::u16string_view name) {
  std::string encoded = text.Encode(name);
  if (encoded.empty() && !name.empty()) {
    // An empty text would replace the image's references with nothing: the page is
    // failed, as for a name that is not found.
    throw hr_error(E_FAIL);
  }
  return encoded;
}

struct EncodedChange {
  std::string newText;
  std::string newAttributeText;
};

struct Span {
  std::size_t begin;
  std::size_t end;
  std::size_t change;
};

}  // namespace

RewrittenMarkup ReplacePartNames(std::string_view markup, std::u16string_view pageName,
                                 const std::vector<NameChange>& changes) {
  const MarkupText text(markup, DetectMarkupEncoding(markup));
  std::vector<EncodedChange> encoded;
  encoded.reserve(changes.size());
  std::vector<std::string> oldTexts;  // in the markup's encoding, as the search takes them
  oldTexts.reserve(changes.size());
  std::map<std::u16string, std::size_t, std::less<>> byName;
  std::map<std::string, std::size_t> byKey;
  std::size_t longestName = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const NameChange& change = changes[i];
    EncodedChange& names = encoded.emplace_back();
    oldTexts.push_back(EncodeName(text, change.oldName));
    names.newText = EncodeName(text, change.newName);
    names.newAttributeText = EncodeName(text, EscapeForAttribute(change.newName));
    byName.emplace(change.oldName, i);
    // A name whose key could not be made matches by its exact spelling only.
    if (std::string key = PartNameKey(change.oldName); !key.empty()) byKey.emplace(std::move(key), i);
    longestName = std::max(longestName, change.oldName.size());
  }

  // References by URI. A percent-encoded character spells up to nine units, and dot
  // segments may come before the name. A reference that spells an old name exactly is
  // that name's, even when another listed name is equivalent to it.
  std::vector<Span> spans;
  for (const MarkupReference& reference : FindMarkupReferences(text, 9 * longestName + 1024)) {
    const std::u16string uri = ResolveCharacterReferences(text.Decode(reference.begin, reference.end));
    if (const std::optional<std::u16string> name = ResolvePartReference(pageName, uri)) {
      if (auto exact = byName.find(*name); exact != byName.end()) {
        spans.push_back({reference.begin, reference.end, exact->second});
      } else if (auto found = byKey.find(PartNameKey(*name)); found != byKey.end()) {
        spans.push_back({reference.begin, reference.end, found->second});
      }
    }
  }
  LongestMatches exact(oldTexts, markup);

  RewrittenMarkup result;
  result.replaced.assign(changes.size(), 0);
  result.markup.reserve(markup.size());
  std::size_t copied = 0;  // bytes of `markup` already in the result
  const auto replace = [&](std::size_t begin, std::size_t end, const std::string& with) {
    result.markup.append(markup.substr(copied, text.ByteOffset(begin) - copied));
    result.markup.append(with);
    copied = text.ByteOffset(end);
  };
  std::size_t nextSpan = 0;
  std::size_t at = 0;
  while (at < text.Size()) {
    while (nextSpan < spans.size() && spans[nextSpan].begin < at) {
      ++nextSpan;  // inside an exact occurrence already replaced
    }
    if (nextSpan < spans.size() && spans[nextSpan].begin == at) {
      const Span& span = spans[nextSpan++];
      replace(span.begin, span.end, encoded[span.change].newAttributeText);
      ++result.replaced[span.change];
      at = span.end;
      continue;
    }
    if (const std::size_t best = exact.At(text.ByteOffset(at)); best != LongestMatches::kNone) {
      const std::size_t end = at + oldTexts[best].size() / text.UnitWidth();
      replace(at, end, encoded[best].newText);
      ++result.replaced[best];
      at = end;
      continue;
    }
    at += text.CharacterUnits(at);
  }
  result.markup.append(markup.substr(copied));
  return result;
}

HRESULT RewritePageMarkup(IFixedPage* page, const ReplacementList& list) noexcept try {
  ComPtr<IFixedPage> markupPage(page);
  ComPtr<IPrintReadStream> source;
  RETURN_IF_FAILED(markupPage->GetStream(source.Put()));
  ULONGLONG length = 0;
  RETURN_IF_FAILED(source->Seek(0, kSeekFromEnd, &length));
  if (length > kLargestMarkup) {
    return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }
  std::string markup;
  try {
    markup.resize(static_cast<std::size_t>(length));
  } catch (...) {
    return E_OUTOFMEMORY;  // std::length_error too: it is memory that is lacking
  }
  RETURN_IF_FAILED(source->Seek(0, kSeekFromStart, nullptr));
  std::size_t read = 0;
  unsigned emptyReads = 0;
  while (read < markup.size()) {
    ULONG got = 0;
    BOOL endOfStream = FALSE;
    const auto asked = static_cast<ULONG>(markup.size() - read);
    RETURN_IF_FAILED(source->ReadBytes(markup.data() + read, asked, &got, &endOfStream));
    if (got > asked) {
      return E_UNEXPECTED;  // the stream wrote past what it was given, or miscounts
    }
    read += got;
    if (endOfStream) {
      break;
    }
    RETURN_IF_FAILED(CountEmptyRead(got, emptyReads));
  }
  markup.resize(read);

  UniqueBstr pageName;
  RETURN_IF_FAILED(markupPage->GetUri(pageName.Put()));
  std::vector<NameChange> changes;
  for (const ImageReplacement& record : list) {
    std::u16string newName;
    RETURN_IF_FAILED(MakeJpegPartName(record, newName));
    changes.push_back({record.oldName, std::move(newName)});
  }
  RewrittenMarkup rewritten;
  try {
    const BSTR name = pageName.Get();
    rewritten = ReplacePartNames(markup, name != nullptr ? std::u16string_view(name) : std::u16string_view(), changes);
  } catch (const hr_error& error) {
    return error.code();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  if (std::find(rewritten.replaced.begin(), rewritten.replaced.end(), 0u) != rewritten.replaced.end()) {
    return E_FAIL;
  }
  markup = std::string();  // only one copy of a large page at a time

  ComPtr<IPrintWriteStream> target;
  RETURN_IF_FAILED(markupPage->GetWriteStream(target.Put()));
  RETURN_IF_FAILED(WriteAllBytes(target.Get(), reinterpret_cast<const BYTE*>(rewritten.markup.data()),
                                 rewritten.markup.size()));
  static_cast<void>(target->Close());
  return S_OK;
} catch (...) {
  return ResultFromCaughtException();
}
