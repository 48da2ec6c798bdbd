/*
 * Turns argv into a ParsedArgs in one pass from left to right, checking options against those the
 * spec accepts plus --config and --help. Abbreviated long options are expanded first, and the
 * first bad word prints the usage error and ends parsing with an empty optional. Help is only
 * recorded, so the words after it are still checked.
 */
#include "common/command_line.h"

#include <string_view>

namespace rookwatchd {
namespace {

// The accepted long option `word` names (before any '='): itself, or the one option it
// is a prefix of. Empty when none; `ambiguous` lists them when several.
std::string resolve(std::string_view name, const std::vector<std::string>& longs,
                    std::string* ambiguous) {
  std::vector<std::string> matches;
  for (const std::string& option : longs) {
    // An exact name wins at once, even when it is also a prefix of a longer option.
    if (option == name) return option;
    if (option.compare(0, name.size(), name) == 0) matches.push_back(option);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.size() > 1) {
    for (const std::string& m : matches) {
      if (!ambiguous->empty()) *ambiguous += ", ";
      *ambiguous += m;
    }
  }
  return {};
}

}  // namespace

int print_usage_error(const ArgsSpec& spec, const std::string& why, std::FILE* err) {
  std::fprintf(err, "usage: %s\n%s: error: %s\n", spec.usage, spec.program, why.c_str());
  return 2;
}

std::optional<ParsedArgs> parse_args(int argc, char** argv, const ArgsSpec& spec,
                                     const std::string& default_config, std::FILE* err) {
  std::vector<std::string> longs = {"--config", "--help"};
  longs.insert(longs.end(), spec.flags.begin(), spec.flags.end());
  longs.insert(longs.end(), spec.value_options.begin(), spec.value_options.end());

  ParsedArgs args;
  args.config_path = default_config;
  bool options_over = false;
  const auto fail = [&](const std::string& why) {
    print_usage_error(spec, why, err);
    return std::nullopt;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // A lone "-" is positional, as is every word after "--".
    if (options_over || word.empty() || word[0] != '-' || word == "-") {
      args.positional.emplace_back(word);
      continue;
    }
    if (word == "--") {
      options_over = true;
      continue;
    }
    if (word == "-h") {
      args.help = true;
      continue;
    }
    // No short option but -h exists, so "-x" ends here.
    if (word.size() < 3 || word[1] != '-')
      return fail("unrecognized arguments: " + std::string(word));
    const auto eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    std::string ambiguous;
    const std::string option = resolve(name, longs, &ambiguous);
    // Tested before the empty name below, since resolve() returns an empty name for several
    // matches too.
    if (!ambiguous.empty()) {
      return fail("ambiguous option: " + std::string(name) + " could match " + ambiguous);
    }
    const bool takes_value = option == "--config" || spec.value_options.count(option) != 0;
    // A flag given a value, such as "--help=1", is refused as well.
    if (option.empty() || (!takes_value && eq != std::string_view::npos)) {
      return fail("unrecognized arguments: " + std::string(word));
    }
    if (!takes_value) {
      if (option == "--help") {
        args.help = true;
      } else {
        args.flags.insert(option);
      }
      continue;
    }
    // The split is at the first '=', so later ones stay in the value and "--config=" gives an
    // empty one.
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(word.substr(eq + 1));
    } else if (i + 1 < argc &&
               (argv[i + 1][0] != '-' || (argv[i + 1][1] >= '0' && argv[i + 1][1] <= '9'))) {
      // A word that reads as a negative number or offset ("-7d") is a value, never an
      // option: no option of ours starts with a digit.
      value = argv[++i];
    } else {
      // Reached when no word follows, or when the next starts with '-' and no digit, a lone "-"
      // included.
      return fail("argument " + option + ": expected one argument");
    }
    if (option == "--config") {
      args.config_path = std::move(value);
      args.config_given = true;
    } else {
      // A repeated option keeps its last value.
      args.values[option] = std::move(value);
    }
  }
  return args;
}

}  // namespace rookwatchd
