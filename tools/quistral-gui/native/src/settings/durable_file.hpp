#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace quistral {

// The whole content of a file, or why it was not read: the errno of a failed call (EISDIR for a
// folder named like the file), or plain words for a file that is not a regular one or is larger
// than the reader takes. Nothing but a regular file is ever opened, so a device or a pipe named
// like the file is never read from.
struct FileContent {
  std::string text;
  int error = 0;
  std::string refusal;
  bool too_large = false;  // the refusal: a regular file above the limit
  bool read() const noexcept { return error == 0 && refusal.empty(); }
};
FileContent read_regular_file(const std::filesystem::path& path,
                              std::size_t max_bytes = static_cast<std::size_t>(-1));

// Why a read failed, in plain words: the refusal, or the text of the errno.
std::string read_failure_text(const FileContent& content);

// The text of an errno value.
std::string errno_text(int error);

// Creates `folder` and every missing folder above it, each 0700: they hold the user's settings.
// Folders that already exist keep their mode, since the user or the system chose it.
Expected<void> create_private_folders(const std::filesystem::path& folder);

// The file a write to `path` must change: `path` itself or, when it is a symbolic link, the
// file at the end of its chain, so a linked file (say into a dotfiles repository) stays linked.
std::filesystem::path write_target(const std::filesystem::path& path);

// Why nothing can be written through `path` when it is a symbolic link (or a chain of them):
// "links to \"T\", which is not a regular file" when it ends in a device, a pipe or a folder,
// which a write must never replace, "is a loop of symbolic links" when it never ends, or "is a
// link into the folder \"F\", which does not exist".
// None when `path` is no link or a write through it can succeed.
std::optional<std::string> link_problem(const std::filesystem::path& path);

// A complete new content for a file, written and synced to a hidden temporary file beside its
// target but not yet in place. Dropped without `commit`, the temporary file is removed.
class FileReplacement {
 public:
  // The temporary file takes the mode of the existing target, or `new_file_mode` when there is
  // none. Fails with "\"path\" " and the link_problem when there is one.
  static Expected<FileReplacement> prepare(const std::filesystem::path& path, std::string_view text,
                                           mode_t new_file_mode);
  // The same with the bytes of the regular file `source`, copied without holding them in memory.
  static Expected<FileReplacement> prepare_copy(const std::filesystem::path& path,
                                                const std::filesystem::path& source,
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
  // `write` fills the temporary file's descriptor and answers 0 or an errno.
  template <typename Write>
  static Expected<FileReplacement> prepare_with(const std::filesystem::path& path,
                                                mode_t new_file_mode, Write write);
  std::filesystem::path temporary_;  // empty once committed or moved from
  std::filesystem::path target_;
};

// prepare, then commit.
Expected<void> replace_file(const std::filesystem::path& path, std::string_view text,
                            mode_t new_file_mode);
// prepare_copy, then commit.
Expected<void> copy_file(const std::filesystem::path& source, const std::filesystem::path& path,
                         mode_t new_file_mode);

// Whether two regular files hold the same bytes, compared a piece at a time.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the temporary files that a process killed in the middle of replacing `path` left
// beside its target. Only names of the exact temporary form are touched.
void remove_stale_replacements(const std::filesystem::path& path);

}  // namespace quistral
