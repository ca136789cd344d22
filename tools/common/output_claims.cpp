/*
 * Decides whether a path may be written, by comparing it with the inputs and with the paths
 * claimed so far. Existing inputs are matched by device and inode, frames by name against their
 * pattern, so a frame that is not on disk is protected too. Claim sees only what was added before
 * it, so the inputs have to be registered first.
 */
#include "output_claims.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "failure.h"
#include "image_io.h"

namespace fs = std::filesystem;

namespace mtool {

namespace {

// Whether `path` is one of the files `pattern` names, for any frame number
// at all: the folder the same file, the name the pattern's around digits.
bool NamedByPattern(const FramePattern &pattern, const std::string &path) {
  const fs::path pattern_path(pattern.before + "0" + pattern.after);
  const fs::path candidate(path);
  std::error_code ec;
  // Resolves links and ".." in the folders, so that two spellings of one folder compare equal even
  // where its last parts do not exist yet.
  const fs::path a = fs::weakly_canonical(fs::absolute(pattern_path, ec).parent_path(), ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(candidate, ec).parent_path(), ec);
  if (a != b) return false;
  // The added "0" gives filename() something to return when the pattern's name starts with its
  // digits: "shots/" becomes "shots/0", and head is then empty.
  const std::string before = fs::path(pattern.before + "0").filename().string();
  const std::string head = before.substr(0, before.size() - 1);
  const std::string &tail = pattern.after;
  const std::string name = candidate.filename().string();
  // Leaves room for at least one digit and keeps head and tail from overlapping. With head "a."
  // and tail ".exr", "a.0012.exr" has 10 characters against 6 and its indices 2 to 5 are checked;
  // "a..exr" has 6 and is no frame. The pattern's own digit count plays no part, so "a.7.exr"
  // matches as well.
  if (name.size() <= head.size() + tail.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
  for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

std::string Hashes(const FramePattern &p) {
  return p.before + std::string(std::max(1, p.digits), '#') + p.after;
}

void MakeFolder(const std::string &path, const std::string &role) {
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  if (folder.empty() || fs::exists(folder, ec)) return;
  fs::create_directories(folder, ec);
  if (ec) {
    throw Failure(kExitOutput, "cannot write " + role + " '" + path + "': cannot create folder '" +
                                   folder.string() + "': " + ec.message());
  }
}

}  // namespace

std::optional<OutputClaims::FileId> OutputClaims::IdOf(const std::string &path) {
  // stat follows symbolic links, so a link to an input, hard or symbolic, gets the input's own id.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

void OutputClaims::AddInput(const std::string &path) {
  if (const std::optional<FileId> id = IdOf(path)) inputs_.emplace(*id, path);
}

void OutputClaims::AddInputPattern(const FramePattern &pattern, const std::string &role) {
  patterns_.emplace_back(pattern, role);
}

// The refusals come before MakeFolder, so a path that is refused as an input or a duplicate leaves
// no new folder behind.
void OutputClaims::Claim(const std::string &path, const std::string &role, bool make_folders) {
  if (const std::optional<FileId> id = IdOf(path)) {
    const auto it = inputs_.find(*id);
    if (it != inputs_.end()) {
      throw Failure(kExitSameFile, role + " '" + path + "' is the input '" + it->second +
                                       "'; refusing to overwrite an input");
    }
  }
  for (const auto &[pattern, input_role] : patterns_) {
    if (NamedByPattern(pattern, path)) {
      throw Failure(kExitSameFile, role + " '" + path + "' is a frame of the " + input_role +
                                       " pattern '" + Hashes(pattern) +
                                       "'; refusing to overwrite an input");
    }
  }
  std::error_code ec;
  // The insertion is test and record in one; a path stays claimed even if its folder then proves
  // unusable.
  if (!claimed_.insert(fs::weakly_canonical(path, ec).string()).second) {
    throw Failure(kExitUsage, "'" + path + "' would be written twice");
  }
  if (make_folders) MakeFolder(path, role);
  CheckWritable(path, role);
}

}  // namespace mtool
