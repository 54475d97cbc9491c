// Small pieces of text shared by the readers of the toolkit's "key = value" files
// (emulator.conf, geometry.conf, watch.conf).
#pragma once

#include <string>
#include <string_view>

namespace program {

// s without the blanks (spaces, tabs, a CR of a CR LF line) at its ends.
inline std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// v in single quotes, as the files' messages show a value.
inline std::string in_quotes(std::string_view v) {
  std::string q(1, '\'');
  q.append(v);
  q.push_back('\'');
  return q;
}

}  // namespace program
