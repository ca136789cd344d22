#include "library_lines.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstring>

namespace mtool {

namespace {

const char *g_tool = "";
std::FILE *g_tool_stderr = stderr;

// One line being put together; the stream's own lock serialises the calls,
// and nothing here allocates, so it holds under memory pressure too.
char g_line[1024];
std::size_t g_length = 0;

void WriteAll(const char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(STDERR_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// libpng's lines only repeat what the tool's own message says (its errors)
// or concern nothing the tool does (its warnings).
bool IsLibraryNoise(const char *line, std::size_t n) {
  constexpr const char kPng[] = "libpng ";
  return n >= sizeof kPng - 1 && std::memcmp(line, kPng, sizeof kPng - 1) == 0;
}

void PassOn() {
  if (g_length == 0 || IsLibraryNoise(g_line, g_length)) {
    g_length = 0;
    return;
  }
  WriteAll(g_tool, std::strlen(g_tool));
  WriteAll(": ", 2);
  WriteAll(g_line, g_length);
  if (g_line[g_length - 1] != '\n') WriteAll("\n", 1);
  g_length = 0;
}

ssize_t Take(void *, const char *bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    g_line[g_length++] = bytes[i];
    if (bytes[i] == '\n' || g_length == sizeof g_line) PassOn();
  }
  return static_cast<ssize_t>(size);
}

int Close(void *) {
  PassOn();
  return 0;
}

}  // namespace

void FilterLibraryLines(const char *tool) {
  g_tool = tool;
  cookie_io_functions_t io{};
  io.write = Take;
  io.close = Close;
  std::FILE *filter = fopencookie(nullptr, "w", io);
  if (filter == nullptr) return;  // the libraries' lines stay as they are
  setvbuf(filter, nullptr, _IONBF, 0);
  // std::cerr keeps the stream it was made with; only code that names the
  // C stream stderr now, as the libraries do, meets the filter.
  g_tool_stderr = stderr;
  stderr = filter;
}

std::FILE *ToolStderr() { return g_tool_stderr; }

}  // namespace mtool
