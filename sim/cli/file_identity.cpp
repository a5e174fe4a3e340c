#include "sim/cli/file_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "sim/cli/values.h"

namespace quenza::sim {
namespace {

namespace fs = std::filesystem;

// The path a write would reach: symlinks followed, even to a file not there yet, then made
// absolute and normal. A link loop is left where it stands (opening it fails anyway).
fs::path reached(fs::path path) {
  std::error_code error;
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  for (int i = 0; i < kMaxLinks && fs::is_symlink(fs::symlink_status(path, error)); ++i) {
    fs::path target = fs::read_symlink(path, error);
    if (error) break;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  fs::path resolved = fs::weakly_canonical(path, error);
  return error ? fs::absolute(path, error).lexically_normal() : resolved;
}

struct Identity {
  bool comparable = true;  // false: a device, FIFO, socket or directory
  std::optional<std::pair<dev_t, ino_t>> inode;
  fs::path named;    // the path as named: its directory resolved, its last name not followed
  fs::path reached;  // where a write through the path lands
};

Identity identify(const RunFile& file) {
  Identity id;
  std::error_code error;
  const fs::path absolute = fs::absolute(file.path, error).lexically_normal();
  const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
  id.named = error ? absolute : folder / absolute.filename();
  if (file.use == RunFile::Use::Replace) return id;
  struct stat status {};
  if (stat(file.path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) id.comparable = false;
    id.inode = std::pair{status.st_dev, status.st_ino};
  }
  id.reached = reached(file.path);
  return id;
}

bool same(const Identity& a, const Identity& b) {
  if (!a.comparable || !b.comparable) return false;
  if (a.inode && b.inode) return *a.inode == *b.inode;
  // Not there yet, or a link to be put at a path: one path both name or write through.
  const auto shared = [&b](const fs::path& x) {
    return !x.empty() && (x == b.named || x == b.reached);
  };
  return shared(a.named) || shared(a.reached);
}

}  // namespace

void checkFilesAreDistinct(const std::vector<RunFile>& files) {
  std::vector<Identity> ids(files.size());
  std::transform(files.begin(), files.end(), ids.begin(), identify);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].use == RunFile::Use::Read) continue;
    // Inputs first: writing over what the run reads is the worse of the two.
    for (const bool input : {true, false}) {
      for (std::size_t j = 0; j < files.size(); ++j) {
        if (j == i || (files[j].use == RunFile::Use::Read) != input) continue;
        if (!input && j > i) continue;  // each pair of outputs once
        if (!same(ids[i], ids[j])) continue;
        throw UsageError(files[i].role + " " + files[i].path + " is the same file as " +
                         files[j].role + " " + files[j].path +
                         (input ? ": the run would write over what it reads"
                                : ": each output needs a file of its own"));
      }
    }
  }
}

}  // namespace quenza::sim
