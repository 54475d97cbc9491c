// The filling of help texts to 80 columns: paragraphs are filled, list entries keep their
// label and align their text, usage lines, headings and the exit statuses stand apart.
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

}  // namespace
