/*
 * Derives the tools' folders from path text alone, apart from asking the system for the running
 * executable. Nothing here checks that a resulting folder exists.
 */
#include "layout.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mlayout {

namespace {

std::string Parent(const std::string &path) {
  // Accepts both separators: "/usr/bin" gives "/usr", "/bin" gives "/", and a bare name gives ".".
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool EndsWith(const std::string &s, const std::string &end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string ExecutableFolder() {
#ifdef _WIN32
  char buffer[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  const std::string exe(buffer, n);
#else
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // readlink adds no terminator, so the length it returns bounds the string; a failure leaves it
  // empty, which becomes "." below.
  const std::string exe = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
#endif
  return exe.find_first_of("/\\") == std::string::npos ? "." : Parent(exe);
}

std::string CommandsFolder(const std::string &folder) {
  // The leading slash makes the match start at a whole folder name: "/opt/libexec/morvalen"
  // becomes "/opt/bin", but "/opt/mylibexec/morvalen" is returned unchanged.
  const std::string programs = std::string("/") + kProgramsFolder;
  if (!EndsWith(folder, programs)) return folder;
  const std::string prefix = folder.substr(0, folder.size() - programs.size());
  return (prefix.empty() ? std::string() : prefix) + "/bin";
}

std::string ProgramBehind(const std::string &command, const std::string &name) {
  return Parent(Parent(command)) + "/" + kProgramsFolder + "/" + name;
}

}  // namespace mlayout
