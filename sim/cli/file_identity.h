#pragma once

// The files a run reads and writes, told apart by what they are, not by how they are named:
// "./run.vcd", "run.vcd", a symlink or a hard link to it are one file.

#include <string>
#include <vector>

namespace quenza::sim {

struct RunFile {
  enum class Use {
    Read,    // read before the run
    Write,   // created, truncated or appended to
    Replace  // a symlink put at the path itself, the name never followed
  };
  std::string role;  // "--vcd", "the firmware image"
  std::string path;
  Use use = Use::Read;
};

// Throws UsageError naming both if a file written is one read or one written by another role.
// Existing regular files are the same when their device and inode are; files not there yet
// when their paths are, with links resolved and "." and ".." gone. Devices, FIFOs and
// directories are never taken for one another (two outputs may go to /dev/null).
void checkFilesAreDistinct(const std::vector<RunFile>& files);

}  // namespace quenza::sim
