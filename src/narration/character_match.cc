#include "narration/character_match.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace rb {
namespace {

// A stretch small enough to be matched edit by edit: its table of
// directions takes at most this many bytes.
constexpr std::size_t kMostCells = std::size_t{1} << 20;
// A stretch without anchors too large for one table is cut into pieces of
// about this many characters on its longer side.
constexpr std::size_t kPieceChars = 1000;
constexpr std::size_t kAnchorLengths[] = {8, 4, 2, 1};

struct Span {
  std::size_t a1, a2, b1, b2;  // a[a1, a2) against b[b1, b2)
};

// Characters alike in both texts from a and b on: a[a, a + length) equals
// b[b, b + length).
struct Block {
  std::size_t a, b, length;
};

// The k-grams of text[from, to) that occur once there, by hash: where each
// starts, or kUnmatched when it occurs more than once.
std::unordered_map<std::uint64_t, std::size_t> OnceEach(std::u32string_view text, std::size_t from,
                                                        std::size_t to, std::size_t k) {
  constexpr std::uint64_t kBase = 1000003;
  std::uint64_t top = 1;  // kBase^(k-1), to take the leaving character out
  for (std::size_t i = 1; i < k; ++i) top *= kBase;
  std::unordered_map<std::uint64_t, std::size_t> seen;
  seen.reserve(to - from);
  std::uint64_t hash = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (i >= from + k) hash -= top * text[i - k];
    hash = hash * kBase + text[i];
    if (i + 1 < from + k) continue;
    const std::size_t start = i + 1 - k;
    const auto [at, fresh] = seen.emplace(hash, start);
    if (!fresh) at->second = kUnmatched;
  }
  return seen;
}

// The anchors of a span: the k-grams each text holds once there, the
// longest chain of them in order in both, joined into blocks where they
// overlap on one diagonal; anchors that would cross a block are left out.
std::vector<Block> Anchors(std::u32string_view a, std::u32string_view b, const Span& s, std::size_t k) {
  const auto in_a = OnceEach(a, s.a1, s.a2, k);
  const auto in_b = OnceEach(b, s.b1, s.b2, k);
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // by their place in a
  for (const auto& [hash, at_a] : in_a) {
    if (at_a == kUnmatched) continue;
    const auto found = in_b.find(hash);
    if (found == in_b.end() || found->second == kUnmatched) continue;
    if (a.substr(at_a, k) != b.substr(found->second, k)) continue;  // a collision of hashes
    pairs.emplace_back(at_a, found->second);
  }
  std::sort(pairs.begin(), pairs.end());

  // The longest chain increasing in b (patience sorting): tails[l] is the
  // pair ending the best chain of length l + 1 found so far.
  std::vector<std::size_t> tails;
  std::vector<std::size_t> before(pairs.size(), kUnmatched);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const auto place = std::lower_bound(tails.begin(), tails.end(), pairs[p].second,
                                        [&](std::size_t t, std::size_t value) { return pairs[t].second < value; });
    if (place != tails.begin()) before[p] = *(place - 1);
    if (place == tails.end()) {
      tails.push_back(p);
    } else {
      *place = p;
    }
  }
  std::vector<std::size_t> chain;
  for (std::size_t p = tails.empty() ? kUnmatched : tails.back(); p != kUnmatched; p = before[p]) chain.push_back(p);
  std::reverse(chain.begin(), chain.end());

  std::vector<Block> blocks;
  for (const std::size_t p : chain) {
    const auto [at_a, at_b] = pairs[p];
    if (!blocks.empty()) {
      Block& last = blocks.back();
      if (at_a - last.a == at_b - last.b && at_a <= last.a + last.length) {
        last.length = std::max(last.length, at_a + k - last.a);
        continue;
      }
      if (at_a < last.a + last.length || at_b < last.b + last.length) continue;
    }
    blocks.push_back({at_a, at_b, k});
  }
  return blocks;
}

// What an alignment costs, most telling first: the characters neither text
// holds alike (an insertion or a deletion one, a substitution two: the most
// characters alike win); then the characters one text passes over inside a
// word of the other (a word's characters are heard together); then the
// edits, so that of as many characters alike a misheard character is paired
// with the one heard in its place. Packed into one number so that a table
// compares them at once; a table's spans are short enough (kMostCells) that
// no field overflows into the next.
constexpr std::uint64_t kEdit = 1;
constexpr std::uint64_t kPulledApart = std::uint64_t{1} << 21;
constexpr std::uint64_t kUnlike = std::uint64_t{1} << 42;
constexpr std::uint64_t kIndel = kUnlike + kEdit;
constexpr std::uint64_t kSubstitution = 2 * kUnlike + kEdit;

class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b, std::span<const std::size_t> a_words,
          std::span<const std::size_t> b_words)
      : a_(a), b_(b), a_words_(a_words), b_words_(b_words), match_(a.size(), kUnmatched) {}

  std::vector<std::size_t> Run() {
    // A list of spans still to match rather than recursion: the anchors of
    // a long text may leave deep chains of spans.
    work_.push_back({0, a_.size(), 0, b_.size()});
    while (!work_.empty()) {
      const Span span = work_.back();
      work_.pop_back();
      Solve(span);
    }
    return std::move(match_);
  }

 private:
  void Solve(const Span& s) {
    const std::size_t n = s.a2 - s.a1;
    const std::size_t m = s.b2 - s.b1;
    if (n == 0 || m == 0) return;
    if ((n + 1) * (m + 1) <= kMostCells) return ByEdits(s);
    for (const std::size_t k : kAnchorLengths) {
      if (k > n || k > m) continue;
      const std::vector<Block> blocks = Anchors(a_, b_, s, k);
      std::vector<Span> gaps;
      std::size_t a = s.a1;
      std::size_t b = s.b1;
      for (const Block& block : blocks) {
        gaps.push_back({a, block.a, b, block.b});
        a = block.a + block.length;
        b = block.b + block.length;
      }
      gaps.push_back({a, s.a2, b, s.b2});
      // Anchors that leave most of the span to match again would make the
      // work grow with the square of the text: a few stray characters that
      // happen to occur once are no anchors.
      const bool halved = std::all_of(gaps.begin(), gaps.end(), [&](const Span& gap) {
        const std::size_t gap_a = gap.a2 - gap.a1;
        const std::size_t gap_b = gap.b2 - gap.b1;
        return (gap_a + 1) * (gap_b + 1) <= kMostCells || std::max(gap_a, gap_b) <= std::max(n, m) / 2;
      });
      if (blocks.empty() || !halved) continue;
      for (const Block& block : blocks) {
        for (std::size_t t = 0; t < block.length; ++t) match_[block.a + t] = block.b + t;
      }
      work_.insert(work_.end(), gaps.begin(), gaps.end());
      return;
    }
    // Nothing either text holds once: pieces of both at the same share of
    // their lengths, each small enough for a table.
    const std::size_t pieces = (std::max(n, m) + kPieceChars - 1) / kPieceChars;
    for (std::size_t t = 0; t < pieces; ++t) {
      work_.push_back({s.a1 + n * t / pieces, s.a1 + n * (t + 1) / pieces, s.b1 + m * t / pieces,
                       s.b1 + m * (t + 1) / pieces});
    }
  }

  // What passing over a character of b costs with the first `p` characters
  // of a behind, and leaving out a character of a with the first `q` of b
  // behind: more inside a word of the other text than between two, so that
  // neither a word nor an entry is pulled apart over what the other text
  // does not hold.
  std::uint64_t InsertionAt(std::size_t p) const { return kIndel + (Inside(a_words_, p) ? kPulledApart : 0); }
  std::uint64_t DeletionAt(std::size_t q) const { return kIndel + (Inside(b_words_, q) ? kPulledApart : 0); }
  static bool Inside(std::span<const std::size_t> words, std::size_t p) {
    return p > 0 && p < words.size() && words[p - 1] == words[p];
  }

  // The cheapest alignment of a's span with b's, by the costs above. Of
  // alignments that cost the same, the one found last going back from the
  // end: insertions as late as they go, then deletions.
  void ByEdits(const Span& s) {
    const std::size_t n = s.a2 - s.a1;
    const std::size_t m = s.b2 - s.b1;
    enum : std::uint8_t { kDiagonal, kSkipA, kSkipB };
    directions_.assign((n + 1) * (m + 1), kDiagonal);
    std::vector<std::uint64_t> previous(m + 1);
    std::vector<std::uint64_t> current(m + 1);
    deletion_.resize(m + 1);
    for (std::size_t j = 0; j <= m; ++j) deletion_[j] = DeletionAt(s.b1 + j);
    const std::uint64_t first_insertion = InsertionAt(s.a1);
    const std::u32string_view heard = b_.substr(s.b1, m);
    previous[0] = 0;
    for (std::size_t j = 1; j <= m; ++j) {
      previous[j] = previous[j - 1] + first_insertion;
      directions_[j] = kSkipB;
    }
    for (std::size_t i = 1; i <= n; ++i) {
      const std::uint64_t insertion = InsertionAt(s.a1 + i);
      const char32_t c = a_[s.a1 + i - 1];
      std::uint8_t* way_row = &directions_[i * (m + 1)];
      current[0] = previous[0] + deletion_[0];
      way_row[0] = kSkipA;
      for (std::size_t j = 1; j <= m; ++j) {
        const std::uint64_t diagonal = previous[j - 1] + (c == heard[j - 1] ? 0 : kSubstitution);
        const std::uint64_t skip_a = previous[j] + deletion_[j];
        const std::uint64_t skip_b = current[j - 1] + insertion;
        std::uint8_t way = kSkipB;
        std::uint64_t best = skip_b;
        if (skip_a < best) {
          best = skip_a;
          way = kSkipA;
        }
        if (diagonal < best) {
          best = diagonal;
          way = kDiagonal;
        }
        current[j] = best;
        way_row[j] = way;
      }
      std::swap(previous, current);
    }
    for (std::size_t i = n, j = m; i > 0 || j > 0;) {
      switch (directions_[i * (m + 1) + j]) {
        case kDiagonal:
          match_[s.a1 + i - 1] = s.b1 + j - 1;
          --i;
          --j;
          break;
        case kSkipA:
          --i;
          break;
        default:
          --j;
          break;
      }
    }
  }

  std::u32string_view a_;
  std::u32string_view b_;
  std::span<const std::size_t> a_words_;
  std::span<const std::size_t> b_words_;
  std::vector<std::uint64_t> deletion_;  // DeletionAt of each column of a table
  std::vector<std::size_t> match_;
  std::vector<Span> work_;
  std::vector<std::uint8_t> directions_;
};

}  // namespace

std::vector<std::size_t> MatchInOrder(std::u32string_view a, std::u32string_view b,
                                      std::span<const std::size_t> a_words, std::span<const std::size_t> b_words) {
  return Matcher(a, b, a_words, b_words).Run();
}

}  // namespace rb
