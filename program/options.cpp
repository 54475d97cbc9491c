#include "program/options.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "program/program.hpp"

namespace program {

namespace {

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// What is wrong when CLI11 finds an option and its values at odds: the last argument is an
// option that needs a value (CLI11 ran out of arguments there), or a flag was given "=value".
std::string mismatch(const CLI::App& app, int argc, char** argv, const CLI::ArgumentMismatch& e) {
  const std::string_view last = argc > 1 ? argv[argc - 1] : "";
  if (looks_like_option(last)) {
    const std::string name(last.substr(0, last.find('=')));
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option && option->get_items_expected_max() > 0) return name + " needs a value";
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    const std::size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string_view::npos) continue;
    const CLI::Option* option = app.get_option_no_throw(std::string(arg.substr(0, eq)));
    if (option && option->get_items_expected_max() == 0) return "unknown option: " + std::string(arg);
  }
  return e.what();
}

// The words of text, blanks between them dropped, appended to words.
void split_words(std::string_view text, std::vector<std::string_view>& words) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(' ', at);
    if (begin == std::string_view::npos) break;
    const std::size_t end = std::min(text.find(' ', begin), text.size());
    words.push_back(text.substr(begin, end - begin));
    at = end;
  }
}

// Fills words into lines of width columns: the first begins with first, the others with
// indent blanks.
void fill(std::string& out, std::string_view first, std::size_t indent,
          const std::vector<std::string_view>& words, std::size_t width) {
  std::string line(first);
  bool empty = true;  // no word on the line yet
  for (const std::string_view word : words) {
    if (!empty && line.size() + 1 + word.size() > width) {
      out.append(line).push_back('\n');
      line.assign(indent, ' ');
      empty = true;
    }
    if (!empty) line.push_back(' ');
    line.append(word);
    empty = false;
  }
  out.append(line).push_back('\n');
}

constexpr std::string_view exit_status_line = "Exit status:";

bool stands_alone(std::string_view line) {
  return line.empty() || line.starts_with("Usage:") || line.starts_with("usage:") ||
         (line.back() == ':' && line.find(' ') == std::string_view::npos);
}

std::size_t leading_blanks(std::string_view line) {
  return std::min(line.find_first_not_of(' '), line.size());
}

// The options that every program takes, as its help lists them.
constexpr std::string_view standard_entries[][2] = {{"-h, --help", "print this help and exit"},
                                                    {"--version", "print the version and exit"}};

// The lines of text, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The index of the line just behind the list that begins below the heading at index heading:
// the entries and the lines indented under them.
std::size_t list_end(const std::vector<std::string_view>& lines, std::size_t heading) {
  std::size_t i = heading + 1;
  while (i < lines.size() && !lines[i].empty() && lines[i].front() == ' ') ++i;
  return i;
}

}  // namespace

std::string with_standard_options(std::string_view help) {
  const std::vector<std::string_view> lines = lines_of(help);
  const auto heading = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), name) - lines.begin());
  };
  std::size_t at = heading("Options:");  // the index of the line before which the entries go
  std::size_t column = 0;                // where their text begins
  std::vector<std::string_view> before;  // lines to put in front of them
  if (at < lines.size()) {
    const std::string_view first = at + 1 < lines.size() ? lines[at + 1] : "";
    const std::size_t gap = first.find("  ", leading_blanks(first));
    if (!first.empty() && first.front() == ' ' && gap != std::string_view::npos)
      column = gap + leading_blanks(first.substr(gap));
    at = list_end(lines, at);
  } else if (const std::size_t arguments = heading("Arguments:"); arguments < lines.size()) {
    at = list_end(lines, arguments);
    before = {"Options:"};
  } else {
    at = static_cast<std::size_t>(std::find(lines.begin(), lines.end(), "") - lines.begin());
    before = {"", "Options:"};
  }
  for (const auto& entry : standard_entries) column = std::max(column, 2 + entry[0].size() + 2);

  std::string out;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    if (i == at) {
      for (const std::string_view line : before) out.append(line).push_back('\n');
      for (const auto& entry : standard_entries) {
        std::string line = "  ";
        line.append(entry[0]).resize(column, ' ');
        out.append(line).append(entry[1]).push_back('\n');
      }
    }
    if (i < lines.size()) out.append(lines[i]).push_back('\n');
  }
  if (!help.ends_with('\n') && !help.empty() && at < lines.size()) out.pop_back();
  return out;
}

std::string wrap(std::string_view text, std::size_t width) {
  const std::vector<std::string_view> lines = lines_of(text);
  std::string out;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view line = lines[i];
    words.clear();
    if (stands_alone(line)) {
      out.append(line).push_back('\n');
      ++i;
    } else if (line.front() == ' ') {
      // An entry: its label up to the first gap of two blanks, its text from where that ends.
      const std::size_t label = leading_blanks(line);
      const std::size_t gap = line.find("  ", label);
      const std::size_t column =
          gap == std::string_view::npos ? label : gap + leading_blanks(line.substr(gap));
      split_words(line.substr(std::min(column, line.size())), words);
      for (++i; i < lines.size() && !lines[i].empty() && leading_blanks(lines[i]) > label; ++i)
        split_words(lines[i], words);
      fill(out, line.substr(0, std::min(column, line.size())), column, words, width);
    } else {
      // The exit statuses are a paragraph of their own, behind a blank line.
      if (line.starts_with(exit_status_line) && !out.empty() && !out.ends_with("\n\n")) out.push_back('\n');
      split_words(line, words);
      for (++i; i < lines.size() && !stands_alone(lines[i]) && lines[i].front() != ' ' &&
                !lines[i].starts_with(exit_status_line);
           ++i)
        split_words(lines[i], words);
      fill(out, "", 0, words, width);
    }
  }
  if (!text.ends_with('\n') && !out.empty()) out.pop_back();
  return out;
}

UsageError::UsageError(const std::string& message)
    : CLI::ParseError("UsageError", message, CLI::ExitCodes::ValidationError) {}

Options::Options(const char* help) : CLI::App("", program::name()) {
  option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
  formatter_fn([text = with_standard_options(help)](const CLI::App*, std::string, CLI::AppFormatMode) {
    return text;
  });
  // CLI11's own help flag answers only after the whole command line is read, after errors that
  // later arguments give; this one answers where it stands.
  set_help_flag();
  add_flag_callback(
      "-h,--help", [] { throw CLI::CallForHelp(); }, "print this help and exit")
      ->trigger_on_parse();
  set_version_flag("--version", std::string(program::name()) + " " + program::version(),
                   "print the version and exit")
      ->trigger_on_parse();
}

Options& Options::operand(const std::string& name, std::string& value) {
  add_option(name, value)->required();
  ++operands_;
  return *this;
}

std::optional<int> Options::read(int argc, char** argv) {
  try {
    if (operands_ == 0) {
      parse(argc, argv);
      return std::nullopt;
    }
    // The arguments up to the last operand's place: the standard options first, in their
    // order, then after "--" all the others as operands. CLI11 takes them last to first.
    std::vector<std::string> options, operands;
    for (int i = 1; i < argc && i <= operands_; ++i) {
      const std::string_view arg = argv[i];
      (arg == "-h" || arg == "--help" || arg == "--version" ? options : operands).emplace_back(arg);
    }
    std::vector<std::string> args(operands.rbegin(), operands.rend());
    args.emplace_back("--");
    args.insert(args.end(), options.rbegin(), options.rend());
    parse(args);
    return std::nullopt;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
  } catch (const CLI::Success&) {
    std::fputs(wrap(help()).c_str(), stdout);
  } catch (const CLI::RequiredError& e) {
    if (operands_ == 0) return usage_error(e.what());
    std::string usage = wrap(help());
    if (usage.starts_with("Usage:")) usage[0] = 'u';
    std::fflush(stdout);
    std::fputs(usage.c_str(), stderr);
    return exit_usage;
  } catch (const CLI::ExtrasError&) {
    // Unknown options and operands beyond those the program takes are left over, in order.
    const std::vector<std::string> left = remaining();
    if (left.empty()) return usage_error("unexpected arguments");
    return usage_error((looks_like_option(left.front()) ? "unknown option: " : "unexpected argument: ") +
                       left.front());
  } catch (const CLI::ArgumentMismatch& e) {
    return usage_error(mismatch(*this, argc, argv, e));
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  return flush_output_messages(exit_ok);
}

int usage_error(const std::string& message) {
  complain("%s", message.c_str());
  std::fprintf(stderr, "Try '%s --help'.\n", name());
  return exit_usage;
}

}  // namespace program
