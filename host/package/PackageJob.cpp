/*
 * Opens a job from an input path and an output path, and ties together the objects that carry it
 * out. Open checks the paths, reads the input's structure, then creates one JobContext that the
 * reader and the writer share; errors and counts pass through it. The caller runs the filter
 * between Open and Commit, and Commit hands over to the writer.
 */
#include "host/package/PackageJob.h"

#include <system_error>

#include "host/package/JobContext.h"
#include "host/package/OutputPackage.h"
#include "host/package/PackageReader.h"
#include "host/package/PackageWriter.h"

namespace host::package {

class PackageJob::State {
 public:
  std::shared_ptr<JobContext> context;
  Ref<PackageReader> reader;
  Ref<PackageWriter> writer;
  bool committed = false;
};

namespace {

// An existing output is compared as a file, so a link to the input is recognised under another
// name. One that doesn't exist yet can be compared by its normalised path only.
bool SameFile(const std::filesystem::path& in, const std::filesystem::path& out) {
  std::error_code error;
  if (std::filesystem::exists(out, error)) {
    return std::filesystem::equivalent(in, out, error);
  }
  return std::filesystem::weakly_canonical(in, error) == std::filesystem::weakly_canonical(out, error);
}

}  // namespace

std::unique_ptr<PackageJob> PackageJob::Open(const std::filesystem::path& in, const std::filesystem::path& out,
                                             PackageLimits limits) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(in, error)) {
    throw PackageError(in.string() + ": " + (std::filesystem::exists(in, error) ? "not a file" : "no such file"));
  }
  if (SameFile(in, out)) {
    throw PackageError("the output " + out.string() + " is the input file");
  }
  if (std::filesystem::is_directory(out, error)) {
    throw PackageError("the output " + out.string() + " is a directory");
  }
  // The input is opened and its structure read before OutputPackage is made below, so an input
  // that is refused here never causes a temporary file to be created.
  std::shared_ptr<InputPackage> input = InputPackage::Open(in, limits);
  XpsStructure structure = ReadStructure(*input);
  auto state = std::make_unique<State>();
  state->context = std::make_shared<JobContext>(input, std::move(structure));
  std::uint64_t pages = state->context->Structure().pages;
  std::uint64_t size = std::filesystem::file_size(in, error);
  state->context->UpdateStats([&](PackageStats& stats) {
    stats.pagesTotal = pages;
    stats.bytesIn = size;
  });
  state->reader = PackageReader::Create(state->context);
  state->writer = PackageWriter::Create(state->context, std::make_unique<OutputPackage>(out, input));
  return std::unique_ptr<PackageJob>(new PackageJob(std::move(state)));
}

PackageJob::PackageJob(std::unique_ptr<State> state) : state_(std::move(state)) {}

PackageJob::~PackageJob() = default;

IXpsDocumentProvider* PackageJob::Reader() { return state_->reader.Get(); }

IXpsDocumentConsumer* PackageJob::Writer() { return state_->writer.Get(); }

void PackageJob::OnProgress(std::function<void(const PackageStats&)> callback) {
  state_->context->OnProgress(std::move(callback));
}

PackageStats PackageJob::Stats() const { return state_->context->Stats(); }

void PackageJob::Commit(std::function<bool()> stopRequested) {
  if (state_->committed) {
    throw PackageError("the output package is written already");
  }
  state_->writer->Commit(stopRequested);
  // Reached only when the writer's Commit didn't throw, so the flag means that the output is in
  // place.
  state_->committed = true;
}

std::optional<std::string> PackageJob::Error() const { return state_->context->Error(); }

}  // namespace host::package
