/*
 * Keeps clip spans in one vector sorted by row, at most kMaxSpansPerRow per row, and finds a row's
 * spans by binary search; expand writes a window of rows into fixed GpuSpanRow slots.
 */
#include "pipeline/clip_spans.h"

#include <algorithm>
#include <cstddef>

namespace {

bool before_row(const ClipSpan& s, int32_t row) { return s.row < row; }
bool row_before(int32_t row, const ClipSpan& s) { return row < s.row; }

}  // namespace

bool ClipSpans::add(const std::vector<ClipSpan>& by_row) {
  bool all_fit = true;
  const size_t held = spans_.size();
  // by_row must be sorted by row; the cap counts held spans plus new ones, e.g. with 1 held and a
  // cap of 4, the fourth new entry and later ones are dropped.
  for (size_t i = 0; i < by_row.size();) {
    const int32_t r = by_row[i].row;
    const auto held_end = spans_.begin() + std::ptrdiff_t(held);
    // Only the held prefix is searched, because it is the only sorted part.
    const auto first = std::lower_bound(spans_.begin(), held_end, r, before_row);
    size_t count = size_t(std::upper_bound(first, held_end, r, row_before) - first);
    for (; i < by_row.size() && by_row[i].row == r; ++i) {
      if (count == size_t(kMaxSpansPerRow)) {
        all_fit = false;
        continue;
      }
      spans_.push_back(by_row[i]);
      ++count;
    }
  }
  // Both halves are sorted by row; merging keeps earlier spans first in a row.
  std::inplace_merge(spans_.begin(), spans_.begin() + std::ptrdiff_t(held), spans_.end(),
                     [](const ClipSpan& a, const ClipSpan& b) { return a.row < b.row; });
  return all_fit;
}

std::vector<ClipSpan> ClipSpans::row(int32_t row) const {
  const auto first = std::lower_bound(spans_.begin(), spans_.end(), row, before_row);
  const auto last = std::upper_bound(first, spans_.end(), row, row_before);
  return std::vector<ClipSpan>(first, last);
}

size_t ClipSpans::row_count() const {
  size_t rows = 0;
  // Counts row changes, which relies on spans_ being sorted; e.g. rows 3, 3, 5 give 2.
  for (size_t i = 0; i < spans_.size(); ++i) rows += i == 0 || spans_[i].row != spans_[i - 1].row;
  return rows;
}

void ClipSpans::expand(int32_t y0, int32_t rows, GpuSpanRow* out) const {
  for (int32_t r = 0; r < rows; ++r) out[r].span_count = 0;
  auto it = std::lower_bound(spans_.begin(), spans_.end(), y0, before_row);
  // out must have rows entries; the 64-bit sum keeps y0 + rows from overflowing.
  for (; it != spans_.end() && it->row < int64_t(y0) + rows; ++it) {
    GpuSpanRow& row = out[it->row - y0];
    row.spans[row.span_count][0] = it->first;
    row.spans[row.span_count][1] = it->last;
    ++row.span_count;
  }
}
