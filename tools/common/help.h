// The tools' --help: CLI11's text from the flags' own descriptions, laid
// out alike in every tool.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace mtool {

// Flags in a column of their own, descriptions wrapped beside them within
// 80 columns.
void LayOutHelp(CLI::App &app);

}  // namespace mtool
