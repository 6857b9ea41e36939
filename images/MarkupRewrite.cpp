#include "images/MarkupRewrite.h"

#include <algorithm>
#include <map>
#include <new>

#include "common/ComPtr.h"
#include "common/FailureConvention.h"
#include "common/ScopeExit.h"
#include "common/UniqueValue.h"
#include "images/ImageTranscoder.h"
#include "images/JpegPartName.h"
#include "images/LongestMatches.h"
#include "images/MarkupReferences.h"
#include "images/MarkupText.h"
#include "images/PartReference.h"
#include "platform/com/GuidText.h"
#include "tickets/TicketStreams.h"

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

// Whether `c` may stand inside a part name as markup spells one, so that a name found
// next to it is only part of a longer one (/R/img1 in /R/img10.jpg). Quotes, white
// space, the markup's own delimiters, the separators of markup extensions and the start
// of a query or fragment end a name.
bool ContinuesName(char16_t c) {
  if (c >= 0x80) {
    return true;  // names may hold any character beyond ASCII
  }
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) {
    return true;
  }
  return std::u16string_view(u"-._~%!$&()*+;=:@/").find(c) != std::u16string_view::npos;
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

struct PartNameReplacer::Prepared {
  std::vector<EncodedChange> encoded;
  std::vector<std::string> oldTexts;  // in the markup's encoding, as the search takes them
  MatchNames names;
};

PartNameReplacer::PartNameReplacer(std::vector<NameChange> changes) : changes_(std::move(changes)) {
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    const NameChange& change = changes_[i];
    byName_.emplace(change.oldName, i);
    // A name whose key could not be made matches by its exact spelling only.
    if (std::string key = PartNameKey(change.oldName); !key.empty()) byKey_.emplace(std::move(key), i);
    longestName_ = std::max(longestName_, change.oldName.size());
  }
}

PartNameReplacer::~PartNameReplacer() = default;

// The Ansi encoding is the thread's code page, which does not change while a page is rewritten.
const PartNameReplacer::Prepared& PartNameReplacer::PreparedFor(MarkupEncoding encoding, const MarkupText& text) {
  std::unique_ptr<Prepared>& prepared = prepared_[encoding];
  if (prepared) {
    return *prepared;
  }
  std::vector<EncodedChange> encoded;
  encoded.reserve(changes_.size());
  std::vector<std::string> oldTexts;
  oldTexts.reserve(changes_.size());
  for (const NameChange& change : changes_) {
    EncodedChange& names = encoded.emplace_back();
    oldTexts.push_back(EncodeName(text, change.oldName));
    names.newText = EncodeName(text, change.newName);
    names.newAttributeText = EncodeName(text, EscapeForAttribute(change.newName));
  }
  MatchNames names(oldTexts);
  prepared.reset(new Prepared{std::move(encoded), std::move(oldTexts), std::move(names)});
  return *prepared;
}

RewrittenMarkup ReplacePartNames(std::string_view markup, std::u16string_view pageName,
                                 const std::vector<NameChange>& changes) {
  return PartNameReplacer(changes).Replace(markup, pageName);
}

RewrittenMarkup PartNameReplacer::Replace(std::string_view markup, std::u16string_view pageName) {
  const MarkupEncoding encoding = DetectMarkupEncoding(markup);
  const MarkupText text(markup, encoding);
  const Prepared& prepared = PreparedFor(encoding, text);
  const std::vector<EncodedChange>& encoded = prepared.encoded;
  const std::vector<std::string>& oldTexts = prepared.oldTexts;

  // References by URI. A percent-encoded character spells up to nine units, and dot
  // segments may come before the name. A reference that spells an old name exactly is
  // that name's, even when another listed name is equivalent to it.
  std::vector<Span> spans;
  for (const MarkupReference& reference : FindMarkupReferences(text, 9 * longestName_ + 1024)) {
    const std::u16string uri = ResolveCharacterReferences(text.Decode(reference.begin, reference.end));
    if (const std::optional<std::u16string> name = ResolvePartReference(pageName, uri)) {
      if (auto exact = byName_.find(*name); exact != byName_.end()) {
        spans.push_back({reference.begin, reference.end, exact->second});
      } else if (auto found = byKey_.find(PartNameKey(*name)); found != byKey_.end()) {
        spans.push_back({reference.begin, reference.end, found->second});
      }
    }
  }
  LongestMatches exact(prepared.names, markup);

  RewrittenMarkup result;
  result.replaced.assign(changes_.size(), 0);
  result.markup.reserve(markup.size());
  std::size_t copied = 0;  // bytes of `markup` already in the result
  const auto replace = [&](std::size_t begin, std::size_t end, const std::string& with) {
    result.markup.append(markup.substr(copied, text.ByteOffset(begin) - copied));
    result.markup.append(with);
    copied = text.ByteOffset(end);
  };
  // An exact occurrence counts only as a whole reference: neither the character before
  // it nor the one after it may continue a part name.
  const auto endsName = [&](std::size_t end) { return end >= text.Size() || !ContinuesName(text.At(end)); };
  bool afterNameCharacter = false;  // the character before `at`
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
      afterNameCharacter = true;
      continue;
    }
    std::size_t best = afterNameCharacter ? LongestMatches::kNone : exact.At(text.ByteOffset(at));
    while (best != LongestMatches::kNone && !endsName(at + oldTexts[best].size() / text.UnitWidth())) {
      best = exact.Shorter(best);
    }
    if (best != LongestMatches::kNone) {
      const std::size_t end = at + oldTexts[best].size() / text.UnitWidth();
      replace(at, end, encoded[best].newText);
      ++result.replaced[best];
      at = end;
      afterNameCharacter = true;
      continue;
    }
    const std::size_t units = text.CharacterUnits(at);
    // A double-byte character lies beyond ASCII.
    afterNameCharacter = units > 1 || ContinuesName(text.At(at));
    at += units;
  }
  result.markup.append(markup.substr(copied));
  return result;
}

namespace {

// The whole content of a part's read stream: the page markup or a dictionary.
HRESULT ReadPartContent(IPartBase& part, std::string& content) {
  ComPtr<IPrintReadStream> source;
  RETURN_IF_FAILED(part.GetStream(source.Put()));
  ULONGLONG length = 0;
  RETURN_IF_FAILED(source->Seek(0, kSeekFromEnd, &length));
  if (length > kLargestMarkup) {
    return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }
  try {
    content.resize(static_cast<std::size_t>(length));
  } catch (...) {
    return E_OUTOFMEMORY;  // std::length_error too: it is memory that is lacking
  }
  RETURN_IF_FAILED(source->Seek(0, kSeekFromStart, nullptr));
  std::size_t read = 0;
  unsigned emptyReads = 0;
  while (read < content.size()) {
    ULONG got = 0;
    BOOL endOfStream = FALSE;
    const auto asked = static_cast<ULONG>(content.size() - read);
    RETURN_IF_FAILED(source->ReadBytes(content.data() + read, asked, &got, &endOfStream));
    if (got > asked) {
      return E_UNEXPECTED;  // the stream wrote past what it was given, or miscounts
    }
    read += got;
    if (endOfStream) {
      break;
    }
    RETURN_IF_FAILED(CountEmptyRead(got, emptyReads));
  }
  content.resize(read);
  return S_OK;
}

// PartNameReplacer::Replace with its failures as HRESULTs.
HRESULT Rewrite(const std::string& markup, std::u16string_view partName, PartNameReplacer& replacer,
                RewrittenMarkup& rewritten) {
  try {
    rewritten = replacer.Replace(markup, partName);
  } catch (const hr_error& error) {
    return error.code();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

bool ReplacedAny(const RewrittenMarkup& rewritten) {
  return std::any_of(rewritten.replaced.begin(), rewritten.replaced.end(), [](std::size_t n) { return n != 0; });
}

// The name of a dictionary's new part: in the old one's folder, so that what it names
// relatively and is not rewritten stays where it was, with the GUID's text before the
// last segment's extension (after its end when it has none). E_FAIL when the GUID
// cannot be written as text or its text freed.
HRESULT MakeDictionaryPartName(std::u16string_view oldName, const GUID& id, std::u16string& output) {
  RPC_WSTR guidText = nullptr;
  if (UuidToStringW(&id, &guidText) != RPC_S_OK) {
    if (guidText != nullptr) {
      static_cast<void>(RpcStringFreeW(&guidText));
    }
    return E_FAIL;
  }
  ScopeExit freeText([&] { static_cast<void>(RpcStringFreeW(&guidText)); });
  try {
    const std::size_t segment = oldName.rfind(u'/');
    std::size_t dot = oldName.rfind(u'.');
    if (dot == std::u16string_view::npos || (segment != std::u16string_view::npos && dot < segment)) {
      dot = oldName.size();
    }
    std::u16string name(oldName.substr(0, dot));
    name.append(guidText);
    name.append(oldName.substr(dot));
    output = std::move(name);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  freeText.release();
  return RpcStringFreeW(&guidText) == RPC_S_OK ? S_OK : E_FAIL;
}

// One resource dictionary of the page.
struct PageDictionary {
  std::u16string name;
  ComPtr<IPartResourceDictionary> part;
  bool rewrite = false;
  // The other dictionaries of the page that its references name (indices).
  std::vector<std::size_t> names;
  std::u16string newName;
};

// The page's resource dictionaries, in the order of its resources.
HRESULT ListDictionaries(IFixedPage& page, std::vector<PageDictionary>& dictionaries) {
  ComPtr<IXpsPartIterator> resources;
  RETURN_IF_FAILED(page.GetXpsPartIterator(resources.Put()));
  static_cast<void>(resources->Reset());
  while (!resources->IsDone()) {
    UniqueBstr name;
    ComPtr<IUnknown> resource;
    RETURN_IF_FAILED(resources->Current(name.Put(), resource.Put()));
    ComPtr<IPartResourceDictionary> dictionary;
    if (resource && SUCCEEDED(resource->QueryInterface(IID_IPartResourceDictionary, dictionary.PutVoid()))) {
      PageDictionary& entry = dictionaries.emplace_back();
      entry.name = name.Get() != nullptr ? std::u16string(name.Get()) : std::u16string();
      entry.part = std::move(dictionary);
    }
    RETURN_IF_FAILED(resources->Next());
  }
  return S_OK;
}

// Which of the page's dictionaries `markup` (the dictionary `self`) names by URI. A
// remote dictionary naming another is more than the format allows, but a package may
// still hold one, and a dictionary rewritten must not be left named by one that is not.
std::vector<std::size_t> DictionariesNamed(std::string_view markup, std::u16string_view base,
                                           const std::map<std::string, std::size_t>& byKey, std::size_t longestName,
                                           std::size_t self) {
  std::vector<std::size_t> named;
  const MarkupText text(markup, DetectMarkupEncoding(markup));
  for (const MarkupReference& reference : FindMarkupReferences(text, 9 * longestName + 1024)) {
    const std::u16string uri = ResolveCharacterReferences(text.Decode(reference.begin, reference.end));
    if (const std::optional<std::u16string> name = ResolvePartReference(base, uri)) {
      if (auto found = byKey.find(PartNameKey(*name)); found != byKey.end() && found->second != self) {
        named.push_back(found->second);
      }
    }
  }
  return named;
}

// Reads every dictionary once: those that name an image of `images` are to be
// rewritten, and with them every dictionary that names one to be rewritten, however
// deep. Each of those gets its new name, and its change joins `changes`.
HRESULT PlanDictionaries(std::vector<PageDictionary>& dictionaries, PartNameReplacer& images,
                         std::vector<NameChange>& changes) {
  std::map<std::string, std::size_t> byKey;
  std::size_t longestName = 0;
  try {
    for (std::size_t i = 0; i < dictionaries.size(); ++i) {
      // A name whose key could not be made is found by no reference.
      if (std::string key = PartNameKey(dictionaries[i].name); !key.empty()) byKey.emplace(std::move(key), i);
      longestName = std::max(longestName, dictionaries[i].name.size());
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < dictionaries.size(); ++i) {
    PageDictionary& dictionary = dictionaries[i];
    std::string content;
    RETURN_IF_FAILED(ReadPartContent(*dictionary.part, content));
    RewrittenMarkup rewritten;
    RETURN_IF_FAILED(Rewrite(content, dictionary.name, images, rewritten));
    try {
      dictionary.names = DictionariesNamed(content, dictionary.name, byKey, longestName, i);
      if (ReplacedAny(rewritten)) {
        dictionary.rewrite = true;
        pending.push_back(i);
      }
    } catch (const hr_error& error) {
      return error.code();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  if (pending.empty()) {
    return S_OK;
  }
  try {
    // Who names whom, turned round: from each dictionary rewritten to those naming it.
    std::vector<std::vector<std::size_t>> namedBy(dictionaries.size());
    for (std::size_t i = 0; i < dictionaries.size(); ++i) {
      for (std::size_t named : dictionaries[i].names) namedBy[named].push_back(i);
    }
    while (!pending.empty()) {
      const std::size_t next = pending.back();
      pending.pop_back();
      for (std::size_t user : namedBy[next]) {
        if (!dictionaries[user].rewrite) {
          dictionaries[user].rewrite = true;
          pending.push_back(user);
        }
      }
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  for (PageDictionary& dictionary : dictionaries) {
    if (!dictionary.rewrite) {
      continue;
    }
    GUID id{};
    RETURN_IF_FAILED(CoCreateGuid(&id));
    RETURN_IF_FAILED(MakeDictionaryPartName(dictionary.name, id, dictionary.newName));
    try {
      changes.push_back({dictionary.name, dictionary.newName});
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  return S_OK;
}

// A dictionary written anew under its new name, and put on the page in the old one's place.
HRESULT ReplaceDictionary(IFixedPage& page, IXpsDocumentConsumer& writer, const PageDictionary& dictionary,
                          PartNameReplacer& replacer) {
  RewrittenMarkup rewritten;
  {
    std::string content;
    RETURN_IF_FAILED(ReadPartContent(*dictionary.part, content));
    RETURN_IF_FAILED(Rewrite(content, dictionary.name, replacer, rewritten));
  }
  ComPtr<IPartResourceDictionary> newDictionary;
  ComPtr<IPrintWriteStream> target;
  RETURN_IF_FAILED(writer.GetNewEmptyPart(dictionary.newName.c_str(), IID_IPartResourceDictionary,
                                          newDictionary.PutVoid(), target.Put()));
  RETURN_IF_FAILED(WriteAllBytes(target.Get(), reinterpret_cast<const BYTE*>(rewritten.markup.data()),
                                 rewritten.markup.size()));
  static_cast<void>(target->Close());
  RETURN_IF_FAILED(page.DeleteResource(dictionary.name.c_str()));
  return page.SetPagePart(newDictionary.Get());
}

}  // namespace

HRESULT RewritePageMarkup(IFixedPage* page, IXpsDocumentConsumer* writer, const ReplacementList& list) noexcept try {
  if (page == nullptr || writer == nullptr) {
    return E_INVALIDARG;
  }
  ComPtr<IFixedPage> markupPage(page);
  UniqueBstr pageName;
  RETURN_IF_FAILED(markupPage->GetUri(pageName.Put()));
  std::vector<NameChange> images;
  for (const ImageReplacement& record : list) {
    std::u16string newName;
    RETURN_IF_FAILED(MakeJpegPartName(record, newName));
    images.push_back({record.oldName, std::move(newName)});
  }
  std::vector<PageDictionary> dictionaries;
  RETURN_IF_FAILED(ListDictionaries(*markupPage, dictionaries));
  std::vector<NameChange> changes = images;
  {
    PartNameReplacer imageReplacer(std::move(images));
    RETURN_IF_FAILED(PlanDictionaries(dictionaries, imageReplacer, changes));
  }
  PartNameReplacer replacer(std::move(changes));

  RewrittenMarkup rewritten;
  {
    std::string markup;
    RETURN_IF_FAILED(ReadPartContent(*markupPage, markup));
    RETURN_IF_FAILED(Rewrite(markup, pageName.Get() != nullptr ? std::u16string_view(pageName.Get()) : std::u16string_view(),
                             replacer, rewritten));
  }  // only one copy of a large page at a time
  for (const PageDictionary& dictionary : dictionaries) {
    if (dictionary.rewrite) {
      RETURN_IF_FAILED(ReplaceDictionary(*markupPage, *writer, dictionary, replacer));
    }
  }
  if (!ReplacedAny(rewritten)) {
    return S_OK;  // the images were listed but never named: the markup stays as it is
  }

  ComPtr<IPrintWriteStream> target;
  RETURN_IF_FAILED(markupPage->GetWriteStream(target.Put()));
  RETURN_IF_FAILED(WriteAllBytes(target.Get(), reinterpret_cast<const BYTE*>(rewritten.markup.data()),
                                 rewritten.markup.size()));
  static_cast<void>(target->Close());
  return S_OK;
} catch (...) {
  return ResultFromCaughtException();
}
