#include "help.h"

#include <sstream>

namespace mtool {

namespace {

// Words greedily into lines of at most `width`; CLI11 indents the lines
// after the first under the flag's column.
std::string Wrap(const std::string &text, std::size_t width) {
  std::string out, line, word;
  std::istringstream words(text);
  while (words >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

}  // namespace

void LayOutHelp(CLI::App &app) {
  constexpr std::size_t kFlagColumn = 26, kLine = 80;
  app.get_formatter()->column_width(kFlagColumn);
  for (CLI::Option *opt : app.get_options()) {
    opt->description(Wrap(opt->get_description(), kLine - kFlagColumn));
  }
}

}  // namespace mtool
