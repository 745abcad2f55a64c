#pragma once
// What the tool says about a command line it refuses: one line naming the cause (an unknown
// command or option with the closest known name, a bad value, a missing argument) and the help
// to read.

#include <string>

#include <CLI/CLI.hpp>

namespace velmori::tool {

/// The message for `error`, thrown while `app` parsed a command line: an unknown command or
/// option is told before anything else (it is the likely cause of what follows it), then
/// "Run 'velmori query --help' for more information." naming the subcommand, if one was given.
std::string usageMessage(CLI::App& app, const CLI::ParseError& error);

}  // namespace velmori::tool
