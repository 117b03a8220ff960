/*
 * Checks Tab completion of file paths typed after an "@". A first press reads the token at the
 * cursor, collects the matching paths and puts one in its place; later presses step through that
 * list in the same session. Each input mode has a session of its own, and a declined press leaves
 * the box as it was.
 */
#include "vilmep/input/path_completion.hpp"

#include <gtest/gtest.h>

#include "tests/vilmep/input/input_box_notation.hpp"

namespace vilmep {
namespace {

using testing::box_from;
using testing::marked;

const std::vector<std::string> kFiles = {"src/app.py", "src/util/io.py", "docs/src-notes.md"};

// Tab in `mode` as the key routing offers it to path completion: continue, then start.
bool press(PathCompletion& paths, InputText& box, InputMode mode, bool backwards,
           const std::vector<std::string>& files = kFiles) {
  // The order matters: a running session must get the key first, because a fresh start would
  // search for the path just put in instead of moving on to the next match.
  return paths.continue_session(box, mode, backwards) ||
         paths.start_from_cursor(box, mode, backwards, files);
}

TEST(PathCompletion, TabReplacesTheTextAfterTheAtSignAndCycles) {
  struct Case {
    const char* start;
    std::vector<std::string> files;
    std::vector<bool> backwards;
    std::vector<std::string> shown;  // empty: declined
  };
  // The search ignores case and matches anywhere in a path, so "src" also finds docs/src-notes.md.
  // Matching files come first, sorted, then the folders src/ and src/util/; the sixth press wraps
  // to the first, and a first backwards press takes the last. A path with spaces is put in
  // backquotes.
  const Case cases[] = {
      {"see @src|",
       kFiles,
       {false, false, false, false, false, false},
       {"see @docs/src-notes.md|", "see @src/app.py|", "see @src/util/io.py|", "see @src/|",
        "see @src/util/|", "see @docs/src-notes.md|"}},
      {"see @src|", kFiles, {true, true}, {"see @src/util/|", "see @src/|"}},
      {"@IO|", kFiles, {false}, {"@src/util/io.py|"}},
      {"(@app|", kFiles, {false}, {"(@src/app.py|"}},
      {"@app| and more", kFiles, {false}, {"@src/app.py| and more"}},
      {"#focus(@app|", kFiles, {false}, {"#focus(@src/app.py|"}},
      {"@read|", {"My Notes/read me.md"}, {false}, {"@`My Notes/read me.md`|"}},
      {"x\n@do|", kFiles, {false}, {"x\n@docs/src-notes.md|"}},
      {"@|", kFiles, {}, {}},
      {"mail me at user@src|", kFiles, {}, {}},
      {"@zzz|", kFiles, {}, {}},
      {"@src|", {}, {}, {}},
      {"@sr|c", kFiles, {}, {}},
      {"no at sign|", kFiles, {}, {}},
  };
  for (const Case& c : cases) {
    PathCompletion paths;
    InputText box = box_from(c.start);
    // Declined cases are an empty token, an "@" right after a word, no match, no files, a cursor
    // inside the token and a text without "@".
    if (c.shown.empty()) {
      EXPECT_FALSE(press(paths, box, InputMode::CHAT, false, c.files)) << c.start;
      EXPECT_EQ(marked(box), c.start);
      EXPECT_FALSE(paths.active(InputMode::CHAT)) << c.start;
      continue;
    }
    // The same box goes through all the presses, so each expected text builds on the one before.
    for (std::size_t i = 0; i < c.backwards.size(); ++i) {
      EXPECT_TRUE(press(paths, box, InputMode::CHAT, c.backwards[i], c.files))
          << c.start << " press " << i;
      EXPECT_EQ(marked(box), c.shown[i]) << c.start << " press " << i;
    }
  }
}

TEST(PathCompletion, ATypedSpaceKeepsTheSessionAndStaysBehindThePath) {
  PathCompletion paths;
  InputText box = box_from("see @src|");
  ASSERT_TRUE(press(paths, box, InputMode::CHAT, false));
  ASSERT_EQ(marked(box), "see @docs/src-notes.md|");
  box = box_from("see @docs/src-notes.md |");  // a space typed: no reset
  ASSERT_TRUE(press(paths, box, InputMode::CHAT, false));
  // The session replaces its own path and leaves the cursor right behind it, before the typed
  // space.
  EXPECT_EQ(marked(box), "see @src/app.py| ");
}

TEST(PathCompletion, EachModeKeepsItsOwnSession) {
  PathCompletion paths;
  InputText chat = box_from("@src|");
  ASSERT_TRUE(press(paths, chat, InputMode::CHAT, false));
  ASSERT_EQ(marked(chat), "@docs/src-notes.md|");

  InputText answer = box_from("@io|");
  ASSERT_TRUE(press(paths, answer, InputMode::WAITING_FOR_TEXT, false));
  EXPECT_EQ(marked(answer), "@src/util/io.py|");
  // Ending one mode's session must leave the other's place in its list, so the chat goes on to its
  // second match below.
  paths.reset_for_mode(InputMode::WAITING_FOR_TEXT);
  EXPECT_FALSE(paths.active(InputMode::WAITING_FOR_TEXT));

  ASSERT_TRUE(paths.active(InputMode::CHAT));
  ASSERT_TRUE(press(paths, chat, InputMode::CHAT, false));
  EXPECT_EQ(marked(chat), "@src/app.py|");
}

TEST(PathCompletion, AtSignContextNeedsATypedTokenEndingAtTheCursor) {
  // The token comes back in lower case without its "@", while the range includes it: "@" is at 4
  // and the cursor at 8. Replacing that range swaps the whole token.
  EXPECT_EQ(at_prefix_at_cursor(box_from("see @SrC|")), (PathContext{U"src", 4, 8}));
  EXPECT_EQ(at_prefix_at_cursor(box_from("x @a| y")), (PathContext{U"a", 2, 4}));
  EXPECT_EQ(at_prefix_at_cursor(box_from("é@a|")), std::nullopt);  // a letter precedes "@"
  EXPECT_EQ(at_prefix_at_cursor(box_from("/@a|")), (PathContext{U"a", 1, 3}));
}

}  // namespace
}  // namespace vilmep
