// Line matching in the manner of Python's difflib.SequenceMatcher (Ratcliff/Obershelp "gestalt"
// matching): the longest matching block is found, then the same is done recursively left and
// right of it. Used to count the lines a change touched.
//
//   text::SequenceMatcher m(text::splitlines(before), text::splitlines(after));
//   for (const text::Opcode& op : m.get_opcodes()) ...   // "equal", "replace", "delete", "insert"
//
// The results equal difflib's with no junk predicate and its default "autojunk" heuristic: when
// the second sequence has 200 elements or more, elements that occur in more than 1% of it (plus
// one) are not used as anchors, though matching blocks may still grow across them. Time is about
// O(n * m) in the worst case. Elements compare as byte strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// A run of `size` equal elements at a[a_start..] and b[b_start..].
struct MatchBlock {
  std::size_t a_start = 0;
  std::size_t b_start = 0;
  std::size_t size = 0;
  bool operator==(const MatchBlock&) const = default;
};

enum class OpTag { kEqual, kReplace, kDelete, kInsert };

// a[a_start, a_end) becomes b[b_start, b_end) ("equal" when both runs are the same).
struct Opcode {
  OpTag tag = OpTag::kEqual;
  std::size_t a_start = 0;
  std::size_t a_end = 0;
  std::size_t b_start = 0;
  std::size_t b_end = 0;
  bool operator==(const Opcode&) const = default;
};

class SequenceMatcher {
 public:
  SequenceMatcher(const std::vector<std::string>& a, const std::vector<std::string>& b);

  // The matching blocks in increasing order, adjacent blocks merged, ended by {len(a), len(b), 0}.
  std::vector<MatchBlock> get_matching_blocks() const;

  // The edit operations that turn a into b, in order from the start of both.
  std::vector<Opcode> get_opcodes() const;

 private:
  MatchBlock find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                std::size_t bhi) const;

  // Elements as small integers: equal strings get equal ids.
  std::vector<std::size_t> a_;
  std::vector<std::size_t> b_;
  // For each id, the positions in b where it occurs (empty for the popular ones).
  std::vector<std::vector<std::size_t>> b2j_;
};

}  // namespace text
