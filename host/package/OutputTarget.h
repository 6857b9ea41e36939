// OutputTarget: what the name of an output stands for: the regular file that the job
// replaces (symbolic links followed to it, as cp follows them) or a stream it is copied to.
#pragma once

#include <filesystem>

namespace host::package {

struct OutputTarget {
  enum class Kind {
    kFile,    // replaced, or made when absent: written beside it, put in place when complete
    kStream,  // an existing FIFO or character device: given the finished job as a stream
  };
  Kind kind = Kind::kFile;
  // kFile: the file itself, its name's last part no link (a dangling link's target, which
  // the job makes); kStream: the name as given.
  std::filesystem::path path;
};

// Throws PackageError, one line naming `name`: a directory, a socket or a block device,
// a loop of links, a folder on the way that cannot be searched.
OutputTarget ResolveOutput(const std::filesystem::path& name);

}  // namespace host::package
