#include "usage.hpp"

#include <vector>

#include "suggest.hpp"

namespace velmori::tool {

namespace {

// The subcommand the command line named, or null.
CLI::App* chosenCommand(CLI::App& app) {
  for (CLI::App* command : app.get_subcommands([](CLI::App* sub) { return sub->parsed(); })) return command;
  return nullptr;
}

std::vector<std::string> commandNames(CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
    names.push_back(command->get_name());
  return names;
}

// Every spelling of the options of `app`: "--json", "-j", ...
void addOptionNames(const CLI::App& app, std::vector<std::string>& names) {
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// An argument that nobody took: an option no command has, or a word where none was expected.
std::string unexpected(CLI::App& app, CLI::App* command) {
  const std::vector<std::string> left = app.remaining(true);
  std::vector<std::string> options;
  if (command) addOptionNames(*command, options);
  addOptionNames(app, options);  // the tool's own options are taken after a subcommand too
  for (const std::string& argument : left) {
    if (argument.size() < 2 || argument[0] != '-') continue;
    const std::string name = argument.substr(0, argument.find('='));
    return "unknown option '" + name + "'" + didYouMean(name, options);
  }
  if (left.empty()) return "";
  if (!command) {
    const std::vector<std::string> commands = commandNames(app);
    const std::string hint = didYouMean(left.front(), commands);
    return "unknown command '" + left.front() + "'" + (hint.empty() ? "; the commands are " + joined(commands) : hint);
  }
  return "unexpected argument '" + left.front() + "'";
}

// CLI11's own message, in the tool's words where they are clearer.
std::string reason(CLI::App& app, const CLI::ParseError& error) {
  const std::string text = error.what();
  if (dynamic_cast<const CLI::RequiredError*>(&error) && !chosenCommand(app))
    return "no command given; the commands are " + joined(commandNames(app));
  // "--out: 1 required TEXT missing": an option given without its value.
  const auto colon = text.find(": ");
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) && colon != std::string::npos && text.size() >= 8 &&
      text.compare(text.size() - 8, 8, " missing") == 0)
    return text.substr(0, colon) + " needs a value";
  return text;
}

}  // namespace

std::string usageMessage(CLI::App& app, const CLI::ParseError& error) {
  CLI::App* command = chosenCommand(app);
  std::string message = unexpected(app, command);
  if (message.empty()) message = reason(app, error);
  const std::string help = app.get_name() + (command ? " " + command->get_name() : "") + " --help";
  const bool sentence = message.back() == '?' || message.back() == '.';
  return message + (sentence ? " " : ". ") + "Run '" + help + "' for more information.";
}

}  // namespace velmori::tool
