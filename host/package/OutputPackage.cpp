#include "host/package/OutputPackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace host::package {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string UniqueSuffix() {
  std::random_device device;
  return std::to_string(getpid()) + "-" + std::to_string(device());
}

// The name a file has beside the target until it is renamed over it: hidden, naming the
// target, and never longer than a name may be, however long the target's is (whose name
// would then be cut to make room; never inside a UTF-8 character).
std::string TemporaryName(const std::string& leaf) {
  constexpr std::size_t kLongestKept = 200;
  std::size_t kept = std::min(leaf.size(), kLongestKept);
  while (kept > 0 && kept < leaf.size() && (static_cast<unsigned char>(leaf[kept]) & 0xC0) == 0x80) {
    --kept;
  }
  return "." + leaf.substr(0, kept) + ".tmp-" + UniqueSuffix();
}

// The ZIP entry name of a part name: without its leading "/".
std::string_view EntryName(const std::string& name) { return std::string_view(name).substr(1); }

// A stream may give nothing for a while before its end; one that gives nothing many times
// in a row without saying it ended is stuck, and its part would come out short.
constexpr int kEmptyReadsAllowed = 64;

template <typename Sink>
void ReadToEnd(IPrintReadStream* stream, const std::string& name, Sink&& sink) {
  // Not zeroed: every byte passed on has just been read.
  const std::unique_ptr<BYTE[]> buffer = std::make_unique_for_overwrite<BYTE[]>(kChunk);
  // Counts empty reads in a row, and a read that gives data sets it back to 0. So 64 empty reads
  // in succession are tolerated and the 65th throws.
  int empty = 0;
  while (true) {
    ULONG read = 0;
    BOOL endOfFile = FALSE;
    HRESULT hr = stream->ReadBytes(buffer.get(), static_cast<ULONG>(kChunk), &read, &endOfFile);
    if (FAILED(hr)) {
      throw PackageError("part " + name + " cannot be read: ReadBytes failed with " + host::memory::HResultText(hr));
    }
    // Checked before the sink sees the count: a larger value would make it read past the end of
    // the buffer.
    if (read > kChunk) {
      throw PackageError("part " + name + ": ReadBytes reported more bytes than it was asked for");
    }
    // The sink runs before the end flag is looked at, because the last bytes may arrive in the
    // same call that reports the end.
    sink(buffer.get(), read);
    if (endOfFile) {
      return;
    }
    empty = read == 0 ? empty + 1 : 0;
    if (empty > kEmptyReadsAllowed) {
      throw PackageError("part " + name + ": its stream gives no more bytes but never ends");
    }
  }
}

template <typename Sink>
void ReadPart(const InputPackage& input, const PackagePart& part, Sink&& sink) {
  // The same loop for a part of the input: Read returning 0 is the end here, so no end flag or
  // count of empty reads is needed.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  InputPackage::PartReader reader(input, part);
  while (std::size_t got = reader.Read(buffer.get(), kChunk)) {
    sink(buffer.get(), got);
  }
}

}  // namespace

OutputPackage::OutputPackage(std::filesystem::path target, std::shared_ptr<InputPackage> input)
    : target_(std::move(target)), name_(target_.string()), input_(std::move(input)) {
  std::filesystem::path directory = target_.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  leaf_ = target_.filename().string();
  // Every name made, looked at or replaced later is in this folder, the one the target was
  // found in: a folder on the way renamed or replaced by a link meanwhile cannot lead the
  // package elsewhere, as it cannot lead cp once it has opened its target.
  folder_.Reset(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_) {
    throw PackageError("cannot write beside " + target_.string() + ": " + std::strerror(errno));
  }
  file_.Reset(openat(folder_.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  // It is given its name through /proc at Commit: without /proc, a named file from the start.
  if (file_ && access(DescriptorPath(file_.Get()).c_str(), F_OK) == 0) {
    unnamed_ = true;
  } else {
    file_.Reset();
    temporary_ = TemporaryName(leaf_);
    file_.Reset(openat(folder_.Get(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file_) {
      int code = errno;
      temporary_.clear();  // not ours to remove
      throw PackageError("cannot write beside " + target_.string() + ": " + std::strerror(code));
    }
  }
  zip_ = std::make_unique<ZipWriter>(file_.Get(), "the output package " + name_);
}

OutputPackage::OutputPackage(Unnamed unnamed, std::shared_ptr<InputPackage> input)
    : name_(std::move(unnamed.name)), input_(std::move(input)), unnamed_(true) {
  file_ = OpenUnnamedFile("write the output package " + name_, unnamed.fallbackFolder);
  zip_ = std::make_unique<ZipWriter>(file_.Get(), "the output package " + name_);
}

OutputPackage::~OutputPackage() {
  file_.Reset();
  if (!committed_ && !temporary_.empty()) {
    unlinkat(folder_.Get(), temporary_.c_str(), 0);
  }
}

WrittenContent OutputPackage::AddCopy(const PackagePart& part) {
  // With any number of pieces but one the method is just a filler: the size test below already
  // sends the part down the re-deflating path.
  const std::uint16_t method = part.pieces.size() == 1 ? part.pieces.front().method : ZIP_CM_STORE;
  if (part.pieces.size() != 1 || (method != ZIP_CM_STORE && method != ZIP_CM_DEFLATE)) {
    // Pieces are compressed one by one, and a package holds only stored and deflated
    // entries: the part is read through libzip and deflated anew as it comes.
    zip_->BeginEntry(EntryName(part.name), true);
    ReadPart(*input_, part, [&](const char* data, std::size_t size) { zip_->Write(data, size); });
    std::size_t index = zip_->EndEntry();
    return WrittenContent{zip_->Size(index), zip_->Crc(index)};
  }
  if (!raw_) {
    raw_ = std::make_unique<RawEntries>(*input_);
  }
  RawEntryData data = raw_->Locate(part.pieces.front(), part.name);
  raw_->CopyChecked(*zip_, EntryName(part.name), data, part.name);
  return WrittenContent{data.size, data.crc};
}

WrittenContent OutputPackage::AddBytes(const std::string& name, const Bytes& bytes, bool compress) {
  std::size_t index = zip_->AddBytes(EntryName(name), bytes.data(), bytes.size(), compress);
  return WrittenContent{zip_->Size(index), zip_->Crc(index)};
}

WrittenContent OutputPackage::AddStream(const std::string& name, IPrintReadStream* stream, bool compress) {
  zip_->BeginEntry(EntryName(name), compress);
  ReadToEnd(stream, name, [&](const BYTE* data, ULONG size) { zip_->Write(data, size); });
  std::size_t index = zip_->EndEntry();
  return WrittenContent{zip_->Size(index), zip_->Crc(index)};
}

WrittenContent OutputPackage::Digest(IPrintReadStream* stream, const std::string& name) {
  WrittenContent content;
  ReadToEnd(stream, name, [&](const BYTE* data, ULONG size) {
    // The CRC is carried from chunk to chunk, so the result doesn't depend on how the stream
    // splits its data: 100,000 bytes read as 65,536 and 34,464 give the same value as one block.
    content.crc = Crc32(content.crc, data, size);
    content.size += size;
  });
  return content;
}

WrittenContent OutputPackage::Digest(const InputPackage& input, const PackagePart& part) {
  WrittenContent content;
  ReadPart(input, part, [&](const char* data, std::size_t size) {
    content.crc = Crc32(content.crc, data, size);
    content.size += size;
  });
  return content;
}

WrittenContent OutputPackage::Digest(const Bytes& bytes) {
  return WrittenContent{bytes.size(), Crc32(0, bytes.data(), bytes.size())};
}

void OutputPackage::KeepTargetOwnerAndMode() {
  struct stat old {};
  if (fstatat(folder_.Get(), leaf_.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) {
    return;  // a new file: made as any other, under the umask
  }
  // Whoever may not own a file of the old owner's keeps its group where they may; the
  // mode is taken all the same, so that a file its owner kept private stays so.
  if (fchown(file_.Get(), old.st_uid, old.st_gid) != 0 && fchown(file_.Get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither: the file stays its writer's, as a new one would be.
  }
  // Without set-user-ID and set-group-ID: what the job writes is no program of the old owner's.
  if (fchmod(file_.Get(), old.st_mode & 0777) != 0) {
    throw PackageError("cannot give the output package " + target_.string() + " the mode of the file it replaces: " +
                       std::strerror(errno));
  }
}

void OutputPackage::LinkBesideTarget() {
  // A link cannot replace a name: a temporary one first, which the rename then moves over
  // the target as atomically as ever. A clash of random names is tried again.
  constexpr int kAttempts = 8;
  for (int attempt = 0;; ++attempt) {
    std::string name = TemporaryName(leaf_);
    if (linkat(AT_FDCWD, DescriptorPath(file_.Get()).c_str(), folder_.Get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(name);
      unnamed_ = false;
      return;
    }
    if (errno != EEXIST || attempt + 1 == kAttempts) {
      throw PackageError("cannot write beside " + target_.string() + ": " + std::strerror(errno));
    }
  }
}

void OutputPackage::Commit(const Bytes& contentTypes, const Bytes& packageRelationships,
                           const std::function<bool()>& stopRequested) {
  if (committed_) {
    throw PackageError("the output package is written already");
  }
  std::vector<std::size_t> first;
  first.push_back(zip_->AddBytes("[Content_Types].xml", contentTypes.data(), contentTypes.size(), true));
  first.push_back(zip_->AddBytes("_rels/.rels", packageRelationships.data(), packageRelationships.size(), true));
  zip_->Finish(first, stopRequested);
  if (target_.empty()) {
    if (stopRequested && stopRequested()) {
      throw PackageStopped("the output package was not written: stopped while it was being written");
    }
    if (lseek(file_.Get(), 0, SEEK_SET) != 0) {
      throw PackageError("cannot read the output package " + name_ + " back: " + std::strerror(errno));
    }
    committed_ = true;
    bytesWritten_ = zip_->BytesWritten();
    return;
  }
  KeepTargetOwnerAndMode();
  if (stopRequested && stopRequested()) {
    throw PackageStopped("the output package was not written: stopped while it was being written");
  }
  if (unnamed_) {
    PutUnnamedInPlace();
  } else {
    if (close(file_.Release()) != 0) {
      throw PackageError("cannot write the output package " + target_.string() + ": " + std::strerror(errno));
    }
    Rename();
  }
  committed_ = true;
  bytesWritten_ = zip_->BytesWritten();
}

void OutputPackage::Rename() {
  if (renameat(folder_.Get(), temporary_.c_str(), folder_.Get(), leaf_.c_str()) != 0) {
    throw PackageError("cannot put the output package in place as " + target_.string() + ": " + std::strerror(errno));
  }
  temporary_.clear();
}

void OutputPackage::PutUnnamedInPlace() {
  // A new target is the file's first name: no other ever stands beside it. One that is
  // there is replaced by a rename, from a name the file has only between these two calls
  // (a SIGKILL there is the one way a temporary is left), so that it is closed after.
  if (linkat(AT_FDCWD, DescriptorPath(file_.Get()).c_str(), folder_.Get(), leaf_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno != EEXIST) {
      throw PackageError("cannot put the output package in place as " + target_.string() + ": " +
                         std::strerror(errno));
    }
    // The old file is held open across the rename, so that freeing its blocks (when the
    // name was its last) waits for our close instead of making the rename, and the moment
    // the temporary name stands, last a millisecond.
    const UniqueFd old(openat(folder_.Get(), leaf_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // And the new file's data is sent on its way while it has no name: ext4 writes it out
    // as it is renamed over another, lest a crash leave the name empty.
    (void)sync_file_range(file_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    LinkBesideTarget();
    Rename();
  }
  unnamed_ = false;
  // Local file systems, the only ones with unnamed files, report nothing here.
  if (close(file_.Release()) != 0) {
    throw PackageError("the output package " + target_.string() + " may be incomplete: " + std::strerror(errno));
  }
}

UniqueFd OutputPackage::TakeFinished() {
  if (!target_.empty() || !committed_ || !file_) {
    throw PackageError("the output package " + name_ + " is not an unnamed file ready to be read");
  }
  return std::move(file_);
}

}  // namespace host::package
