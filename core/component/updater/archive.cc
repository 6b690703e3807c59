/*
 * Unpacks archives held in memory into files through libarchive, and moves an unpacked tree into
 * place. Extract walks a whole zip or tar.gz and checks each entry's target before creating
 * anything for it, while UnpackZipFirst and UnpackGzip write a single file; all three pass file
 * data through CopyEntry, which spends the byte budget. The reader works directly on the caller's
 * bytes, so they must stay valid during the call. moveDir is a separate step that renames entries
 * and turns to CopyTree and RemoveAll when a rename would cross file systems. Files written before
 * a failure stay on disk.
 */
#include "core/component/updater/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::component::updater {
namespace pr = constant::pathrules;

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the close's failure as an errno, 0 on success.
  int Close() {
    const int fd = fd_;
    // Cleared before closing so that the destructor cannot close the number again, by which time
    // it may belong to another open file.
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

Error Sys(std::string_view op, const std::string& path, int e) { return Errorf("%s %s: %s", op, path, std::strerror(e)); }

Error WriteAll(int fd, const void* data, size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Sys("write", path, errno);
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Error ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return Error::New(s != nullptr ? s : "archive read error");
}

// Copies the current entry's data into a new file; `budget` is what may still be
// written and shrinks by what was.
Error CopyEntry(archive* a, const std::string& target, unsigned mode, uint64_t& budget, std::string_view tooLarge) {
  // O_EXCL makes an existing path an error, so an archive that holds the same file twice fails at
  // the second one instead of overwriting the first.
  Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Sys("open", target, errno);
  ::fchmod(fd.get(), mode);  // the umask plays no part
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return ArchiveError(a);
    if (n == 0) break;
    // Tested before the write, so the limit is never passed on disk. With 100000 bytes of budget,
    // a first chunk of 65536 leaves 34464; a second chunk of 34464 still fits and one of 34465
    // fails.
    if (static_cast<uint64_t>(n) > budget) return Error::New(std::string(tooLarge));
    budget -= static_cast<uint64_t>(n);
    if (Error e = WriteAll(fd.get(), buf.data(), static_cast<size_t>(n), target)) return e;
  }
  // Some file systems report a failed write only at close, and the destructor would drop that
  // error.
  if (const int e = fd.Close()) return Sys("close", target, e);
  return {};
}

// Returns null only when the reader cannot be allocated. After a failed open the reader is still
// returned, and Extract meets the failure when it asks for the first header. Only the formats
// named here are enabled, so libarchive will not accept other kinds.
ArchivePtr OpenMemory(std::string_view data, ArchiveKind kind) {
  ArchivePtr a(archive_read_new());
  if (!a) return a;
  if (kind == ArchiveKind::Zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) return ArchivePtr(a.release());
  return a;
}

}  // namespace

std::string_view KindText(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::Zip:
      return "zip";
    case ArchiveKind::TarGz:
      return "tar.gz";
    default:
      return "unknown";
  }
}

// A zip without entries starts with a different record, not this local file header, so it comes
// out as Unknown and Extract refuses it.
ArchiveKind DetectKind(std::string_view d) {
  if (d.size() >= 4 && d[0] == 'P' && d[1] == 'K' && d[2] == 3 && d[3] == 4) return ArchiveKind::Zip;
  // The casts matter where char is signed: 0x8B would then compare as -117.
  if (d.size() >= 4 && static_cast<uint8_t>(d[0]) == 0x1F && static_cast<uint8_t>(d[1]) == 0x8B) return ArchiveKind::TarGz;
  return ArchiveKind::Unknown;
}

// Compares by relative path, not by text prefix: /srv/ui2 begins with /srv/ui but lies outside it.
// Both sides are cleaned first so that dot segments cannot hide a step upwards. Having no relative
// path counts as outside.
bool inDest(std::string_view target, std::string_view destination) {
  auto rel = pr::Rel(pr::Clean(destination), pr::Clean(target));
  if (!rel) return false;
  return *rel == "." || pr::IsLocal(*rel);
}

// Works from the leaf upwards: for a/b/c it recurses to a/b and a until it meets a folder that
// exists, then creates the missing ones on the way back. Folders that already exist keep their
// mode.
Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error{} : Sys("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Sys("mkdir", path, errno);
  ::chmod(path.c_str(), mode);
  return {};
}

Error Extract(std::string_view data, const std::string& destination, const ExtractLimits& limits) {
  const ArchiveKind kind = DetectKind(data);
  log::Debugln("compression Type: %s", KindText(kind));
  if (kind == ArchiveKind::Unknown) return Error::New("unknown or unsupported file type");
  ArchivePtr a = OpenMemory(data, kind);
  if (!a) return Error::New("archive reader unavailable");
  const std::string dest = pr::Clean(destination);
  const std::string tooLarge = Sprintf("unpacked content exceeds %d bytes", limits.maxBytes);
  uint64_t budget = limits.maxBytes;
  uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return ArchiveError(a.get());
    // Counts every header, including entries skipped below, so with a limit of 65536 the 65537th
    // fails.
    if (++entries > limits.maxEntries) return Errorf("archive has more than %d entries", limits.maxEntries);
    const char* name = archive_entry_pathname(entry);
    const std::string target = pr::Join({dest, name != nullptr ? name : ""});
    // Must stay ahead of MkdirAll and CopyEntry, since a name such as ../../x could otherwise
    // create folders or files elsewhere; one bad entry fails the whole unpacking.
    if (!inDest(target, dest)) return Errorf("invalid file path: %s", target);
    // Hard and symbolic links, devices, fifos and sockets are never created.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (target == dest) continue;
      if (Error e = MkdirAll(target, 0755)) return e;
      continue;
    }
    if (type != AE_IFREG) continue;
    if (target == dest) return Errorf("invalid file path: %s", target);
    const size_t slash = target.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (Error e = MkdirAll(target.substr(0, slash), 0755)) return e;
    }
    if (Error e = CopyEntry(a.get(), target, 0644, budget, tooLarge)) return e;
  }
  return {};
}

namespace {
std::string LastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.find_last_of('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A last element that names a file in the folder (not ".", "..", or empty).
bool PlainName(const std::string& n) { return !n.empty() && n != "." && n != ".."; }
}  // namespace

// Only the first entry is looked at, and its folders are dropped: bin/tool lands in folder/tool.
// The budget covers this one file, and folder must already exist.
Result<std::string> UnpackZipFirst(std::string_view data, const std::string& folder, unsigned mode,
                                   uint64_t maxBytes) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Errorf("opening the archive: %w", ArchiveError(a.get()));
  }
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a.get(), &entry);
  if (r == ARCHIVE_EOF) return Error::New("no files in the zip archive");
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Errorf("opening the entry: %w", ArchiveError(a.get()));
  if (archive_entry_filetype(entry) == AE_IFDIR) return Error::New("the target file is a directory");
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
    return Error::New("the first entry is not a regular file");
  }
  const char* raw = archive_entry_pathname(entry);
  const std::string name = LastElement(raw != nullptr ? raw : "");
  if (!PlainName(name)) return Errorf("invalid file path: %s", raw != nullptr ? raw : "");
  const std::string target = folder + "/" + name;
  uint64_t budget = maxBytes;
  if (Error e = CopyEntry(a.get(), target, mode, budget, Sprintf("attempted to unpack more than %d bytes", maxBytes))) {
    return Errorf("copying: %w", e);
  }
  return target;
}

namespace {
// The FNAME field of a gzip member's header, "" when it has none or the header is short.
std::string GzipHeaderName(std::string_view d) {
  if (d.size() < 10 || static_cast<uint8_t>(d[0]) != 0x1F || static_cast<uint8_t>(d[1]) != 0x8B) return {};
  const uint8_t flags = static_cast<uint8_t>(d[3]);
  size_t p = 10;
  if (flags & 0x04) {  // FEXTRA
    if (d.size() < p + 2) return {};
    // The length is little-endian: bytes 06 01 give 6 + 256 = 262, so p becomes 10 + 2 + 262 =
    // 274.
    const size_t xlen = static_cast<uint8_t>(d[p]) | (static_cast<size_t>(static_cast<uint8_t>(d[p + 1])) << 8);
    p += 2 + xlen;
  }
  // Also catches an extra field whose stated length runs past the data, before p is used as an
  // index.
  if (!(flags & 0x08) || p >= d.size()) return {};  // FNAME
  const size_t end = d.find('\0', p);
  if (end == std::string_view::npos) return {};
  return std::string(d.substr(p, end - p));
}
}  // namespace

Result<std::string> UnpackGzip(std::string_view data, const std::string& folder, const std::string& fallbackName,
                               unsigned mode, uint64_t maxBytes) {
  // The raw format takes any bytes, so without this test data that is not gzip would be copied out
  // unchanged.
  if (data.size() < 2 || static_cast<uint8_t>(data[0]) != 0x1F || static_cast<uint8_t>(data[1]) != 0x8B) {
    return Error::New("reading the header: gzip: invalid header");
  }
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_raw(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Errorf("opening: %w", ArchiveError(a.get()));
  }
  archive_entry* entry = nullptr;
  const int r = archive_read_next_header(a.get(), &entry);
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return Errorf("reading the header: %w", ArchiveError(a.get()));
  std::string name = LastElement(GzipHeaderName(data));
  // The fallback serves only an empty name; a header name of .. is not replaced and fails below.
  if (name.empty()) name = LastElement(fallbackName);
  if (!PlainName(name)) return Errorf("invalid file path: %s", name);
  const std::string target = folder + "/" + name;
  uint64_t budget = maxBytes;
  if (Error e = CopyEntry(a.get(), target, mode, budget, Sprintf("attempted to unpack more than %d bytes", maxBytes))) {
    return Errorf("copying: %w", e);
  }
  return target;
}

namespace {

// Collects all names and closes the folder before returning, so callers may rename or delete
// entries while looping. On failure err is set and the list is empty; on success err is left as it
// was.
std::vector<std::string> List(const std::string& folder, Error& err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    err = Sys("open", folder, errno);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// lstat keeps links as links: a link is recreated with the same target text, never followed, even
// if it points at a folder.
Error CopyTree(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) return Sys("lstat", src, errno);
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink(src.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) return Sys("readlink", src, errno);
    if (::symlink(std::string(buf.data(), static_cast<size_t>(n)).c_str(), dst.c_str()) != 0) return Sys("symlink", dst, errno);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (Error e = MkdirAll(dst, st.st_mode & 07777)) return e;
    Error listErr;
    for (const auto& n : List(src, listErr)) {
      if (Error e = CopyTree(src + "/" + n, dst + "/" + n)) return e;
    }
    return listErr;
  }
  if (!S_ISREG(st.st_mode)) return Errorf("copy %s: invalid argument", src);
  Fd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return Sys("open", src, errno);
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return Sys("open", dst, errno);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("copy %s: %w", dst, Sys("read", src, errno));
    if (n == 0) break;
    if (Error e = WriteAll(out.get(), buf.data(), static_cast<size_t>(n), dst)) return Errorf("copy %s: %w", dst, e);
  }
  if (const int e = out.Close()) return Sys("close", dst, e);
  return {};
}

// A path that is already gone counts as removed. Links are unlinked, not entered, so nothing
// behind them is deleted.
Error RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error{} : Sys("lstat", path, errno);
  if (S_ISDIR(st.st_mode)) {
    Error listErr;
    for (const auto& n : List(path, listErr)) {
      if (Error e = RemoveAll(path + "/" + n)) return e;
    }
    if (::rmdir(path.c_str()) != 0) return Sys("remove", path, errno);
    return {};
  }
  if (::unlink(path.c_str()) != 0) return Sys("remove", path, errno);
  return {};
}

}  // namespace

Error moveDir(const std::string& source, const std::string& destination) {
  Error err;
  std::string src = source;
  std::vector<std::string> names = List(src, err);
  if (err) return err;
  // An archive that wraps everything in one folder is unwrapped by one level:
  // source/dist/index.html moves to destination/index.html. A lone file or link is moved as it is.
  if (names.size() == 1) {
    struct stat st {};
    const std::string only = src + "/" + names[0];
    if (::lstat(only.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      log::Debugln("match the singleRoot: %s", only);
      src = only;
      names = List(src, err);
      if (err) return err;
    }
  }
  for (const auto& n : names) {
    const std::string from = src + "/" + n;
    const std::string to = destination + "/" + n;
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    // EXDEV means the two paths are on different file systems, where only a copy works; other
    // failures stop the loop, and entries moved before then stay moved.
    if (errno != EXDEV) return Errorf("rename %s %s: %s", from, to, std::strerror(errno));
    Error copied = CopyTree(from, to);
    (void)RemoveAll(from);
    if (copied) return copied;
  }
  return {};
}

}  // namespace core::component::updater
