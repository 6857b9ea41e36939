/*
 * Joins one input package to one output. Open checks both names, reads the input's structure and
 * builds a reader and a writer over one shared JobContext, where statistics, warnings and the
 * recorded error of both sides meet. The filter then pulls parts from Reader and pushes them to
 * Writer. Commit finishes the package through the writer, and TakeOutput refuses until that has
 * succeeded.
 */
#include "host/package/PackageJob.h"

#include <sys/stat.h>

#include <system_error>

#include "host/package/JobContext.h"
#include "host/package/OutputPackage.h"
#include "host/package/OutputTarget.h"
#include "host/package/PackageReader.h"
#include "host/package/PackageWriter.h"

namespace host::package {

class PackageJob::State {
 public:
  std::shared_ptr<JobContext> context;
  Ref<PackageReader> reader;
  Ref<PackageWriter> writer;
  OutputPackage* output = nullptr;  // the writer's
  bool committed = false;
};

namespace {

// The same file by any name, hard links and symbolic links too (`file` has no link left).
bool SameFile(const struct stat& input, const std::filesystem::path& file) {
  struct stat output {};
  // An output that does not exist yet fails the lstat and so counts as a different file.
  return lstat(file.c_str(), &output) == 0 && output.st_dev == input.st_dev && output.st_ino == input.st_ino;
}

}  // namespace

std::unique_ptr<PackageJob> PackageJob::Open(const std::filesystem::path& in, const PackageOutput& out,
                                             PackageLimits limits) {
  struct stat status {};
  // stat follows links, so a link to a regular file will do as input. The same status serves the
  // comparison with the output and bytesIn below.
  if (stat(in.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::error_code error;
    throw PackageError(in.string() + ": " + (std::filesystem::exists(in, error) ? "not a file" : "no such file"));
  }
  std::filesystem::path file;
  // Both refusals come before the input package is opened, so a bad output name costs no reading.
  // For an unnamed output `file` stays empty and is not used.
  if (out.kind == PackageOutput::Kind::kFile) {
    const OutputTarget target = ResolveOutput(out.name);
    if (target.kind != OutputTarget::Kind::kFile) {
      throw PackageError("cannot write " + out.name + ": not a regular file (a FIFO or a device takes a stream)");
    }
    if (SameFile(status, target.path)) {
      throw PackageError("the output " + out.name + " is the input file");
    }
    file = target.path;
  }
  std::shared_ptr<InputPackage> input = InputPackage::Open(in, limits);
  XpsStructure structure = ReadStructure(*input);
  auto state = std::make_unique<State>();
  state->context = std::make_shared<JobContext>(input, std::move(structure));
  std::uint64_t pages = state->context->Structure().pages;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  state->context->UpdateStats([&](PackageStats& stats) {
    stats.pagesTotal = pages;
    stats.bytesIn = size;
  });
  state->reader = PackageReader::Create(state->context);
  auto output = out.kind == PackageOutput::Kind::kFile
                    ? std::make_unique<OutputPackage>(file, input)
                    : std::make_unique<OutputPackage>(OutputPackage::Unnamed{out.name, out.fallbackFolder}, input);
  // Taken before the move below: the writer owns the package from then on, and TakeOutput still
  // has to reach it.
  state->output = output.get();
  state->writer = PackageWriter::Create(state->context, std::move(output));
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<PackageJob>(new PackageJob(std::move(state)));
}

PackageJob::PackageJob(std::unique_ptr<State> state) : state_(std::move(state)) {}

PackageJob::~PackageJob() = default;

IXpsDocumentProvider* PackageJob::Reader() { return state_->reader.Get(); }

IXpsDocumentConsumer* PackageJob::Writer() { return state_->writer.Get(); }

void PackageJob::OnProgress(std::function<void(const PackageStats&)> callback) {
  state_->context->OnProgress(std::move(callback));
}

void PackageJob::OnWarning(std::function<void(const std::string&)> callback) {
  state_->context->OnWarning(std::move(callback));
}

PackageStats PackageJob::Stats() const { return state_->context->Stats(); }

void PackageJob::Commit(std::function<bool()> stopRequested) {
  if (state_->committed) {
    throw PackageError("the output package is written already");
  }
  state_->writer->Commit(stopRequested);
  // Reached only when the writer's Commit did not throw, so after a failed or stopped one
  // TakeOutput still refuses.
  state_->committed = true;
}

UniqueFd PackageJob::TakeOutput() {
  if (!state_->committed) {
    throw PackageError("the output package is not written yet");
  }
  return state_->output->TakeFinished();
}

std::optional<std::string> PackageJob::Error() const { return state_->context->Error(); }

}  // namespace host::package
