// The one rule for every file the tools write: never an input (by device
// and inode, or any frame an input pattern names), never twice in a run,
// and in a folder that is there (or made with --mkdir) and writable.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frames.h"

namespace mtool {

class OutputClaims {
 public:
  // An input file; one that does not exist (yet) is known by its patterns only.
  void AddInput(const std::string &path);
  // Every frame `pattern` names is an input, in the range or not.
  void AddInputPattern(const FramePattern &pattern, const std::string &role);

  // Checks that `path` may be written as `role` ("output", "plate", …) and
  // records it. Throws Failure: kExitSameFile for an input, kExitUsage for
  // a file claimed twice, kExitOutput for a folder that cannot be made or
  // written.
  void Claim(const std::string &path, const std::string &role, bool make_folders);

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
    bool operator<(const FileId &o) const {
      return device != o.device ? device < o.device : inode < o.inode;
    }
  };
  static std::optional<FileId> IdOf(const std::string &path);

  std::map<FileId, std::string> inputs_;
  std::vector<std::pair<FramePattern, std::string>> patterns_;
  std::set<std::string> claimed_;
};

}  // namespace mtool
