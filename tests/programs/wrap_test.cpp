// The filling of help texts to 80 columns: paragraphs are filled, list entries keep their
// label and align their text, usage lines, headings and the exit statuses stand apart. The
// entries of the standard options added to every help.
#include <gtest/gtest.h>

#include <string>

#include "program/options.hpp"

namespace {

TEST(Wrap, FillsParagraphsAndAlignsEntries) {
  const std::string text =
      "Usage: tool [--kind KIND] FILE\n"
      "One two three four five six seven eight\n"
      "nine ten.\n"
      "Options:\n"
      "  --kind KIND   read every FILE as KIND, one of a great many kinds\n"
      "                named below\n"
      "  -h            help\n"
      "Files: one.\n"
      "Exit status: 0 when fine; 2 for a usage error.\n";
  const std::string filled =
      "Usage: tool [--kind KIND] FILE\n"
      "One two three four five six\n"
      "seven eight nine ten.\n"
      "Options:\n"
      "  --kind KIND   read every FILE\n"
      "                as KIND, one of\n"
      "                a great many\n"
      "                kinds named\n"
      "                below\n"
      "  -h            help\n"
      "Files: one.\n"
      "\n"
      "Exit status: 0 when fine; 2 for\n"
      "a usage error.\n";
  EXPECT_EQ(program::wrap(text, 32), filled);
  EXPECT_EQ(program::wrap(filled, 32), filled);  // filling again changes nothing
  EXPECT_EQ(program::wrap(text, 200), program::wrap(program::wrap(text, 200), 200));
}

TEST(Wrap, KeepsWordsLongerThanALineWhole) {
  EXPECT_EQ(program::wrap("a RUN_LABEL_cds_d_COUNT.bin b\n", 10), "a\nRUN_LABEL_cds_d_COUNT.bin\nb\n");
  EXPECT_EQ(program::wrap("", 10), "");
  EXPECT_EQ(program::wrap("no line end", 80), "no line end");
}

// The entries of -h, --help and --version join the program's own options, aligned on them, or
// stand in an "Options:" list of their own where the help has none.
TEST(StandardOptions, JoinTheOptionsOrHaveAListOfTheirOwn) {
  const std::string help = "  -h, --help  print this help and exit\n";
  const std::string version = "  --version   print the version and exit\n";
  const struct {
    std::string help;
    std::string shown;
  } cases[] = {
      {"Usage: a [--any] [--all]\nDoes a.\n\n"
       "Options:\n"
       "  --any            any\n"
       "  --all            every\n"
       "                   one\n"
       "\nExit status: 0.\n",
       "Usage: a [--any] [--all]\nDoes a.\n\n"
       "Options:\n"
       "  --any            any\n"
       "  --all            every\n"
       "                   one\n"
       "  -h, --help       print this help and exit\n"
       "  --version        print the version and exit\n"
       "\nExit status: 0.\n"},
      {"Usage: b FILE\nDoes b.\n\nArguments:\n  FILE  a file\n\nExit status: 0.\n",
       "Usage: b FILE\nDoes b.\n\nArguments:\n  FILE  a file\nOptions:\n" + help + version +
           "\nExit status: 0.\n"},
      {"Usage: c COUNT\nDoes c,\nat length.\n\nMore.\n\nExit status: 0.\n",
       "Usage: c COUNT\nDoes c,\nat length.\n\nOptions:\n" + help + version + "\nMore.\n\nExit status: 0.\n"},
      {"Usage: d\nDoes d.", "Usage: d\nDoes d.\n\nOptions:\n" + help + version},
  };
  for (const auto& c : cases) EXPECT_EQ(program::with_standard_options(c.help), c.shown) << c.help;
}

}  // namespace
