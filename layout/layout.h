// Where the tools' pieces sit relative to each other, in the build tree and
// once installed: the commands a user runs (and the modules beside them) in
// PREFIX/bin/, the programs behind the commands in PREFIX/libexec/morvalen/.
#pragma once

#include <string>

namespace mlayout {

// The programs' folder, relative to the prefix.
inline constexpr const char *kProgramsFolder = "libexec/morvalen";

// The folder of the running executable (/proc/self/exe), or "." when the
// system does not say.
std::string ExecutableFolder();

// The folder of the commands a user runs, for `folder` holding an
// executable: PREFIX/bin for PREFIX/libexec/morvalen, else `folder` itself.
// The modules and the other tools are found there.
std::string CommandsFolder(const std::string &folder);

// The program behind the command at `command` (a path): PREFIX/libexec/morvalen/NAME.
std::string ProgramBehind(const std::string &command, const std::string &name);

}  // namespace mlayout
