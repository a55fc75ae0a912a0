// The preview's line diff: exact texts for the cases an operator meets, and the linear-memory
// walk compared with the plain full-table walk on many random inputs, byte for byte.
#include "usecase/nat/line_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "usecase/nat/render.h"

namespace usecase::nat {
namespace {

// The diff as the full (n+1)×(m+1) table gives it: the model the linear walk must match.
std::string plainTableDiff(std::string_view before, std::string_view after) {
  const std::vector<std::string> a = normalizeLines(before), b = normalizeLines(after);
  if (a == b) return "# no changes\n";
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<int>> l(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
    }
  }
  std::vector<std::string> out = {"--- live", "+++ desired"};
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back(" " + a[i++]);
      ++j;
    } else if (l[i][j + 1] > l[i + 1][j]) {
      out.push_back("+" + b[j++]);
    } else {
      out.push_back("-" + a[i++]);
    }
  }
  while (i < n) out.push_back("-" + a[i++]);
  while (j < m) out.push_back("+" + b[j++]);
  return base::Join(out, "\n") + "\n";
}

TEST(NATLineDiffTest, ExactTexts) {
  struct Case {
    const char* name;
    std::string before, after, want;
  } cases[] = {
      {"both empty", "", " \n\t", "# no changes\n"},
      {"equal up to the white space around the texts", "\n a\nb\n\n", " a\nb", "# no changes\n"},
      {"empty before", "", "*nat\nCOMMIT\n", "--- live\n+++ desired\n+*nat\n+COMMIT\n"},
      {"empty after", "x\ny", "", "--- live\n+++ desired\n-x\n-y\n"},
      {"x,y against y,x: x removed, y kept, x added", "x\ny", "y\nx",
       "--- live\n+++ desired\n-x\n y\n+x\n"},
      {"a blank inside a line counts", "a b", "a  b", "--- live\n+++ desired\n-a b\n+a  b\n"},
      {"a tie removes first", "p\ny", "y\nq\ny", "--- live\n+++ desired\n-p\n y\n+q\n+y\n"},
      {"a changed forward",
       "*nat\n:PREROUTING ACCEPT [0:0]\n-A PREROUTING -p tcp -d 1.1.1.1 --dport 80 -j DNAT "
       "--to-destination 10.0.0.1:80\nCOMMIT",
       "*nat\n:PREROUTING ACCEPT [0:0]\n-A PREROUTING -p tcp -d 1.1.1.1 --dport 81 -j DNAT "
       "--to-destination 10.0.0.1:80\nCOMMIT",
       "--- live\n+++ desired\n *nat\n :PREROUTING ACCEPT [0:0]\n--A PREROUTING -p tcp -d 1.1.1.1 "
       "--dport 80 -j DNAT --to-destination 10.0.0.1:80\n+-A PREROUTING -p tcp -d 1.1.1.1 "
       "--dport 81 -j DNAT --to-destination 10.0.0.1:80\n COMMIT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiffRender(c.before, c.after), c.want);
    EXPECT_EQ(plainTableDiff(c.before, c.after), c.want);
  }
}

// Random line lists over small alphabets (many equal lines, many ties), diffed with the split
// forced down to tiny sub-problems and with the default, against the plain table.
TEST(NATLineDiffTest, MatchesThePlainTableOnRandomInputs) {
  std::mt19937 rng(20240610);
  auto text = [&rng](size_t lines, int alphabet) {
    std::uniform_int_distribution<int> pick(0, alphabet - 1);
    std::vector<std::string> v;
    for (size_t i = 0; i < lines; ++i)
      v.push_back(std::string(1, static_cast<char>('a' + pick(rng))));
    return base::Join(v, "\n");
  };
  for (int round = 0; round < 3000; ++round) {
    const int alphabet = 1 + round % 6;
    std::uniform_int_distribution<size_t> len(0, round < 2500 ? 24 : 160);
    const std::string before = text(len(rng), alphabet), after = text(len(rng), alphabet);
    const std::string want = plainTableDiff(before, after);
    ASSERT_EQ(DiffRender(before, after, 1), want) << "before:\n" << before << "\nafter:\n" << after;
    ASSERT_EQ(DiffRender(before, after, 7), want) << "before:\n" << before << "\nafter:\n" << after;
    ASSERT_EQ(DiffRender(before, after), want);
  }
}

// Edited copies of one list, as live and desired renders are: long equal stretches with a few
// lines added, removed or moved.
TEST(NATLineDiffTest, MatchesThePlainTableOnEditedCopies) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> a;
    const size_t n = 1 + rng() % 300;
    for (size_t i = 0; i < n; ++i) a.push_back("-A PREROUTING rule " + std::to_string(rng() % 120));
    std::vector<std::string> b = a;
    for (int edits = static_cast<int>(rng() % 12); edits > 0; --edits) {
      size_t at = rng() % (b.size() + 1);
      switch (rng() % 3) {
        case 0:
          b.insert(b.begin() + static_cast<long>(at), "new " + std::to_string(rng() % 50));
          break;
        case 1:
          if (at < b.size()) b.erase(b.begin() + static_cast<long>(at));
          break;
        default:
          if (at < b.size()) std::swap(b[at], b[rng() % b.size()]);
      }
    }
    const std::string before = base::Join(a, "\n"), after = base::Join(b, "\n");
    ASSERT_EQ(DiffRender(before, after, 16), plainTableDiff(before, after)) << round;
  }
}

}  // namespace
}  // namespace usecase::nat
