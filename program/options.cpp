#include "program/options.hpp"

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

}  // namespace

UsageError::UsageError(const std::string& message)
    : CLI::ParseError("UsageError", message, CLI::ExitCodes::ValidationError) {}

Options::Options(const char* help, const std::string& description) : CLI::App(description, program::name()) {
  option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
  if (help)
    formatter_fn([help](const CLI::App*, std::string, CLI::AppFormatMode) { return std::string(help); });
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

std::optional<int> Options::read(int argc, char** argv) {
  try {
    parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
  } catch (const CLI::Success&) {
    std::fputs(help().c_str(), stdout);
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
