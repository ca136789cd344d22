/*
 * Sets up and runs a tool's command line on top of CLI11. BeginHelp prepares the app, the Add
 * functions bind flags to the caller's variables, and LayOutHelp then wraps the descriptions of
 * the flags registered so far, so it belongs after them. ParseCommandLine fills the bound
 * variables, which must still be alive by then.
 */
#include "help.h"

#include <sstream>

#include "failure.h"
#include "report_json.h"

namespace mtool {

namespace {

// Words greedily into lines of at most `width`; CLI11 indents the lines
// after the first under the flag's column.
std::string Wrap(const std::string &text, std::size_t width) {
  std::string out, line, word;
  std::istringstream words(text);
  while (words >> word) {
    // The 1 is the joining space: at width 54, a line of 50 takes a 3-letter word but not a
    // 4-letter one. A word longer than the width gets a line of its own, uncut.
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
    // 80 - 26 leaves 54 columns for the text.
    opt->description(Wrap(opt->get_description(), kLine - kFlagColumn));
  }
}

bool ParseCommandLine(CLI::App &app, int argc, const char *const argv[],
                      std::vector<std::string> *command_line) {
  command_line->assign(argv, argv + argc);
  std::vector<std::string> args(command_line->rbegin(), command_line->rend());
  // CLI11 signals help with an exception derived from ParseError, so that handler must come first,
  // or --help would end as a usage failure.
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp &) {
    return true;
  } catch (const CLI::ParseError &e) {
    throw Failure(kExitUsage, std::string(e.what()) + " (see --help)");
  }
  return false;
}

std::optional<int> HelpOrVersion(const char *tool, bool help, bool version,
                                 const std::string &usage, std::ostream &out) {
  // Help wins when both are set.
  if (help) {
    out << usage;
  } else if (version) {
    out << tool << " " << ToolVersion() << "\n";
  } else {
    return std::nullopt;
  }
  return kExitOk;
}

void BeginHelp(CLI::App &app, const std::string &description, const std::string &footer) {
  app.description(description);
  app.footer(footer);
  app.set_help_flag("-h,--help", "this text");
  // Defaults reach only options added afterwards, so this must run before the tool adds its flags.
  app.option_defaults()->always_capture_default(false);
}

CLI::Option *AddFlag(CLI::App &app, const char *group, const std::string &flags, bool &into,
                     const std::string &help) {
  return app.add_flag(flags, into, help)->group(group);
}

void AddMemoryLimit(CLI::App &app, const char *group, std::string &into) {
  AddOption(app, group, "SIZE", "--memory-limit", into,
            "the memory the run may take, like 8G (default: what the address-space limit leaves, "
            "or the memory the machine has available)");
}

void AddFrameList(CLI::App &app, const char *group, std::string &into, const std::string &what) {
  // The examples are appended directly, so `what` must end with its own separator.
  AddOption(app, group, "LIST", "--frames", into,
            what + "1001-1100, 1001-1100x2 (every second), 1001,1005,1010-1020");
}

void AddOutputFlags(CLI::App &app, const char *group, const OutputFlags &flags) {
  AddOption(app, group, "FILE", "-o,--output", flags.output, flags.output_help);
  // Help lists flags in the order they are added within a group.
  for (const FileFlag &f : flags.beside)
    AddOption(app, group, f.value_name, f.flags, f.into, f.help);
  AddFlag(app, group, "--mkdir", flags.make_folders, "create the output folders that are missing");
  AddFlag(app, group, "--plain-names", flags.plain_names, flags.plain_help);
}

}  // namespace mtool
