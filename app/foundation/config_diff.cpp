// The line diff of the configuration-file editor: longest common subsequence, removals before
// additions on a tie, three lines of context.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/config_file.h"

namespace {

constexpr size_t kContext = 3;
// Cells of the count table beyond which the table is not built (the planned files are small
// configuration files; this only keeps a huge file from exhausting memory). Past it, the lines
// after the common beginning are shown as removed, then added: still a true diff, only not minimal.
constexpr size_t kMaxTableCells = size_t{16} << 20;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<std::string> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::string> out;
  // A common beginning walks through the equal branch whatever the table says, so it needs none.
  size_t skip = 0;
  while (skip < a.size() && skip < b.size() && a[skip] == b[skip]) {
    out.push_back("  " + std::string(a[skip]));
    ++skip;
  }
  const size_t n = a.size() - skip, m = b.size() - skip;
  auto old_line = [&](size_t i) { return a[skip + i]; };
  auto new_line = [&](size_t j) { return b[skip + j]; };

  size_t i = 0, j = 0;
  if (n > 0 && m > 0 && (n + 1) * (m + 1) <= kMaxTableCells) {
    const size_t w = m + 1;
    std::vector<uint32_t> L((n + 1) * w, 0);
    for (size_t ii = n; ii-- > 0;)
      for (size_t jj = m; jj-- > 0;)
        L[ii * w + jj] = old_line(ii) == new_line(jj) ? L[(ii + 1) * w + jj + 1] + 1
                                                      : std::max(L[(ii + 1) * w + jj], L[ii * w + jj + 1]);
    while (i < n && j < m) {
      if (old_line(i) == new_line(j)) {
        out.push_back("  " + std::string(old_line(i)));
        ++i, ++j;
      } else if (L[(i + 1) * w + j] >= L[i * w + j + 1]) {
        out.push_back("- " + std::string(old_line(i++)));
      } else {
        out.push_back("+ " + std::string(new_line(j++)));
      }
    }
  }
  for (; i < n; ++i) out.push_back("- " + std::string(old_line(i)));
  for (; j < m; ++j) out.push_back("+ " + std::string(new_line(j)));
  return out;
}

}  // namespace

bool is_change_line(std::string_view line) { return !line.empty() && (line[0] == '+' || line[0] == '-'); }

std::string config_line_diff(std::string_view old_side, std::string_view new_text) {
  while (!new_text.empty() && new_text.back() == '\n') new_text.remove_suffix(1);
  const std::vector<std::string> lines = diff_lines(split_lines(old_side), split_lines(new_text));

  std::vector<bool> marked(lines.size(), false);
  bool any_change = false;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (!is_change_line(lines[k])) continue;
    any_change = true;
    const size_t from = k >= kContext ? k - kContext : 0;
    const size_t to = std::min(lines.size() - 1, k + kContext);
    for (size_t x = from; x <= to; ++x) marked[x] = true;
  }
  if (!any_change) return "No change.";

  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (marked[k]) {
      out += lines[k];
      out += '\n';
    } else if (k == 0 || marked[k - 1]) {
      out += "  \u2026\n";
    }
  }
  return out;
}
