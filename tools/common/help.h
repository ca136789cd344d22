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
// fresh values: its help text.
template <class Values, class Raw, class Describe>
std::string HelpText(const char *tool, const Describe &describe) {
  CLI::App app;
  Values values;
  Raw raw;
  describe(app, values, raw);
  return app.help(tool);
}
// argv parsed into fresh values; unless help or the version was asked for,
// `check(app, values, raw)` then turns the raw texts into values.
template <class Values, class Raw, class Describe, class Check>
Values ParseValues(const Describe &describe, int argc, const char *const argv[],
                   const Check &check) {
  Values values;
  Raw raw;
  CLI::App app;
  describe(app, values, raw);
  values.help = ParseCommandLine(app, argc, argv, &values.command_line);
  if (!values.help && !values.version) check(app, values, raw);
  return values;
}

// The description above the flags and the footer below them, -h,--help,
// and no defaults shown: how every tool's help begins.
void BeginHelp(CLI::App &app, const std::string &description, const std::string &footer);

// A flag without a value, shown in `group`.
CLI::Option *AddFlag(CLI::App &app, const char *group, const std::string &flags, bool &into,
                     const std::string &help);

// A flag with a value, shown in `group` with `value_name` as its value.
template <class T>
CLI::Option *AddOption(CLI::App &app, const char *group, const char *value_name,
                       const std::string &flags, T &into, const std::string &help) {
  return app.add_option(flags, into, help)->group(group)->option_text(value_name);
}

// --memory-limit, the cap every tool's memory check takes.
void AddMemoryLimit(CLI::App &app, const char *group, std::string &into);

// --frames: `what` followed by the forms a frame list takes.
void AddFrameList(CLI::App &app, const char *group, std::string &into, const std::string &what);

// A text flag of the files group.
struct FileFlag {
  const char *flags;
  const char *value_name;
  std::string &into;
  const char *help;
};

// The files a tool writes, as every tool takes them: -o, then the tool's
// own file flags, then --mkdir and --plain-names.
struct OutputFlags {
  std::string &output;
  const char *output_help;
  std::vector<FileFlag> beside;
  bool &make_folders;
  bool &plain_names;
  const char *plain_help;
};
void AddOutputFlags(CLI::App &app, const char *group, const OutputFlags &flags);

// --help and --version, the same in every tool: the text printed and the
// exit code, or nullopt for a run.
std::optional<int> HelpOrVersion(const char *tool, bool help, bool version,
                                 const std::string &usage, std::ostream &out);

}  // namespace mtool
