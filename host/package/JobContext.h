// JobContext: what the reader, the writer and the job share: the input, its structure, errors, counts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/package/InputPackage.h"
#include "host/package/PackageJob.h"
#include "host/package/XpsStructure.h"

namespace host::package {

// The code a pipeline call gets when the package (input or output) made it fail; the message
// is the job's Error().
inline constexpr HRESULT kPackageFailure = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
inline constexpr HRESULT kOutputFailure = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);

// Tolerated faults reported one by one; past this many, one line says that more are not.
// A package of a million dangling references must not become a million lines.
inline constexpr std::size_t kMaxWarnings = 100;

class JobContext {
 public:
  JobContext(std::shared_ptr<InputPackage> input, XpsStructure structure)
      : input_(std::move(input)), structure_(std::move(structure)) {
    for (std::string& warning : structure_.warnings) {
      Warn(std::move(warning));
    }
    structure_.warnings.clear();
  }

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

  // A fault in the input that the job goes on past. Kept until OnWarning is set (the
  // structure's come before anyone can listen), then handed to it as they come, each once.
  void Warn(std::string message) {
    std::function<void(const std::string&)> callback;
    {
      std::lock_guard lock(mutex_);
      if (++warningCount_ > kMaxWarnings + 1) {
        return;
      }
      if (warningCount_ == kMaxWarnings + 1) {
        message = "more faults in the package were gone past; only the first " + std::to_string(kMaxWarnings) +
                  " are listed";
      }
      if (!warned_) {
        pendingWarnings_.push_back(std::move(message));
        return;
      }
      callback = warned_;
    }
    callback(message);
  }
  void OnWarning(std::function<void(const std::string&)> callback) {
    std::vector<std::string> pending;
    {
      std::lock_guard lock(mutex_);
      warned_ = callback;
      pending.swap(pendingWarnings_);
    }
    for (const std::string& message : pending) {
      if (callback) callback(message);
    }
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
  std::function<void(const std::string&)> warned_;
  std::vector<std::string> pendingWarnings_;
  std::size_t warningCount_ = 0;
};

}  // namespace host::package
