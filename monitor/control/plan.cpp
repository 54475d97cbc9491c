/*
 * Reads the plan files of a directory and turns each into a checked list of steps or one error
 * message. read_plans goes through DIR/plans, passes over entries whose name plan_name does not
 * accept, and hands the text of a regular file of allowed size to parse_plan. That one takes the
 * text line by line, splits off the note, breaks the rest into words and has a run step checked by
 * refusal, so a wrong operand shows before the plan is started. The first wrong line discards the
 * steps read so far. Nothing is kept between calls: the files are read anew each time.
 */
#include "monitor/control/plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "inspect/numbers.hpp"
#include "monitor/control/programs.hpp"
#include "program/files.hpp"

namespace monitor::control {

namespace {

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// A carriage return is dropped at the end only, so a line ended by CR LF reads like one ended by
// LF.
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool plan_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && name.front() != '.' &&
         std::all_of(name.begin(), name.end(), [](char ch) {
           // isalnum is undefined for a negative value, which a plain char above 0x7f can be.
           const auto c = static_cast<unsigned char>(ch);
           return std::isalnum(c) || c == '_' || c == '-' || c == '.';
         });
}

PlanFile parse_plan(std::string_view text, const std::string& shown) {
  PlanFile plan;
  int number = 0;
  // An error in a line leaves by here: the steps are cleared so that a plan never carries both
  // steps and an error.
  const auto wrong = [&](const std::string& why) {
    plan.steps.clear();
    plan.error = shown + ":" + std::to_string(number) + ": " + why;
    return plan;
  };
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes all that is left; otherwise the newline goes too, so
    // each turn shortens the text and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    for (const char c : line)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') || c == 0x7f)
        return wrong("a control character");
    const std::string whole = trimmed(line);
    if (whole.empty() || whole.front() == '#') continue;
    std::string body = whole, note;
    // The first " -- " divides the line, so a later one stays in the note: "run noise_map -- a --
    // b" has the note "a -- b".
    if (const std::size_t dashes = whole.find(" -- "); dashes != std::string::npos) {
      body = whole.substr(0, dashes);
      note = trimmed(std::string_view(whole).substr(dashes + 4));
    }
    std::vector<std::string> w = words(body);
    Step step;
    step.line = number;
    // There is a first word here: the trimmed line does not begin with a blank, so " -- " cannot
    // stand at its start and leave the body empty.
    if (w[0] == "pause") {
      if (!note.empty()) return wrong("a pause takes no note");
      const std::optional<long long> s =
          w.size() == 2 ? inspect::parse_integer(w[1], 1, 86400) : std::nullopt;
      // A value in s means there are exactly two words, so w[1] may be read; the digits check then
      // refuses a sign, as in "+30".
      if (!s || w[1].find_first_not_of("0123456789") != std::string::npos)
        return wrong("a pause is \"pause SECONDS\", 1 to 86400");
      step.kind = Step::Kind::pause;
      step.seconds = *s;
    } else if (w[0] == "run") {
      if (w.size() < 2) return wrong("a run is \"run PROGRAM OPERANDS... [-- NOTE]\"");
      step.program = w[1];
      step.args.assign(w.begin() + 2, w.end());
      step.note = note;
      if (const std::optional<std::string> no = refusal(step.program, step.args)) return wrong(*no);
    } else {
      return wrong("a step is \"run PROGRAM OPERANDS... [-- NOTE]\" or \"pause SECONDS\", not \"" + w[0] +
                   "\"");
    }
    // Tested before the step is added: the 100th is taken, the 101st makes the whole plan an
    // error.
    if (plan.steps.size() >= plan_steps) return wrong("more than " + std::to_string(plan_steps) + " steps");
    plan.steps.push_back(std::move(step));
  }
  if (plan.steps.empty() && plan.error.empty()) plan.error = shown + ": no steps";
  return plan;
}

std::vector<PlanFile> read_plans(const std::string& dir) {
  std::vector<PlanFile> out;
  const std::string folder = dir + "/plans";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string file = e->d_name;
    // The length test keeps size - 5 from wrapping and passes over a file named just ".plan";
    // "a.plan" gives the name "a".
    if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".plan") != 0) continue;
    const std::string name = file.substr(0, file.size() - 5);
    if (!plan_name(name)) continue;
    const std::string shown = "plans/" + file;
    PlanFile plan;
    // A plan is read only as a regular file directly there, never opened otherwise (a FIFO
    // would block).
    const program::UniqueFd fd(
        ::open((folder + "/" + file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      plan.error = shown + ": " +
                   (fd               ? "not a regular file"
                    : errno == ELOOP ? "a symbolic link: not read"
                                     : std::strerror(errno));
    } else if (static_cast<std::size_t>(st.st_size) > plan_bytes) {
      plan.error = shown + ": larger than " + std::to_string(plan_bytes) + " bytes";
    } else {
      std::string text(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t got = 0;
      while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      text.resize(got);
      plan = parse_plan(text, shown);
    }
    // Set after the parse, whose result replaces the whole PlanFile and has no name.
    plan.name = name;
    out.push_back(std::move(plan));
    // The limit counts plans in the order readdir gives them, before the sort.
    if (out.size() >= 200) break;
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const PlanFile& a, const PlanFile& b) { return a.name < b.name; });
  return out;
}

}  // namespace monitor::control
