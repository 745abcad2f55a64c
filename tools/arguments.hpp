#pragma once
// The velmori command line: its subcommands and options, each value parsed into its type and
// checked (alone and with the others) while the command line is read, so that every bad
// command line is refused before any work starts.

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace velmori::tool {

/// What the command line says, filled in as it is parsed.
struct Commands {
  bool verbose = false;
  Limits limits;
  DescribeOptions describe;
  FieldOptions field;
  QueryOptions query;
  LearnOptions learn;
  VocabularyOptions vocabulary;
};

/// Adds the tool's options and subcommands to `app`, storing their values in `commands` (which
/// must outlive the parse). A value or combination of values that cannot be used throws a
/// CLI::ParseError while `app` parses.
void addCommands(CLI::App& app, Commands& commands);

}  // namespace velmori::tool
