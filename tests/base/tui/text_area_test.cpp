// The text area: editing keys, cursor in code points, wrapping and scrolling of its rows.
#include "base/tui/text_area.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tui::Location;

// Drives the text area with key events as a terminal would send them and checks the text, the
// cursor and the drawn rows. This helper builds an event from a key name: single characters and
// space carry the text they type, other names carry none. Cursor positions are a line and a code
// point offset within it, while drawn positions are screen rows and columns. Rendering is more
// than output: it gives the area its size, which moves by screen row and page depend on, so some
// tests render before pressing keys.
tui::KeyEvent key(const std::string& name) {
  if (name.size() == 1) return tui::KeyEvent(name, name);
  if (name == "space") return tui::KeyEvent(name, " ");
  return tui::KeyEvent(name);
}

// Sends one key per byte, so the text must be ASCII. The function returns void because ASSERT_TRUE
// needs that, and a failure leaves only this helper, not the calling test.
void type(tui::TextArea& area, const std::string& text) {
  for (char c : text)
    ASSERT_TRUE(area.handle_key(key(std::string(1, c))));
}

std::vector<std::string> shown(tui::TextArea& area, int width, int height) {
  std::vector<std::string> out;
  for (const tui::Line& l : area.render(tui::Columns(width), height).rows)
    out.push_back(l.plain());
  return out;
}

TEST(TuiTextArea, TypesAndEditsLines) {
  tui::TextArea area;
  type(area, "hello");
  area.handle_key(key("enter"));
  type(area, "world");
  EXPECT_EQ(area.text(), "hello\nworld");
  EXPECT_EQ(area.cursor(), (Location{1, 5}));
  // The index runs over the whole text and counts the line feed: 5 + 1 + 5 = 11.
  EXPECT_EQ(area.cursor_index(), 11u);
  area.handle_key(key("home"));
  area.handle_key(key("backspace"));  // joins the lines
  EXPECT_EQ(area.text(), "helloworld");
  EXPECT_EQ(area.cursor(), (Location{0, 5}));
  area.handle_key(key("delete"));
  EXPECT_EQ(area.text(), "helloorld");
  // The cursor is still at 5, after "hello", so this cuts "orld".
  area.handle_key(key("ctrl+k"));
  EXPECT_EQ(area.text(), "hello");
  area.handle_key(key("ctrl+w"));
  EXPECT_EQ(area.text(), "");
  // False tells the caller that the area did not use the key and left it for others.
  EXPECT_FALSE(area.handle_key(key("ctrl+s")));
  EXPECT_FALSE(area.handle_key(key("f2")));
}

TEST(TuiTextArea, EveryDocumentedKeyEdits) {
  // Each key pressed once in "one two / ____three four / five" with the cursor before "four".
  struct Case {
    const char* key;
    std::string row1;  // the middle row afterwards (or the whole text, when rows change)
    Location cursor;
  };
  // The middle row is 14 code points long with the cursor at 10. Tab fills to the next multiple of
  // 4, so 10 becomes 12; shift+tab takes away the four leading spaces and moves the cursor back to
  // 6. Up and down clamp to the shorter rows, giving 7 and 4. Keys sharing an action are listed
  // separately so that each binding is checked.
  const std::vector<Case> cases = {
      {"x", "    three xfour", {1, 11}},
      {"space", "    three  four", {1, 11}},
      {"enter", "one two\n    three \nfour\nfive", {2, 0}},
      {"tab", "    three   four", {1, 12}},
      {"shift+tab", "three four", {1, 6}},
      {"backspace", "    threefour", {1, 9}},
      {"ctrl+h", "    threefour", {1, 9}},
      {"delete", "    three our", {1, 10}},
      {"ctrl+d", "    three our", {1, 10}},
      {"left", "    three four", {1, 9}},
      {"right", "    three four", {1, 11}},
      {"up", "    three four", {0, 7}},
      {"down", "    three four", {2, 4}},
      {"home", "    three four", {1, 0}},
      {"ctrl+a", "    three four", {1, 0}},
      {"end", "    three four", {1, 14}},
      {"ctrl+e", "    three four", {1, 14}},
      {"ctrl+home", "    three four", {0, 0}},
      {"ctrl+end", "    three four", {2, 4}},
      {"pageup", "    three four", {0, 7}},
      {"pagedown", "    three four", {2, 4}},
      {"ctrl+left", "    three four", {1, 4}},
      {"meta+left", "    three four", {1, 4}},
      {"meta+b", "    three four", {1, 4}},
      {"ctrl+right", "    three four", {1, 14}},
      {"meta+right", "    three four", {1, 14}},
      {"meta+f", "    three four", {1, 14}},
      {"ctrl+w", "    four", {1, 4}},
      {"meta+backspace", "    four", {1, 4}},
      {"ctrl+backspace", "    four", {1, 4}},
      {"meta+d", "    three ", {1, 10}},
      {"ctrl+delete", "    three ", {1, 10}},
      {"ctrl+u", "four", {1, 0}},
      {"ctrl+k", "    three ", {1, 10}},
  };
  for (const Case& c : cases) {
    tui::TextArea area;
    area.set_text("one two\n    three four\nfive");
    area.set_cursor(Location{1, 10});
    EXPECT_TRUE(area.handle_key(key(c.key))) << c.key;
    // A line feed in row1 marks it as the whole expected text; otherwise the untouched outer rows
    // are added around it.
    std::string want =
        c.row1.find('\n') == std::string::npos ? "one two\n" + c.row1 + "\nfive" : c.row1;
    EXPECT_EQ(area.text(), want) << c.key;
    EXPECT_EQ(area.cursor(), c.cursor) << c.key;
  }
}

TEST(TuiTextArea, CursorCountsCodePointsAndMovesByCluster) {
  tui::TextArea area;
  area.set_text("a\U0001F1EB\U0001F1F7b");  // a, a flag of two code points, b
  // Positions past the row's end are clamped: "a", two flag code points and "b" make 4.
  area.set_cursor(Location{0, 99});
  EXPECT_EQ(area.cursor(), (Location{0, 4}));
  area.handle_key(key("left"));
  EXPECT_EQ(area.cursor(), (Location{0, 3}));
  // The flag's two code points form one cluster, so the cursor goes from 3 to 1 and never stops at
  // 2.
  area.handle_key(key("left"));
  EXPECT_EQ(area.cursor(), (Location{0, 1}));
  // Delete also takes the whole cluster, leaving no half of a flag behind.
  area.handle_key(key("delete"));
  EXPECT_EQ(area.text(), "ab");
  // Replacing the text puts the cursor back at the start.
  area.set_text("x\ny");
  EXPECT_EQ(area.cursor(), (Location{0, 0}));
  area.set_cursor(Location{0, 3});  // past the first row: clamped to it
  EXPECT_EQ(area.cursor(), (Location{0, 1}));
}

TEST(TuiTextArea, TextGivenToItIsCleaned) {
  tui::TextArea area;
  // Both CR LF and a lone CR become one line feed, while the escape sequence and the bell vanish.
  area.insert("one\r\ntwo\rthree\x1b[2J\x07");
  EXPECT_EQ(area.text(), "one\ntwo\nthree");
  EXPECT_EQ(area.cursor(), (Location{2, 5}));
  area.handle_paste(tui::PasteEvent("\nfour"));
  EXPECT_EQ(area.text(), "one\ntwo\nthree\nfour");
}

// The text keeps what was typed or pasted, joiners and non-joiners of any script included; a code
// point that can reorder or hide text is kept too, but drawn as its escape and stepped over whole.
TEST(TuiTextArea, KeepsEveryScriptAndDrawsWhatReordersTextAsEscapes) {
  tui::TextArea area;
  // U+200C, the zero width non-joiner, is part of normal Persian spelling, so removing or escaping
  // it would damage the word. The paste below adds a zero width joiner and a soft hyphen, which
  // are also drawn unchanged.
  const std::string persian = "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645";
  area.handle_paste(tui::PasteEvent(persian + " \u0915\u094d\u200d\u0937 co\u00adop"));
  EXPECT_EQ(area.text(), persian + " \u0915\u094d\u200d\u0937 co\u00adop");
  EXPECT_EQ(shown(area, 40, 2)[0], persian + " \u0915\u094d\u200d\u0937 co\u00adop");

  // U+202E overrides the text direction and U+E0041 is an invisible tag character. Both stay in
  // the text, and only the drawing replaces them.
  area.set_text("ab\u202ecd\U000e0041");
  EXPECT_EQ(area.text(), "ab\u202ecd\U000e0041");
  EXPECT_EQ(shown(area, 40, 2), (std::vector<std::string>{"ab\\u202ecd\\U000e0041"}));
  area.set_cursor(Location{0, 3});
  tui::TextAreaView view = area.render(tui::Columns(40), 2);
  ASSERT_TRUE(view.cursor);
  // The escape is 6 columns wide, so the cursor is drawn at 2 + 6 = 8 although it is at code point
  // 3.
  EXPECT_EQ(*view.cursor, (tui::CellPos{0, tui::Columns(8)}));  // after "ab\u202e"
  area.handle_key(key("left"));
  EXPECT_EQ(area.cursor(), (Location{0, 2}));
  area.handle_key(key("delete"));
  EXPECT_EQ(area.text(), "abcd\U000e0041");
}

TEST(TuiTextArea, IndentsAndDedents) {
  tui::TextArea area;
  type(area, "ab");
  // Tab fills to the next multiple of 4: two spaces from column 2 here, four from column 0 below.
  area.handle_key(key("tab"));
  EXPECT_EQ(area.text(), "ab  ");
  area.handle_key(key("home"));
  area.handle_key(key("tab"));
  EXPECT_EQ(area.text(), "    ab  ");
  // Only the leading indent goes; the two spaces at the end stay.
  area.handle_key(key("shift+tab"));
  EXPECT_EQ(area.text(), "ab  ");
}

TEST(TuiTextArea, WrapsAtWordsAndMovesByScreenRows) {
  tui::TextArea area;
  area.set_text("one two three four");
  // Width 10 leaves 9 columns for text and one for the cursor at a row's end.
  EXPECT_EQ(shown(area, 10, 5), (std::vector<std::string>{"one two ", "three ", "four"}));
  EXPECT_EQ(area.content_height(tui::Columns(10)), 3);
  // The screen rows start at code points 0, 8 and 14. Column 5 of the first row therefore leads
  // down to 8 + 5 = 13, then to 18, the end of "four", and up again to 13. The wrapping comes from
  // the render above.
  area.set_cursor(Location{0, 5});  // on "two"
  area.handle_key(key("down"));
  EXPECT_EQ(area.cursor(), (Location{0, 13}));  // same column in "three "
  area.handle_key(key("down"));
  EXPECT_EQ(area.cursor(), (Location{0, 18}));  // "four" is shorter: its end
  area.handle_key(key("up"));
  EXPECT_EQ(area.cursor(), (Location{0, 13}));  // the goal column is kept
}

TEST(TuiTextArea, WideCharactersWrapWhole) {
  tui::TextArea area;
  area.set_text("日本語日本語");
  // One of the 6 columns is kept for the cursor, and the 5 left hold two wide characters.
  EXPECT_EQ(shown(area, 6, 5), (std::vector<std::string>{"日本", "語日", "本語"}));
  // Offset 3 is the second character of the second row, after one wide character, hence column 2.
  area.set_cursor(Location{0, 3});
  tui::TextAreaView view = area.render(tui::Columns(6), 5);
  ASSERT_TRUE(view.cursor);
  EXPECT_EQ(*view.cursor, (tui::CellPos{1, tui::Columns(2)}));
}

TEST(TuiTextArea, ScrollsToKeepTheCursorVisible) {
  tui::TextArea area;
  area.set_text("1\n2\n3\n4\n5");
  area.handle_key(key("ctrl+end"));
  // The view moves when it is drawn, just enough to bring the cursor's row in.
  EXPECT_EQ(shown(area, 10, 2), (std::vector<std::string>{"4", "5"}));
  area.handle_key(key("ctrl+home"));
  EXPECT_EQ(shown(area, 10, 2), (std::vector<std::string>{"1", "2"}));
  area.handle_key(key("pagedown"));
  EXPECT_EQ(area.cursor(), (Location{2, 0}));
}

TEST(TuiTextArea, PlaceholderShowsWhileEmpty) {
  tui::TextArea area;
  area.set_placeholder("Press 'Y' or 'N'");
  tui::TextAreaView view = area.render(tui::Columns(40), 3);
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_EQ(view.rows[0].plain(), "Press 'Y' or 'N'");
  EXPECT_TRUE(view.rows[0].spans[0].style.has(tui::Attr::kDim));
  area.set_disabled(true);
  // Disabling hides the cursor and drops the focus. Enabling does not bring the focus back; that
  // takes a call to focus().
  EXPECT_FALSE(area.render(tui::Columns(40), 3).cursor);
  EXPECT_FALSE(area.has_focus());
  area.set_disabled(false);
  EXPECT_FALSE(area.has_focus());
  area.focus();
  EXPECT_TRUE(area.has_focus());
}

TEST(TuiTextArea, HooksSeeTextChangesAndRedraws) {
  tui::TextArea area;
  int text_changes = 0, redraws = 0;
  area.set_hooks({.text_changed = [&] { ++text_changes; }, .redraw = [&] { ++redraws; }});
  type(area, "ab");
  area.handle_key(key("left"));
  // Two typed letters change the text; the cursor move changes only the picture, so it adds a
  // redraw but no text change.
  EXPECT_EQ(text_changes, 2);
  EXPECT_EQ(redraws, 3);
}

}  // namespace
