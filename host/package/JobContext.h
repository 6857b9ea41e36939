// JobContext: what the reader, the writer and the job share: the input, its structure, errors, counts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/package/InputPackage.h"
#include "host/package/PackageJob.h"
#include "host/package/XpsStructure.h"

namespace host::package {

// The code a pipeline call gets when the package (input or output) made it fail; the message
// is the job's Error().
inline constexpr HRESULT kPackageFailure = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
inline constexpr HRESULT kOutputFailure = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);

class JobContext {
 public:
  JobContext(std::shared_ptr<InputPackage> input, XpsStructure structure)
      : input_(std::move(input)), structure_(std::move(structure)) {}

  const InputPackage& Input() const { return *input_; }
  const std::shared_ptr<InputPackage>& SharedInput() const { return input_; }
  const XpsStructure& Structure() const { return structure_; }

  // Keeps the first message: later failures are most often consequences of it.
  void RecordError(std::string message) {
    std::lock_guard lock(mutex_);
    if (!error_) {
      error_ = std::move(message);
    }
  }
  std::optional<std::string> Error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

  PackageStats Stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }
  template <typename Change>
  void UpdateStats(Change&& change) {
    std::lock_guard lock(mutex_);
    change(stats_);
  }
  void OnProgress(std::function<void(const PackageStats&)> callback) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(callback);
  }
  // Runs the progress callback (outside the lock) with the current counts.
  void ReportProgress() {
    std::function<void(const PackageStats&)> callback;
    PackageStats stats;
    {
      std::lock_guard lock(mutex_);
      callback = progress_;
      stats = stats_;
    }
    if (callback) {
      callback(stats);
    }
  }

 private:
  std::shared_ptr<InputPackage> input_;
  XpsStructure structure_;
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  PackageStats stats_;
  std::function<void(const PackageStats&)> progress_;
};

}  // namespace host::package
