#include "settings/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>
#include <vector>

namespace quistral {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRandomPart = 6;  // mkstemp's XXXXXX
constexpr int kMaxLinks = 40;           // as the kernel's own limit on a chain of links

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
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string temporary_prefix(const fs::path& target) {
  return "." + target.filename().string() + ".";
}

fs::path folder_of(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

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
  Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

}  // namespace

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

FileContent read_regular_file(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {{}, errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {{}, errno};
  if (S_ISDIR(st.st_mode)) return {{}, EISDIR};
  if (!S_ISREG(st.st_mode)) return {{}, EINVAL};
  FileContent content;
  content.text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, errno};
    if (n == 0) break;
    content.text.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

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
  if (!fs::is_directory(folder, ec)) return Error{errno_text(ec ? ec.value() : ENOTDIR)};
  return {};
}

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

Expected<FileReplacement> FileReplacement::prepare(const fs::path& path, std::string_view text,
                                                   mode_t new_file_mode) {
  fs::path target = write_target(path);
  mode_t mode = new_file_mode;
  if (struct stat st{}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  std::string name = (folder_of(target) / (temporary_prefix(target) + "XXXXXX")).string();
  Descriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return Error{errno_text(errno)};
  FileReplacement replacement(fs::path(name), std::move(target));
  if (::fchmod(fd.get(), mode) != 0) return Error{errno_text(errno)};
  if (const int error = write_all(fd.get(), text); error != 0) return Error{errno_text(error)};
  // The data must be on disk before the rename makes it the file, or a crash can leave the
  // name pointing at an empty file.
  if (::fsync(fd.get()) != 0) return Error{errno_text(errno)};
  if (const int error = fd.close(); error != 0) return Error{errno_text(error)};
  return replacement;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : temporary_(std::move(other.temporary_)), target_(std::move(other.target_)) {
  other.temporary_.clear();
}

FileReplacement::~FileReplacement() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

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
  return replacement->commit();
}

void remove_stale_replacements(const fs::path& path) {
  const fs::path target = write_target(path);
  const std::string prefix = temporary_prefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) continue;
    bool random = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      random = random && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
    }
    std::error_code type_ec;
    if (random && fs::is_regular_file(fs::symlink_status(it->path(), type_ec))) {
      ::unlink(it->path().c_str());
    }
  }
}

}  // namespace quistral
