// The line diff of two NAT texts, as the preview shows it. Pure.
//
// The text is that of the classic walk over the full longest-common-subsequence table of the
// two normalized line lists (render.h): "# no changes\n" when they are equal; otherwise
// "--- live", "+++ desired", then per step " line" (kept), "+line" (added) or "-line"
// (removed), each followed by "\n". At (i, j) the walk keeps a[i] when it equals b[j], else
// adds b[j] when the LCS of a[i:] and b[j+1:] is strictly longer than that of a[i+1:] and b[j:],
// else removes a[i] (a tie removes first); once a side runs out, the rest of a is removed and
// then the rest of b added.
//
// The table is never built whole: the walk is found in linear memory by splitting at the middle
// row (Hirschberg), where the split column is the walk's own entry into that row, so the text is
// byte for byte the table walk's. Time O(n·m) on line ids, memory O(n + m).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace usecase::nat {

std::string DiffRender(std::string_view before, std::string_view after);

// The same diff; sub-problems of at most `direct_cells` table cells are walked over a plain
// table. Tests lower it to drive the split through small inputs.
std::string DiffRender(std::string_view before, std::string_view after, std::size_t direct_cells);

}  // namespace usecase::nat
