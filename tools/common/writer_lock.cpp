#include "writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "failure.h"
#include "stop.h"

namespace fs = std::filesystem;

namespace mtool {

namespace {

struct Held {
  int fd = -1;  // -1: unclaimed (no lock could be made)
  int slot = -1;
  int users = 0;
  std::string claim;
};

std::mutex g_mutex;
std::map<std::string, Held> g_held;

// Who holds a claim, from what it wrote into it: "process 4242 on host n1".
// A holder writes right after it locks, so an empty claim is read again.
std::string OwnerOf(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    char text[160] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    char host[80] = {};
    if (n > 0 && std::sscanf(text, "%ld %79s", &pid, host) == 2 && pid > 0)
      return "process " + std::to_string(pid) + " on host " + host;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "a process that has not said which";
}

// The key of `path` in this process: its folder resolved, so that two
// spellings of one output share one claim.
std::string KeyOf(const std::string &path) {
  std::error_code ec;
  const fs::path p(path);
  fs::path folder =
      fs::weakly_canonical(fs::absolute(p.parent_path().empty() ? "." : p.parent_path(), ec), ec);
  return (folder / p.filename()).string();
}

// Opens and locks the claim; fills `held`, or leaves it unclaimed. Throws
// when another live run holds it.
void Take(const std::string &path, const std::string &role, Held &held) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Never through a link, never blocking on a pipe planted under its name.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(held.claim.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
      fd = open(held.claim.c_str(), O_RDONLY | kFlags);
    if (fd < 0) return;
    struct stat mine;
    if (fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode)) {
      close(fd);
      return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e == EWOULDBLOCK) {
        const std::string owner = OwnerOf(fd);
        close(fd);
        throw Failure(kExitBusy, role + " '" + path + "' is being written by another run at this " +
                                     "moment (" + owner + "); refusing to write it twice at once");
      }
      close(fd);  // a file system without locks: unclaimed
      return;
    }
    // The holder before may have removed the claim between our open and
    // our lock: then the lock is on a file nobody else will look at.
    struct stat now;
    if (stat(held.claim.c_str(), &now) != 0 || now.st_ino != mine.st_ino ||
        now.st_dev != mine.st_dev) {
      close(fd);
      continue;
    }
    const std::string text = std::to_string(getpid()) + " " + HostName() + "\n";
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) < 0) {
      // Unsaid: the other run's message then names no process.
    }
    held.slot = TempFiles::Add(held.claim);
    if (held.slot == -2) {
      close(fd);
      throw Failure(kExitInterrupted, "interrupted");
    }
    held.fd = fd;
    return;
  }
}

}  // namespace

const std::string &HostName() {
  static const std::string name = [] {
    char raw[256] = {};
    if (gethostname(raw, sizeof raw - 1) != 0) raw[0] = '\0';
    std::string clean;
    for (const char *c = raw; *c != '\0' && clean.size() < 64; ++c) {
      const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                         (*c >= '0' && *c <= '9') || *c == '.' || *c == '_' || *c == '-';
      clean += plain ? *c : '_';
    }
    return clean.empty() ? std::string("host") : clean;
  }();
  return name;
}

std::string ClaimPath(const std::string &path) {
  const fs::path p(path);
  return (p.parent_path() / (".claim." + p.filename().string())).string();
}

WriterLock::WriterLock(const std::string &path, const std::string &role) : key_(KeyOf(path)) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  Held &held = g_held[key_];
  if (held.users++ > 0) return;
  held.claim = ClaimPath(path);
  try {
    Take(path, role, held);
  } catch (...) {
    g_held.erase(key_);
    throw;
  }
}

WriterLock::~WriterLock() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_held.find(key_);
  if (it == g_held.end() || --it->second.users > 0) return;
  Held &held = it->second;
  if (held.fd >= 0) {
    // Removed while still locked: whoever opened it meanwhile finds it gone and starts anew.
    unlink(held.claim.c_str());
    TempFiles::Release(held.slot);
    close(held.fd);
  }
  g_held.erase(it);
}

}  // namespace mtool
