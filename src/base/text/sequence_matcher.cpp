#include "base/text/sequence_matcher.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace text {

namespace {

constexpr std::size_t kAutojunkMinLength = 200;

}  // namespace

SequenceMatcher::SequenceMatcher(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  std::unordered_map<std::string_view, std::size_t> ids;
  auto intern = [&ids](const std::vector<std::string>& lines, std::vector<std::size_t>& out) {
    out.reserve(lines.size());
    for (const std::string& line : lines) {
      auto [it, inserted] = ids.try_emplace(line, ids.size());
      out.push_back(it->second);
    }
  };
  intern(b, b_);
  intern(a, a_);

  b2j_.resize(ids.size());
  for (std::size_t j = 0; j < b_.size(); ++j)
    b2j_[b_[j]].push_back(j);

  const std::size_t n = b_.size();
  if (n >= kAutojunkMinLength) {
    const std::size_t ntest = n / 100 + 1;
    for (std::vector<std::size_t>& positions : b2j_) {
      if (positions.size() > ntest) positions.clear();
    }
  }
}

MatchBlock SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                               std::size_t bhi) const {
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  // j2len[j]: length of the longest match ending with a[i-1] and b[j].
  std::unordered_map<std::size_t, std::size_t> j2len, newj2len;
  for (std::size_t i = alo; i < ahi; ++i) {
    newj2len.clear();
    for (std::size_t j : b2j_[a_[i]]) {
      if (j < blo) continue;
      if (j >= bhi) break;
      std::size_t k = 1;
      if (j > 0) {
        auto it = j2len.find(j - 1);
        if (it != j2len.end()) k = it->second + 1;
      }
      newj2len[j] = k;
      if (k > bestsize) {
        besti = i + 1 - k;
        bestj = j + 1 - k;
        bestsize = k;
      }
    }
    std::swap(j2len, newj2len);
  }
  // Popular elements were no anchors, but a block may still grow across equal ones. (Without a
  // junk predicate nothing is junk, so difflib's second pair of loops never moves.)
  while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
    --besti;
    --bestj;
    ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi &&
         a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  return {besti, bestj, bestsize};
}

std::vector<MatchBlock> SequenceMatcher::get_matching_blocks() const {
  const std::size_t la = a_.size(), lb = b_.size();
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{{0, la, 0, lb}};
  std::vector<MatchBlock> blocks;
  while (!queue.empty()) {
    auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    const MatchBlock m = find_longest_match(alo, ahi, blo, bhi);
    if (m.size == 0) continue;
    blocks.push_back(m);
    if (alo < m.a_start && blo < m.b_start) queue.emplace_back(alo, m.a_start, blo, m.b_start);
    if (m.a_start + m.size < ahi && m.b_start + m.size < bhi)
      queue.emplace_back(m.a_start + m.size, ahi, m.b_start + m.size, bhi);
  }
  std::sort(blocks.begin(), blocks.end(), [](const MatchBlock& x, const MatchBlock& y) {
    return std::tie(x.a_start, x.b_start, x.size) < std::tie(y.a_start, y.b_start, y.size);
  });

  std::vector<MatchBlock> merged;
  MatchBlock run{};
  for (const MatchBlock& m : blocks) {
    if (run.a_start + run.size == m.a_start && run.b_start + run.size == m.b_start) {
      run.size += m.size;
      continue;
    }
    if (run.size > 0) merged.push_back(run);
    run = m;
  }
  if (run.size > 0) merged.push_back(run);
  merged.push_back({la, lb, 0});
  return merged;
}

std::vector<Opcode> SequenceMatcher::get_opcodes() const {
  std::vector<Opcode> ops;
  std::size_t i = 0, j = 0;
  for (const MatchBlock& m : get_matching_blocks()) {
    if (i < m.a_start && j < m.b_start) {
      ops.push_back({OpTag::kReplace, i, m.a_start, j, m.b_start});
    } else if (i < m.a_start) {
      ops.push_back({OpTag::kDelete, i, m.a_start, j, m.b_start});
    } else if (j < m.b_start) {
      ops.push_back({OpTag::kInsert, i, m.a_start, j, m.b_start});
    }
    i = m.a_start + m.size;
    j = m.b_start + m.size;
    if (m.size > 0) ops.push_back({OpTag::kEqual, m.a_start, i, m.b_start, j});
  }
  return ops;
}

}  // namespace text
