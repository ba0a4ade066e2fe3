#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace quistral {

// The whole content of a file, or the errno of the failure. Anything but a regular file (a
// folder named like the file, a device, a pipe) fails with EISDIR or EINVAL instead of being read.
struct FileContent {
  std::string text;
  int error = 0;
};
FileContent read_regular_file(const std::filesystem::path& path);

// The text of an errno value.
std::string errno_text(int error);

// Creates `folder` and every missing folder above it, each 0700: they hold the user's settings.
// Folders that already exist keep their mode, since the user or the system chose it.
Expected<void> create_private_folders(const std::filesystem::path& folder);

// The file a write to `path` must change: `path` itself or, when it is a symbolic link, the
// file at the end of its chain, so a linked file (say into a dotfiles repository) stays linked.
std::filesystem::path write_target(const std::filesystem::path& path);

// A complete new content for a file, written and synced to a hidden temporary file beside its
// target but not yet in place. Dropped without `commit`, the temporary file is removed.
class FileReplacement {
 public:
  // The temporary file takes the mode of the existing target, or `new_file_mode` when there is
  // none.
  static Expected<FileReplacement> prepare(const std::filesystem::path& path, std::string_view text,
                                           mode_t new_file_mode);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  // Renames the temporary file over the target and syncs the folder, so after a crash the folder
  // names either the old or the new whole file.
  Expected<void> commit();

 private:
  FileReplacement(std::filesystem::path temporary, std::filesystem::path target)
      : temporary_(std::move(temporary)), target_(std::move(target)) {}
  std::filesystem::path temporary_;  // empty once committed or moved from
  std::filesystem::path target_;
};

// prepare, then commit.
Expected<void> replace_file(const std::filesystem::path& path, std::string_view text,
                            mode_t new_file_mode);

// Removes the temporary files that a process killed in the middle of replacing `path` left
// beside its target. Only names of the exact temporary form are touched.
void remove_stale_replacements(const std::filesystem::path& path);

}  // namespace quistral
