/*
 * Reads settings files and replaces them so that a crash never leaves a half-written file.
 * read_regular_file looks at a path with stat, opens it, checks the opened descriptor again with
 * fstat and reads it in 64 KiB pieces up to a limit. Writes go through FileReplacement:
 * prepare_with follows symbolic links to the final target, writes the new bytes to a mkostemp file
 * beside it with the target's mode, then fsyncs and closes it; commit renames that file over the
 * target and fsyncs the folder. replace_file and copy_file run these two steps in order. A
 * replacement dropped before commit unlinks its temporary file, and remove_stale_replacements
 * deletes leftovers of the same name form.
 */
#include "settings/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/config_dir.hpp"

namespace quistral {
namespace fs = std::filesystem;

namespace {

// remove_stale_replacements only touches a name whose length is the prefix plus exactly these
// characters.
constexpr std::size_t kRandomPart = 6;  // mkstemp's XXXXXX
// write_target gives up after this many hops, so a loop of links ends; link_problem then finds a
// link at the end of the chain and reports a loop.
constexpr int kMaxLinks = 40;           // as the kernel's own limit on a chain of links

// Owns one file descriptor and closes it on destruction, so every early return in the code below
// closes its file. A negative value means there is nothing to close, and copying is deleted so a
// descriptor is never closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, reporting the errno of a failed close (a late write error on some file systems).
  int close() noexcept {
    const int fd = fd_;
    // Marked closed before the call, so the destructor does not close it a second time even when
    // this close fails.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// For a target "settings.json" this gives ".settings.json.", so temporary names are hidden and
// tied to the target's own name.
std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".";
}

// A bare file name has no parent, so "." is used and mkostemp, the folder sync and the folder scan
// all work in the current folder.
fs::path folder_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// Loops because write may take fewer bytes than asked, and retries on EINTR; answers 0 or the
// errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Makes a rename in the folder durable.
int sync_folder(const fs::path& folder) {
  // O_DIRECTORY makes the open fail when the path is not a folder.
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

}  // namespace

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

namespace {

std::string not_regular(mode_t mode) {
  if (S_ISFIFO(mode)) return "not a regular file but a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "not a regular file but a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file but a device";
  return "not a regular file";
}

// With a 1 MiB limit (1048576) and 2000000 bytes this gives "larger than 1 MiB (2000000 bytes)";
// with a limit of 1000 it gives "larger than 1000 bytes (2000000 bytes)".
std::string too_large(std::size_t max_bytes, std::size_t size) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string limit = max_bytes % kMiB == 0 ? fmt::format("{} MiB", max_bytes / kMiB)
                                                  : fmt::format("{} bytes", max_bytes);
  return fmt::format("larger than {} ({} bytes)", limit, size);
}

// Refuses anything but a regular file of at most `max_bytes`; empty when the file may be read.
std::string refusal_for(const struct stat& st, std::size_t max_bytes) {
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  // st_size is a signed off_t, so it is widened before it is compared with the unsigned limit.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return too_large(max_bytes, static_cast<std::size_t>(st.st_size));
  }
  return {};
}

}  // namespace

// The last field of a refusal is true only for a regular file, because a regular file is refused
// for its size and nothing else.
FileContent read_regular_file(const fs::path& path, std::size_t max_bytes) {
  // Looked at before it is opened: opening a device or a pipe can have effects of its own.
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is read like the file itself.
  if (::stat(path.c_str(), &st) != 0) return {{}, errno, {}, false};
  // A folder gets EISDIR rather than refusal words.
  if (S_ISDIR(st.st_mode)) return {{}, EISDIR, {}, false};
  if (std::string refusal = refusal_for(st, max_bytes); !refusal.empty()) {
    return {{}, 0, std::move(refusal), S_ISREG(st.st_mode)};
  }
  // O_NONBLOCK keeps the open from waiting for a writer if a named pipe has taken the name since
  // the stat.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {{}, errno, {}, false};
  // The name may have been given to something else since.
  if (::fstat(fd.get(), &st) != 0) return {{}, errno, {}, false};
  if (S_ISDIR(st.st_mode)) return {{}, EISDIR, {}, false};
  if (std::string refusal = refusal_for(st, max_bytes); !refusal.empty()) {
    return {{}, 0, std::move(refusal), S_ISREG(st.st_mode)};
  }
  FileContent content;
  // The reserve uses the size seen by fstat only as a hint; the loop reads until end of file.
  content.text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, errno, {}, false};
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (static_cast<std::size_t>(n) > max_bytes - content.text.size()) {
      return {{}, 0, too_large(max_bytes, content.text.size() + static_cast<std::size_t>(n)), true};
    }
    content.text.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::string read_failure_text(const FileContent& content) {
  return content.refusal.empty() ? errno_text(content.error) : content.refusal;
}

// Walks up from `folder` and collects each missing path until one exists, then creates them from
// the top down. For example, with /home/u/.config present and `folder` /home/u/.config/q/a, it
// makes q and then a. The loop stops at the root, where a path is its own parent, or at the empty
// parent of a relative path.
Expected<void> create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another save may have made it meanwhile; that one is ours too.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Error{errno_text(errno)};
  }
  // Catches a `folder` that exists but is not a folder: the walk then stops at once and nothing is
  // created, so the answer is ENOTDIR.
  if (!fs::is_directory(folder, ec)) return Error{errno_text(ec ? ec.value() : ENOTDIR)};
  return {};
}

// A relative link target is resolved against the folder of the link, without normalising. For
// example, a link /c/q/s.json to ../d/s.json gives /c/q/../d/s.json. A path that is not a link, or
// a link that cannot be read, is answered as it stands.
fs::path write_target(const fs::path& path) {
  fs::path current = path;
  std::error_code ec;
  for (int i = 0; i < kMaxLinks && fs::is_symlink(fs::symlink_status(current, ec)); ++i) {
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) break;
    current = next.is_absolute() ? next : folder_of(current) / next;
  }
  return current;
}

// Judges only the end of the chain that write_target reaches. A missing end file is fine when its
// folder exists, since the write creates it there.
std::optional<std::string> link_problem(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
  const fs::path target = write_target(path);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return std::nullopt;
    // The chain was followed as far as the kernel would follow it and still goes on.
    if (S_ISLNK(st.st_mode)) return std::string("is a loop of symbolic links");
    return fmt::format("links to {}, which is not a regular file", platform::quoted_path(target));
  }
  // Any other lstat error is left for the write itself to report.
  if (errno != ENOENT) return std::nullopt;
  const fs::path folder = folder_of(target);
  // A folder that cannot be looked at is not known to be missing.
  if (fs::exists(folder, ec) || ec) return std::nullopt;
  return fmt::format("is a link into the folder {}, which does not exist",
                     platform::quoted_path(folder));
}

// The mode comes from the permission and special bits of an existing regular target, and from
// `new_file_mode` otherwise.
template <typename Write>
Expected<FileReplacement> FileReplacement::prepare_with(const fs::path& path, mode_t new_file_mode,
                                                        Write write) {
  if (auto problem = link_problem(path)) {
    return Error{fmt::format("{} {}", platform::quoted_path(path), *problem)};
  }
  fs::path target = write_target(path);
  mode_t mode = new_file_mode;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  // The temporary file sits in the target's own folder, so the rename in commit stays within one
  // file system and replaces the target in one step.
  std::string name = (folder_of(target) / (temporary_prefix(target) + "XXXXXX")).string();
  // mkostemp fills in the XXXXXX inside `name`, so `name` holds the real path of the created file
  // afterwards.
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return Error{errno_text(errno)};
  // Built straight after the file exists, so any failure below unlinks it through the destructor.
  FileReplacement replacement(fs::path(name), std::move(target));
  // mkostemp creates the file with mode 0600, so the chosen mode has to be set explicitly.
  if (::fchmod(fd.get(), mode) != 0) return Error{errno_text(errno)};
  if (const int error = write(fd.get()); error != 0) return Error{errno_text(error)};
  // The data must be on disk before the rename makes it the file, or a crash can leave the
  // name pointing at an empty file.
  if (::fsync(fd.get()) != 0) return Error{errno_text(errno)};
  if (const int error = fd.close(); error != 0) return Error{errno_text(error)};
  return replacement;
}

Expected<FileReplacement> FileReplacement::prepare(const fs::path& path, std::string_view text,
                                                   mode_t new_file_mode) {
  return prepare_with(path, new_file_mode, [text](int fd) { return write_all(fd, text); });
}

Expected<FileReplacement> FileReplacement::prepare_copy(const fs::path& path,
                                                        const fs::path& source,
                                                        mode_t new_file_mode) {
  // Opened before prepare_with, so an unreadable source fails before any temporary file is made.
  Descriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (from.get() < 0) return Error{errno_text(errno)};
  // Copies in 64 KiB pieces through write_all and answers 0 at the end of the source or the errno
  // of the failed read or write.
  return prepare_with(path, new_file_mode, [&from](int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      if (const int error = write_all(fd, {buffer, static_cast<std::size_t>(n)}); error != 0) {
        return error;
      }
    }
  });
}

// The source's path is cleared so that only one of the two objects unlinks the temporary file.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)) {
  other.temporary_.clear();
}

FileReplacement::~FileReplacement() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

// The path is cleared right after the rename, so the destructor leaves that name alone even when
// the folder sync fails. A failed sync is still reported, although the new content is already in
// place.
Expected<void> FileReplacement::commit() {
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return Error{errno_text(errno)};
  temporary_.clear();
  if (const int error = sync_folder(folder_of(target_)); error != 0) {
    return Error{errno_text(error)};
  }
  return {};
}

Expected<void> replace_file(const fs::path& path, std::string_view text, mode_t new_file_mode) {
  auto replacement = FileReplacement::prepare(path, text, new_file_mode);
  if (!replacement) return std::move(replacement).error();
  // When the rename fails, the replacement still holds the temporary file and removes it on
  // return.
  return replacement->commit();
}

Expected<void> copy_file(const fs::path& source, const fs::path& path, mode_t new_file_mode) {
  auto replacement = FileReplacement::prepare_copy(path, source, new_file_mode);
  if (!replacement) return std::move(replacement).error();
  return replacement->commit();
}

// Differing sizes, or a size that cannot be read, answer false before anything is opened. Two
// empty files answer true at the first read.
bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ec_a, ec_b;
  if (fs::file_size(a, ec_a) != fs::file_size(b, ec_b) || ec_a || ec_b) return false;
  Descriptor fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  Descriptor fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fa.get() < 0 || fb.get() < 0) return false;
  // Reads exactly `size` bytes unless the file ends first.
  const auto read_full = [](int fd, char* into, std::size_t size) -> ssize_t {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, into + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  // read_full fills both buffers to the same length unless a file ends, so short reads on one side
  // never misalign the pieces compared.
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    const ssize_t na = read_full(fa.get(), ba.data(), ba.size());
    const ssize_t nb = read_full(fb.get(), bb.data(), bb.size());
    // A read error on either side gives false, because -1 either is negative or differs from the
    // other count.
    if (na < 0 || na != nb) return false;
    if (na == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
  }
}

// The target is resolved the same way prepare_with resolves it, so the scan runs in the folder
// where temporary files were made. For example, with the target settings.json,
// ".settings.json.a1B2c3" is removed while ".settings.json.old" is skipped because only three
// characters follow the prefix.
void remove_stale_replacements(const fs::path& path) {
  const fs::path target = write_target(path);
  const std::string prefix = temporary_prefix(target);
  std::error_code ec;
  // An error opening or advancing the folder scan ends it without any report.
  for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) continue;
    bool random = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      random = random && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
    }
    std::error_code type_ec;
    // symlink_status keeps a link that bears such a name from being followed; only regular files
    // are unlinked, and a failed unlink is ignored.
    if (random && fs::is_regular_file(fs::symlink_status(it->path(), type_ec))) {
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace quistral
