#pragma once
// How the tests of the velmori tool run it: as a shell runs it, under a time limit, with its
// standard output and error kept in files of the test's folder.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../toolkit/temp_folder.hpp"

namespace velmori::testing {

struct Outcome {
  int code = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

/// `arg` quoted for the shell, whatever it holds.
inline std::string quote(const std::string& arg) {
  std::string out = "'";
  for (const char ch : arg) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

/// Runs `tool` with `args`, no standard input, and at most `seconds`: an input that makes it hang
/// fails the test instead. Its output goes through the files stdout and stderr of `dir`.
inline Outcome runTool(const std::string& tool, const std::vector<std::string>& args, const std::filesystem::path& dir,
                       int seconds) {
  std::string command = "timeout " + std::to_string(seconds) + " " + quote(tool);
  for (const auto& arg : args) command += " " + quote(arg);
  command += " >" + quote((dir / "stdout").string()) + " 2>" + quote((dir / "stderr").string()) + " </dev/null";
  const int status = std::system(command.c_str());
  Outcome result;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(dir / "stdout");
  result.err = readFile(dir / "stderr");
  return result;
}

}  // namespace velmori::testing
