#include "usecase/nat/line_diff.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "usecase/nat/render.h"

namespace usecase::nat {
namespace {

// Why the split reproduces the table walk.
//
// Picture the walk as a path through the grid of cells (i, j), 0 ≤ i ≤ n, 0 ≤ j ≤ m, with three
// moves: diagonal (keep, only where a[i] == b[j]), down (remove a[i]) and right (add b[j]).
// L(i, j) is the LCS of a[i:] and b[j:]. The walk always stays on an optimal path (one that
// keeps L(0, 0) lines) and, at each cell, takes the first optimal move in the order diagonal,
// down, right: a diagonal where the lines are equal, else down when L(i+1, j) == L(i, j) (that is
// "not strictly less than right"), else right.
//
// 1. On any rectangle whose corners the walk passes through, the walk between them is the same
//    walk run on the rectangle alone: each move the walk makes there is optimal inside the
//    rectangle, and every move optimal inside it is optimal overall, so the first optimal move
//    is the same in both.
// 2. Call a path eager when it never leaves a cell of equal lines other than diagonally. The
//    walk is eager, and it is the leftmost optimal eager path: two such paths that meet take the
//    same move, except that the walk goes down where the other may go right, so the other can
//    never get to the left of the walk.
// 3. So the walk enters the middle row at the leftmost cell (mid, k) that lies on an optimal
//    eager path: F(mid, k) + L(mid, k) == L(0, 0), where F is the best eager path value from the
//    start (unreachable cells: -infinity). F comes from one forward pass over the top half, L
//    from one backward pass over the bottom half, each keeping one row.
// 4. The walk passes (0, 0), (mid, k) and (n, m), so by 1 it is the top rectangle's walk
//    followed by the bottom rectangle's walk; each is solved the same way.
//
// The passes cost the rectangle's area and the two halves together have half of it, so the
// whole diff costs about twice the table's cells in time and a row or two in memory.

using Row = std::vector<std::int32_t>;
constexpr std::int32_t kUnreachable = INT32_MIN / 2;
constexpr std::size_t kDirectCells = std::size_t{1} << 16;

class Walk {
 public:
  Walk(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t direct_cells)
      : a_(a), b_(b), direct_cells_(std::max<size_t>(direct_cells, 1)) {
    // Equal lines get equal ids, so the passes compare integers, not texts.
    std::unordered_map<std::string_view, std::int32_t> ids;
    ids.reserve(a.size() + b.size());
    auto id_of = [&ids](const std::string& line) {
      return ids.emplace(line, static_cast<std::int32_t>(ids.size())).first->second;
    };
    x_.reserve(a.size());
    y_.reserve(b.size());
    for (const std::string& line : a) x_.push_back(id_of(line));
    for (const std::string& line : b) y_.push_back(id_of(line));
  }

  std::string Run() {
    out_ = "--- live\n+++ desired\n";
    const size_t n = a_.size(), m = b_.size();
    // A common head is always kept: equal lines are taken diagonally.
    size_t head = 0;
    while (head < n && head < m && x_[head] == y_[head]) keep(head++);
    solve(head, n, head, m);
    return std::move(out_);
  }

 private:
  void keep(size_t i) { emit(' ', a_[i]); }
  void remove(size_t i) { emit('-', a_[i]); }
  void add(size_t j) { emit('+', b_[j]); }
  void emit(char sign, const std::string& line) {
    out_ += sign;
    out_ += line;
    out_ += '\n';
  }

  void solve(size_t i0, size_t i1, size_t j0, size_t j1) {
    const size_t h = i1 - i0, w = j1 - j0;
    if (h < 2 || w < 2 || (h + 1) * (w + 1) <= direct_cells_) {
      direct(i0, i1, j0, j1);
      return;
    }
    const size_t mid = i0 + h / 2;
    const size_t k = entryColumn(i0, mid, i1, j0, j1);
    solve(i0, mid, j0, j0 + k);
    solve(mid, i1, j0 + k, j1);
  }

  // The offset from j0 of the cell where the walk of the rectangle enters row `mid`.
  size_t entryColumn(size_t i0, size_t mid, size_t i1, size_t j0, size_t j1) const {
    const size_t w = j1 - j0;
    const Row f = eagerForwardRow(i0, mid, j0, j1);
    const Row l = suffixLCSRow(mid, i1, j0, j1);
    std::int32_t best = kUnreachable;
    size_t at = 0;
    for (size_t k = 0; k <= w; ++k) {
      if (f[k] + l[k] > best) {
        best = f[k] + l[k];
        at = k;
      }
    }
    return at;
  }

  // F(mid, j0..j1): the most kept lines of an eager path from (i0, j0) to each cell of row mid.
  Row eagerForwardRow(size_t i0, size_t mid, size_t j0, size_t j1) const {
    const size_t w = j1 - j0;
    Row prev(w + 1), cur(w + 1);
    prev[0] = 0;
    for (size_t k = 1; k <= w; ++k) {
      prev[k] = x_[i0] != y_[j0 + k - 1] ? prev[k - 1] : kUnreachable;
    }
    for (size_t i = i0 + 1; i <= mid; ++i) {
      const std::int32_t above = x_[i - 1], here = x_[i];
      cur[0] = above != y_[j0] ? prev[0] : kUnreachable;
      for (size_t k = 1; k <= w; ++k) {
        const std::int32_t left = y_[j0 + k - 1];
        std::int32_t v = kUnreachable;
        // Down from (i-1, j), unless that cell holds equal lines; the last column never does.
        if (k == w || above != y_[j0 + k]) v = prev[k];
        if (above == left) v = std::max(v, prev[k - 1] + 1);  // diagonal from (i-1, j-1)
        if (here != left) v = std::max(v, cur[k - 1]);        // right from (i, j-1)
        cur[k] = v;
      }
      prev.swap(cur);
    }
    return prev;
  }

  // L(mid, j0..j1) inside the rectangle: the LCS of a[mid:i1] and b[j:j1].
  Row suffixLCSRow(size_t mid, size_t i1, size_t j0, size_t j1) const {
    const size_t w = j1 - j0;
    Row next(w + 1, 0), cur(w + 1, 0);
    for (size_t i = i1; i-- > mid;) {
      const std::int32_t xi = x_[i];
      cur[w] = 0;
      for (size_t k = w; k-- > 0;) {
        cur[k] = xi == y_[j0 + k] ? next[k + 1] + 1 : std::max(next[k], cur[k + 1]);
      }
      next.swap(cur);
    }
    return next;
  }

  // The walk itself over the rectangle's full table.
  void direct(size_t i0, size_t i1, size_t j0, size_t j1) {
    const size_t h = i1 - i0, w = j1 - j0;
    const size_t stride = w + 1;
    std::vector<std::int32_t> t((h + 1) * stride, 0);
    for (size_t i = h; i-- > 0;) {
      for (size_t j = w; j-- > 0;) {
        t[i * stride + j] = x_[i0 + i] == y_[j0 + j]
                                ? t[(i + 1) * stride + j + 1] + 1
                                : std::max(t[(i + 1) * stride + j], t[i * stride + j + 1]);
      }
    }
    size_t i = 0, j = 0;
    while (i < h && j < w) {
      if (x_[i0 + i] == y_[j0 + j]) {
        keep(i0 + i);
        ++i;
        ++j;
      } else if (t[i * stride + j + 1] > t[(i + 1) * stride + j]) {
        add(j0 + j);
        ++j;
      } else {
        remove(i0 + i);
        ++i;
      }
    }
    for (; i < h; ++i) remove(i0 + i);
    for (; j < w; ++j) add(j0 + j);
  }

  const std::vector<std::string>& a_;
  const std::vector<std::string>& b_;
  size_t direct_cells_;
  std::vector<std::int32_t> x_, y_;
  std::string out_;
};

}  // namespace

std::string DiffRender(std::string_view before, std::string_view after) {
  return DiffRender(before, after, kDirectCells);
}

std::string DiffRender(std::string_view before, std::string_view after, std::size_t direct_cells) {
  const std::vector<std::string> a = normalizeLines(before);
  const std::vector<std::string> b = normalizeLines(after);
  if (a == b) return "# no changes\n";
  return Walk(a, b, direct_cells).Run();
}

}  // namespace usecase::nat
