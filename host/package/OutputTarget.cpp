#include "host/package/OutputTarget.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/package/PackageJob.h"

namespace host::package {

namespace {

// As many links as the kernel follows in one name before it says ELOOP.
constexpr int kMaxLinks = 40;

[[noreturn]] void Refuse(const std::filesystem::path& name, const std::string& why) {
  throw PackageError("cannot write " + name.string() + ": " + why);
}

// The name with its last part's links followed, one after another, to what is not a link
// (or to nothing: the name a dangling link would make). A relative link is read from the
// folder that holds it.
std::filesystem::path FollowLinks(const std::filesystem::path& name) {
  std::filesystem::path at = name;
  for (int links = 0;; ++links) {
    struct stat status {};
    if (lstat(at.c_str(), &status) != 0) {
      if (errno == ENOENT) return at;
      Refuse(name, std::strerror(errno));
    }
    if (!S_ISLNK(status.st_mode)) return at;
    if (links == kMaxLinks) Refuse(name, std::strerror(ELOOP));
    char target[PATH_MAX];
    const ssize_t length = readlink(at.c_str(), target, sizeof target);
    if (length < 0) Refuse(name, std::strerror(errno));
    if (static_cast<std::size_t>(length) == sizeof target) Refuse(name, std::strerror(ENAMETOOLONG));
    const std::filesystem::path next(std::string(target, static_cast<std::size_t>(length)));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

}  // namespace

OutputTarget ResolveOutput(const std::filesystem::path& name) {
  if (name.empty()) Refuse(name, "no name");
  struct stat status {};
  if (stat(name.c_str(), &status) != 0) {
    // ENOENT: nothing there, or a dangling link whose target the job makes. ELOOP: a
    // loop of links, never to be resolved.
    if (errno != ENOENT) Refuse(name, std::strerror(errno));
    return OutputTarget{OutputTarget::Kind::kFile, FollowLinks(name)};
  }
  if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    // Opened by its name as given: a link to one (/dev/stdout) may name what no path
    // spells (pipe:[N]).
    return OutputTarget{OutputTarget::Kind::kStream, name};
  }
  if (S_ISDIR(status.st_mode)) Refuse(name, "it is a directory");
  if (S_ISSOCK(status.st_mode)) Refuse(name, "it is a socket");
  if (S_ISBLK(status.st_mode)) Refuse(name, "it is a block device");
  if (!S_ISREG(status.st_mode)) Refuse(name, "it is not a regular file");
  const std::filesystem::path file = FollowLinks(name);
  struct stat found {};
  // The links followed by hand must land where the kernel's own look-up did.
  if (lstat(file.c_str(), &found) != 0 || found.st_dev != status.st_dev || found.st_ino != status.st_ino) {
    Refuse(name, "its links lead to no file that can be replaced");
  }
  return OutputTarget{OutputTarget::Kind::kFile, file};
}

}  // namespace host::package
