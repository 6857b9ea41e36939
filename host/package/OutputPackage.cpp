#include "host/package/OutputPackage.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace host::package {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string SystemMessage(int code) { return std::strerror(code); }

// A slice of the spool file as a libzip source, read with pread so that the many slices
// share one descriptor.
struct SpoolSlice {
  int descriptor;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t crc;
  std::time_t mtime;
  std::uint64_t position = 0;
  zip_error_t error;
};

zip_int64_t SpoolSource(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* slice = static_cast<SpoolSlice*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      slice->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      std::uint64_t wanted = std::min<std::uint64_t>(length, slice->size - slice->position);
      if (wanted == 0) {
        return 0;
      }
      ssize_t got = pread(slice->descriptor, data, wanted, static_cast<off_t>(slice->offset + slice->position));
      if (got <= 0) {
        zip_error_set(&slice->error, ZIP_ER_READ, got < 0 ? errno : EIO);
        return -1;
      }
      slice->position += static_cast<std::uint64_t>(got);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = slice->size;
      stat->crc = slice->crc;
      stat->mtime = slice->mtime;
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&slice->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&slice->error);
      delete slice;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&slice->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string UniqueSuffix() {
  std::random_device device;
  return std::to_string(getpid()) + "-" + std::to_string(device());
}

// A stream may give nothing for a while before its end; one that gives nothing many times
// in a row without saying it ended is stuck, and its part would come out short.
constexpr int kEmptyReadsAllowed = 64;

template <typename Sink>
void ReadToEnd(IPrintReadStream* stream, const std::string& name, Sink&& sink) {
  // Not zeroed: every byte passed on has just been read.
  const std::unique_ptr<BYTE[]> buffer = std::make_unique_for_overwrite<BYTE[]>(kChunk);
  int empty = 0;
  while (true) {
    ULONG read = 0;
    BOOL endOfFile = FALSE;
    HRESULT hr = stream->ReadBytes(buffer.get(), static_cast<ULONG>(kChunk), &read, &endOfFile);
    if (FAILED(hr)) {
      throw PackageError("part " + name + " cannot be read: ReadBytes failed with " + host::memory::HResultText(hr));
    }
    if (read > kChunk) {
      throw PackageError("part " + name + ": ReadBytes reported more bytes than it was asked for");
    }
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

}  // namespace

OutputPackage::OutputPackage(std::filesystem::path target, std::shared_ptr<InputPackage> input)
    : target_(std::move(target)), input_(std::move(input)) {
  std::filesystem::path directory = target_.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  std::string base = (directory / ("." + target_.filename().string())).string();
  std::string spoolName = base + ".spool-XXXXXX";
  std::vector<char> pattern(spoolName.begin(), spoolName.end());
  pattern.push_back('\0');
  spool_ = mkstemp(pattern.data());
  if (spool_ < 0) {
    throw PackageError("cannot write beside " + target_.string() + ": " + SystemMessage(errno));
  }
  // Unlinked at once: whatever happens to the job, the spool leaves nothing behind.
  unlink(pattern.data());
  temporary_ = base + ".tmp-" + UniqueSuffix();
  int code = 0;
  archive_ = zip_open(temporary_.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (archive_ == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    close(spool_);
    throw PackageError("cannot create the output package beside " + target_.string() + ": " + message);
  }
  // The places of the two parts that readers look for first; their content comes at Commit.
  for (const char* name : {"/[Content_Types].xml", "/_rels/.rels"}) {
    zip_source_t* empty = zip_source_buffer(archive_, nullptr, 0, 0);
    if (empty == nullptr) {
      throw std::bad_alloc();
    }
    AddEntry(name, empty);
  }
}

OutputPackage::~OutputPackage() {
  if (archive_ != nullptr) {
    zip_discard(archive_);
  }
  if (spool_ >= 0) {
    close(spool_);
  }
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

OutputPackage::Spooled OutputPackage::Spool(const void* data, std::size_t size, Spooled sofar) {
  const auto* bytes = static_cast<const Bytef*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t wrote = pwrite(spool_, bytes + done, size - done, static_cast<off_t>(spoolSize_));
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw PackageError("cannot write the spool file beside " + target_.string() + ": " + SystemMessage(errno));
    }
    done += static_cast<std::size_t>(wrote);
    spoolSize_ += static_cast<std::uint64_t>(wrote);
  }
  sofar.content.crc = static_cast<std::uint32_t>(crc32_z(sofar.content.crc, bytes, size));
  sofar.content.size += size;
  return sofar;
}

zip_int64_t OutputPackage::AddEntry(const std::string& name, zip_source_t* source) {
  zip_int64_t index = zip_file_add(archive_, name.c_str() + 1, source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    std::string message = zip_strerror(archive_);
    zip_source_free(source);
    throw PackageError("cannot add " + name + " to the output package: " + message);
  }
  return index;
}

zip_source_t* OutputPackage::SpooledSource(const Spooled& spooled) {
  auto* slice = new SpoolSlice{spool_, spooled.offset, spooled.content.size, spooled.content.crc, std::time(nullptr), 0, {}};
  zip_error_init(&slice->error);
  zip_source_t* source = zip_source_function(archive_, SpoolSource, slice);
  if (source == nullptr) {
    zip_error_fini(&slice->error);
    delete slice;
    throw std::bad_alloc();
  }
  return source;
}

void OutputPackage::AddSpooled(const std::string& name, Spooled spooled, bool compress) {
  zip_source_t* source = SpooledSource(spooled);
  zip_int64_t index = AddEntry(name, source);
  zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
}

WrittenContent OutputPackage::AddCopy(const PackagePart& part) {
  if (part.pieces.size() != 1) {
    // Pieces are compressed one by one: the whole part is compressed anew.
    std::shared_ptr<const Bytes> bytes = input_->Read(part);
    return AddBytes(part.name, *bytes, true);
  }
  input_->Verify(part);
  const ZipEntry& entry = part.pieces.front();
  zip_stat_t stat;
  zip_source_t* source = input_->WithArchive([&](zip_t* input) -> zip_source_t* {
    zip_stat_init(&stat);
    if (zip_stat_index(input, entry.index, 0, &stat) != 0) {
      return nullptr;
    }
    return zip_source_zip(archive_, input, entry.index, ZIP_FL_COMPRESSED, 0, -1);
  });
  if (source == nullptr) {
    throw PackageError("cannot copy " + part.name + " to the output package: " + zip_strerror(archive_));
  }
  zip_int64_t index = AddEntry(part.name, source);
  // Without this libzip would compress a stored entry it copies.
  zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), entry.method, 0);
  return WrittenContent{stat.size, stat.crc};
}

WrittenContent OutputPackage::AddBytes(const std::string& name, const Bytes& bytes, bool compress) {
  Spooled spooled{spoolSize_, {}};
  spooled = Spool(bytes.data(), bytes.size(), spooled);
  AddSpooled(name, spooled, compress);
  return spooled.content;
}

WrittenContent OutputPackage::AddStream(const std::string& name, IPrintReadStream* stream, bool compress) {
  Spooled spooled{spoolSize_, {}};
  ReadToEnd(stream, name, [&](const BYTE* data, ULONG size) { spooled = Spool(data, size, spooled); });
  AddSpooled(name, spooled, compress);
  return spooled.content;
}

WrittenContent OutputPackage::Digest(IPrintReadStream* stream, const std::string& name) {
  WrittenContent content;
  ReadToEnd(stream, name, [&](const BYTE* data, ULONG size) {
    content.crc = static_cast<std::uint32_t>(crc32_z(content.crc, data, size));
    content.size += size;
  });
  return content;
}

WrittenContent OutputPackage::Digest(const Bytes& bytes) {
  return WrittenContent{bytes.size(), static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()))};
}

void OutputPackage::Replace(zip_uint64_t index, const Bytes& bytes) {
  Spooled spooled = Spool(bytes.data(), bytes.size(), Spooled{spoolSize_, {}});
  zip_source_t* source = SpooledSource(spooled);
  if (zip_file_replace(archive_, index, source, 0) != 0) {
    zip_source_free(source);
    throw PackageError(std::string("cannot write the output package: ") + zip_strerror(archive_));
  }
  zip_set_file_compression(archive_, index, ZIP_CM_DEFLATE, 0);
}

void OutputPackage::Commit(const Bytes& contentTypes, const Bytes& packageRelationships,
                           const std::function<bool()>& stopRequested) {
  Replace(0, contentTypes);
  Replace(1, packageRelationships);
  if (stopRequested) {
    // Writing a large package takes long: a stop asked for meanwhile is honoured.
    zip_register_cancel_callback_with_state(
        archive_,
        [](zip_t*, void* state) { return (*static_cast<const std::function<bool()>*>(state))() ? 1 : 0; },
        nullptr, const_cast<std::function<bool()>*>(&stopRequested));
  }
  if (zip_close(archive_) != 0) {
    if (stopRequested && stopRequested()) {
      throw PackageStopped("the output package was not written: stopped while it was being written");
    }
    std::string message = zip_strerror(archive_);
    throw PackageError("cannot write the output package " + target_.string() + ": " + message);
  }
  archive_ = nullptr;
  std::error_code error;
  std::filesystem::rename(temporary_, target_, error);
  if (error) {
    throw PackageError("cannot put the output package in place as " + target_.string() + ": " + error.message());
  }
  bytesWritten_ = std::filesystem::file_size(target_, error);
}

}  // namespace host::package
