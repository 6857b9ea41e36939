#include "images/HdPhotoReplacer.h"

#include <new>
#include <stdexcept>

#include "common/ComPtr.h"
#include "common/HrError.h"
#include "common/UniqueValue.h"
#include "images/ImageReplacement.h"
#include "images/ImageTranscoder.h"
#include "images/JpegPartName.h"
#include "images/MarkupRewrite.h"
#include "platform/com/GuidText.h"

namespace {

constexpr char16_t kHdPhotoContentType[] = u"image/vnd.ms-photo";
constexpr char16_t kJpegContentType[] = u"image/jpeg";
constexpr char16_t kPngContentType[] = u"image/png";

// The text to compare content types with, as a BSTR. Raises std::bad_alloc.
UniqueBstr HdPhotoContentType() {
  UniqueBstr text(SysAllocString(kHdPhotoContentType));
  if (text.Get() == nullptr) {
    throw std::bad_alloc();
  }
  return text;
}

// The page's HD Photo images, in the order of its resources, each with a new GUID.
HRESULT ListHdPhotoImages(IFixedPage& page, ReplacementList& list) {
  ComPtr<IXpsPartIterator> resources;
  RETURN_IF_FAILED(page.GetXpsPartIterator(resources.Put()));
  static_cast<void>(resources->Reset());
  const UniqueBstr hdPhoto = HdPhotoContentType();
  while (!resources->IsDone()) {
    UniqueBstr name;
    ComPtr<IUnknown> resource;
    RETURN_IF_FAILED(resources->Current(name.Put(), resource.Put()));
    ComPtr<IPartImage> image;
    if (resource && SUCCEEDED(resource->QueryInterface(IID_IPartImage, image.PutVoid()))) {
      UniqueBstr contentType;
      RETURN_IF_FAILED(image->GetImageProperties(contentType.Put()));
      if (VarBstrCmp(contentType.Get(), hdPhoto.Get(), LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
        ImageReplacement record{name.Get() != nullptr ? std::u16string(name.Get()) : std::u16string(), GUID{}};
        RETURN_IF_FAILED(CoCreateGuid(&record.imageId));
        try {
          list.push_back(std::move(record));
        } catch (...) {
          return E_FAIL;
        }
      }
    }
    // An iterator that failed to move would show the same resource again, listing an
    // image twice (or for ever): its failure ends the listing.
    RETURN_IF_FAILED(resources->Next());
  }
  return S_OK;
}

// One image: transcoded, named, taken off the page and added again as a JPEG part (PNG
// where it has alpha, which the record keeps for its name in the markup). The new name is
// made before the old image goes, so that no failure to name it can leave the page
// without its image.
HRESULT ReplaceImage(IFixedPage& page, IXpsDocumentConsumer& writer, IWICImagingFactory* factory,
                     ImageReplacement& record) {
  ComPtr<IUnknown> resource;
  RETURN_IF_FAILED(page.GetPagePart(record.oldName.c_str(), resource.Put()));
  ComPtr<IPartImage> oldImage;
  RETURN_IF_FAILED(resource->QueryInterface(IID_IPartImage, oldImage.PutVoid()));
  ComPtr<IPrintReadStream> source;
  RETURN_IF_FAILED(oldImage->GetStream(source.Put()));
  ComPtr<IStream> hdPhoto;
  RETURN_IF_FAILED(CreateStreamOnHGlobal(nullptr, TRUE, hdPhoto.Put()));
  RETURN_IF_FAILED(CopyReadStreamToMemory(source.Get(), hdPhoto.Get()));
  ComPtr<IStream> jpeg;
  RETURN_IF_FAILED(CreateStreamOnHGlobal(nullptr, TRUE, jpeg.Put()));
  RETURN_IF_FAILED(TranscodeToJpeg(factory, jpeg.Get(), hdPhoto.Get(), &record.encoding));

  std::u16string newName;
  RETURN_IF_FAILED(MakeJpegPartName(record, newName));
  RETURN_IF_FAILED(page.DeleteResource(record.oldName.c_str()));
  ComPtr<IPartImage> newImage;
  ComPtr<IPrintWriteStream> target;
  RETURN_IF_FAILED(writer.GetNewEmptyPart(newName.c_str(), IID_IPartImage, newImage.PutVoid(), target.Put()));
  RETURN_IF_FAILED(CopyMemoryToWriteStream(jpeg.Get(), target.Get()));
  RETURN_IF_FAILED(
      newImage->SetImageContent(record.encoding == ImageEncoding::Png ? kPngContentType : kJpegContentType));
  return page.SetPagePart(newImage.Get());
}

}  // namespace

HRESULT HdPhotoReplacer(IUnknown* page, IXpsDocumentConsumer* writer) {
  if (page == nullptr || writer == nullptr) {
    return E_INVALIDARG;
  }
  ComPtr<IFixedPage> fixedPage;
  if (FAILED(page->QueryInterface(IID_IFixedPage, fixedPage.PutVoid()))) {
    return S_OK;
  }
  ReplacementList list;
  RETURN_IF_FAILED(ListHdPhotoImages(*fixedPage, list));
  if (list.empty()) {
    return S_OK;
  }

  {
    ComPtr<IWICImagingFactory> factory;
    RETURN_IF_FAILED(CreateImagingFactory(&factory));
    for (ImageReplacement& record : list) {
      RETURN_IF_FAILED(ReplaceImage(*fixedPage, *writer, factory.Get(), record));
    }
  }
  return RewritePageMarkup(fixedPage.Get(), writer, list);
}
