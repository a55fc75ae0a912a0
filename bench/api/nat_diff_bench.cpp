// nat_diff_bench: the preview's line diff on large NAT texts, against the plain full-table diff
// measured in the same run. Run on demand:
//   build/release/bin/nat_diff_bench
// Texts: a live table of N forward lines and a desired table that differs by a few percent (the
// everyday preview), and two unrelated texts drawn from a small set of lines (the worst case for
// the table: every cell is work, and most lines match somewhere). The plain table needs
// (n+1)·(m+1) integers, so it is measured at sizes where that fits; the ratio is per table cell.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "usecase/nat/line_diff.h"
#include "usecase/nat/render.h"

namespace {

using Clock = std::chrono::steady_clock;

long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The diff over the full table, as the walk is defined.
std::string plainTableDiff(std::string_view before, std::string_view after) {
  const std::vector<std::string> a = usecase::nat::normalizeLines(before);
  const std::vector<std::string> b = usecase::nat::normalizeLines(after);
  if (a == b) return "# no changes\n";
  const size_t n = a.size(), m = b.size(), w = m + 1;
  std::vector<int> l((n + 1) * w, 0);
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      l[i * w + j] = a[i] == b[j] ? l[(i + 1) * w + j + 1] + 1
                                  : std::max(l[(i + 1) * w + j], l[i * w + j + 1]);
    }
  }
  std::string out = "--- live\n+++ desired\n";
  size_t i = 0, j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out += " " + a[i++] + "\n";
      ++j;
    } else if (l[i * w + j + 1] > l[(i + 1) * w + j]) {
      out += "+" + b[j++] + "\n";
    } else {
      out += "-" + a[i++] + "\n";
    }
  }
  while (i < n) out += "-" + a[i++] + "\n";
  while (j < m) out += "+" + b[j++] + "\n";
  return out;
}

std::string forwardLine(int k) {
  return "-A PREROUTING -p tcp -d 203.0." + std::to_string(k / 250 % 250) + "." +
         std::to_string(k % 250) + " --dport " + std::to_string(1024 + k) +
         " -j DNAT --to-destination 10." + std::to_string(k / 250 % 250) + "." +
         std::to_string(k % 250) + ".5:554";
}

struct Texts {
  std::string before, after;
};

// A table of n forwards and the same table with about 2% of its lines removed, added or moved.
Texts everyday(int n, std::mt19937& rng) {
  std::vector<std::string> a = {"*nat", ":PREROUTING ACCEPT [0:0]"};
  for (int k = 0; k < n; ++k) a.push_back(forwardLine(k));
  a.push_back("COMMIT");
  std::vector<std::string> b = a;
  for (int e = 0; e < n / 50; ++e) {
    size_t at = 2 + rng() % (b.size() - 3);
    switch (rng() % 3) {
      case 0:
        b.erase(b.begin() + static_cast<long>(at));
        break;
      case 1:
        b.insert(b.begin() + static_cast<long>(at), forwardLine(n + e));
        break;
      default:
        std::swap(b[at], b[2 + rng() % (b.size() - 3)]);
    }
  }
  return {base::Join(a, "\n"), base::Join(b, "\n")};
}

// Two unrelated texts of n lines drawn from 64 distinct lines.
Texts unrelated(int n, std::mt19937& rng) {
  std::vector<std::string> a, b;
  for (int k = 0; k < n; ++k) a.push_back(forwardLine(static_cast<int>(rng() % 64)));
  for (int k = 0; k < n; ++k) b.push_back(forwardLine(static_cast<int>(rng() % 64)));
  return {base::Join(a, "\n"), base::Join(b, "\n")};
}

template <class F>
double seconds(F&& f, std::string& out) {
  auto t0 = Clock::now();
  out = f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void measure(const char* name, const Texts& t, bool with_plain) {
  const size_t n = usecase::nat::normalizeLines(t.before).size();
  const size_t m = usecase::nat::normalizeLines(t.after).size();
  const double cells = static_cast<double>(n + 1) * static_cast<double>(m + 1);
  std::string linear, plain;
  const long rss0 = peakRssKiB();
  const double tl = seconds([&] { return usecase::nat::DiffRender(t.before, t.after); }, linear);
  const long rss_linear = peakRssKiB();
  std::printf("%-10s %6zu x %-6zu linear %8.3f s  %6.2f ns/cell  peak RSS +%ld KiB\n", name, n, m,
              tl, tl * 1e9 / cells, rss_linear - rss0);
  if (!with_plain) return;
  const double tp = seconds([&] { return plainTableDiff(t.before, t.after); }, plain);
  std::printf(
      "%-10s %6zu x %-6zu plain  %8.3f s  %6.2f ns/cell  peak RSS +%ld KiB  "
      "linear/plain time %.2f  same text: %s\n",
      name, n, m, tp, tp * 1e9 / cells, peakRssKiB() - rss_linear, tl / tp,
      linear == plain ? "yes" : "NO");
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  // The plain table first at sizes it can hold, beside the linear walk on the same texts.
  measure("everyday", everyday(3000, rng), true);
  measure("unrelated", unrelated(3000, rng), true);
  // The goal: 10,000 live and desired lines within a second.
  measure("everyday", everyday(10000, rng), false);
  measure("unrelated", unrelated(10000, rng), false);
  return 0;
}
