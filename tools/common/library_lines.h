// The image libraries' own lines on stderr ("libpng error: ..." ahead of
// the tool's own message that says the same) kept off the terminal.
#pragma once

#include <cstdio>

namespace mtool {

// From here on the C stream stderr, which the libraries write to, passes
// on only what is not theirs, each line with the tool's name in front.
// The tool's own messages (std::cerr, signal handlers, ToolStderr) go to
// the terminal unchanged. Call once, before any thread starts.
void FilterLibraryLines(const char *tool);

// The stream the tool's own C-stream output (the progress bar) goes to.
std::FILE *ToolStderr();

}  // namespace mtool
