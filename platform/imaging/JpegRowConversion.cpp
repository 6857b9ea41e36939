// The decoding worker's conversion of decoded rows into a JPEG's: the profile's plan and a band converter.
#include "JpegRowConversion.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "ColorTransform.h"
#include "ImagingError.h"
#include "JxrDecoder.h"
#include "PixelConversion.h"
#include "PixelFormatTable.h"
#include "WorkerThread.h"
#include "platform/imaging/ImagingTypes.h"

namespace platform::imaging {
namespace {

// Helper threads that each convert one slice of a band's rows while the caller converts the
// first: for a costly transform, where a pixel costs more than decoding it. Each slice has a
// RowConverter of its own (its scratch rows); the transform they share keeps no cache for
// that reason (ColorTransform). A helper that could not be started leaves its slice to the
// caller, so the rows come out the same however many threads there are.
class SliceCrew {
 public:
  using Job = void (*)(void* context, unsigned slice);

  explicit SliceCrew(unsigned helpers) : threads_(helpers) {
    for (unsigned i = 0; i < helpers; ++i)
      if (threads_[i].Start([this, i] { Serve(i + 1); })) started_.push_back(i + 1);
  }
  ~SliceCrew() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (WorkerThread& thread : threads_) thread.Join();
  }
  SliceCrew(const SliceCrew&) = delete;
  SliceCrew& operator=(const SliceCrew&) = delete;

  // job(context, slice) for every slice from 0 to `slices` - 1, back when all are done.
  void Run(unsigned slices, Job job, void* context) {
    {
      std::lock_guard guard(lock_);
      job_ = job;
      context_ = context;
      slices_ = slices;
      pending_ = 0;
      for (const unsigned slice : started_)
        if (slice < slices) ++pending_;
      ++generation_;
    }
    wake_.notify_all();
    job(context, 0);
    // Slices whose helper never started are the caller's.
    for (unsigned slice = 1; slice < slices; ++slice)
      if (std::find(started_.begin(), started_.end(), slice) == started_.end()) job(context, slice);
    std::unique_lock guard(lock_);
    done_.wait(guard, [this] { return pending_ == 0; });
  }

 private:
  void Serve(unsigned slice) {
    std::uint64_t seen = 0;
    std::unique_lock guard(lock_);
    for (;;) {
      wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (slice >= slices_) continue;
      const Job job = job_;
      void* const context = context_;
      guard.unlock();
      job(context, slice);
      guard.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job job_ = nullptr;
  void* context_ = nullptr;
  unsigned slices_ = 0;
  unsigned pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::vector<WorkerThread> threads_;
  std::vector<unsigned> started_;  // the slices that have a helper of their own
};

class Conversion final : public JpegRowConversion {
 public:
  Conversion(const PixelFormatInfo& format, JpegLayout layout, std::uint32_t width, ColorPlan plan, unsigned threads)
      : format_(format), width_(width), plan_(std::move(plan)) {
    // Only a costly transform is worth the threads, and only one that keeps no cache may be
    // shared by them.
    const bool shared = plan_.transform != nullptr && plan_.transform->Costly();
    const unsigned slices = shared ? std::clamp(threads, 1u, kMaxWorkerThreads) : 1u;
    for (unsigned i = 0; i < slices; ++i)
      converters_.push_back(std::make_unique<BandConverter>(format, layout, width, plan_.transform.get()));
    if (slices > 1) crew_ = std::make_unique<SliceCrew>(slices - 1);
  }

  std::uint32_t StoredRowBytes() const override { return RowBytes(format_, width_); }
  bool IsCopy() const override { return converters_.front()->IsCopy(); }
  bool CarriesProfile() const override { return plan_.carryProfile; }
  void Convert(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to, std::size_t toStride,
               std::uint32_t rows) override {
    const unsigned slices = std::min<unsigned>(static_cast<unsigned>(converters_.size()), rows);
    if (slices <= 1) {
      converters_.front()->Convert(from, fromStride, to, toStride, rows);
      return;
    }
    Band band{this, from, fromStride, to, toStride, rows, (rows + slices - 1) / slices};
    crew_->Run(slices, &ConvertSlice, &band);
  }

 private:
  struct Band {
    Conversion* conversion;
    const std::uint8_t* from;
    std::size_t fromStride;
    std::uint8_t* to;
    std::size_t toStride;
    std::uint32_t rows;
    std::uint32_t perSlice;
  };
  static void ConvertSlice(void* context, unsigned slice) {
    const Band& band = *static_cast<const Band*>(context);
    const std::uint32_t first = slice * band.perSlice;
    if (first >= band.rows) return;
    const std::uint32_t count = std::min(band.rows - first, band.perSlice);
    band.conversion->converters_[slice]->Convert(band.from + band.fromStride * first, band.fromStride,
                                                 band.to + band.toStride * first, band.toStride, count);
  }

  const PixelFormatInfo& format_;
  std::uint32_t width_;
  ColorPlan plan_;  // before the converters, which hold its transform
  std::vector<std::unique_ptr<BandConverter>> converters_;  // one a slice
  std::unique_ptr<SliceCrew> crew_;  // last: its threads end before the converters go
};

}  // namespace

std::unique_ptr<JpegRowConversion> MakeJpegRowConversionForImage(const std::array<std::uint8_t, 16>& pixelFormat,
                                                                 std::uint8_t jpegLayout, std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::span<const std::uint8_t> profile,
                                                                 unsigned threads) {
  GUID guid;
  std::memcpy(&guid, pixelFormat.data(), sizeof guid);
  const PixelFormatInfo* format = FindPixelFormat(guid);
  if (format == nullptr) throw JxrError(JxrError::Kind::BadImage, "pixel format without a layout");
  if (jpegLayout > static_cast<std::uint8_t>(JpegLayout::Bgra))
    throw JxrError(JxrError::Kind::BadImage, "no such JPEG layout");
  const JpegLayout layout = static_cast<JpegLayout>(jpegLayout);
  try {
    return std::make_unique<Conversion>(*format, layout, width,
                                        ColorPlan::For(profile, *format, layout, std::uint64_t{width} * height), threads);
  } catch (const ImagingError& error) {
    if (error.code() == WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT) throw JxrError(JxrError::Kind::UnsupportedFormat, error.what());
    throw JxrError(JxrError::Kind::BadImage, error.what());
  }
}

std::unique_ptr<JpegRowConversion> MakeJpegRowConversion(const std::array<std::uint8_t, 16>& pixelFormat,
                                                         std::uint8_t jpegLayout, std::uint32_t width,
                                                         std::span<const std::uint8_t> profile, unsigned threads) {
  return MakeJpegRowConversionForImage(pixelFormat, jpegLayout, width, 0, profile, threads);
}

}  // namespace platform::imaging
