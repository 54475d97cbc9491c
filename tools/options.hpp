// A small command-line walker shared by the tools: options spelt "--name value", "--name=value"
// or "-x value", operands in any position, and "--" to end the options.
#pragma once

#include <optional>
#include <string_view>

namespace tools {

// Walks argv[1..argc-1] one argument at a time.
class Args {
 public:
  Args(int argc, char** argv) : argc_(argc), argv_(argv) {}

  // Moves to the next argument; false when none is left.
  bool next();
  // True when the current argument is an option (begins with '-', is not "-", and no "--" came
  // before it).
  bool is_option() const { return option_; }
  // True when the current option is spelt name (the part before any '=').
  bool is(std::string_view name) const { return option_ && name_ == name; }
  // The current option's value: the text after '=', or else the next argument, which is then
  // used up. Nothing when neither is there.
  std::optional<std::string_view> value();
  // True when the current option carries "=value" (wrong for options that take none).
  bool has_inline_value() const { return inline_.has_value(); }
  // The current argument as written.
  std::string_view text() const { return text_; }

 private:
  int argc_;
  char** argv_;
  int index_ = 0;
  bool options_done_ = false;
  bool option_ = false;
  std::string_view text_;
  std::string_view name_;
  std::optional<std::string_view> inline_;
};

// text as a whole decimal integer from lo to hi.
std::optional<long long> parse_integer(std::string_view text, long long lo, long long hi);
// text as a whole finite floating-point number.
std::optional<double> parse_number(std::string_view text);

}  // namespace tools
