// The module file checked before anything of it is mapped or read: a file
// cut short would fault when the loader touches the part that is missing.
#pragma once

#include <string>

namespace mrender {

enum class ModuleKind { kLinux, kWindows };

// Which kind of module `path` is: a whole 64-bit x86 ELF shared object, or
// a Windows module whose sections lie within the file. Throws Failure
// (kExitModule, "cannot load module …") for a missing, unreadable,
// truncated or foreign file, or anything that is not a regular file.
ModuleKind CheckModuleFile(const std::string &path);

}  // namespace mrender
