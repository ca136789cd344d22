// The tools' --help: CLI11's text from the flags' own descriptions, laid
// out alike in every tool.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace mtool {

// Flags in a column of their own, descriptions wrapped beside them within
// 80 columns.
void LayOutHelp(CLI::App &app);

// Parses argv (argv[0] excluded) into `app`, keeping it as given in
// `command_line`. Returns true when help was asked for; throws Failure
// (kExitUsage) for a command line CLI11 refuses.
bool ParseCommandLine(CLI::App &app, int argc, const char *const argv[],
                      std::vector<std::string> *command_line);

// A tool's command line described by `describe(app, values, raw)` into
// fresh values: its help text, or argv parsed into `values` and `raw`
// (true when help was asked for).
template <class Values, class Raw, class Describe>
std::string HelpText(const char *tool, const Describe &describe) {
  CLI::App app;
  Values values;
  Raw raw;
  describe(app, values, raw);
  return app.help(tool);
}
template <class Values, class Raw, class Describe>
bool ParseInto(CLI::App &app, Values &values, Raw &raw, const Describe &describe, int argc,
               const char *const argv[], std::vector<std::string> *command_line) {
  describe(app, values, raw);
  return ParseCommandLine(app, argc, argv, command_line);
}

// --help and --version, the same in every tool: the text printed and the
// exit code, or nullopt for a run.
std::optional<int> HelpOrVersion(const char *tool, bool help, bool version,
                                 const std::string &usage, std::ostream &out);

}  // namespace mtool
