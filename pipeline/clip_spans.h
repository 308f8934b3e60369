#pragma once
// The clip spans of a plan, compactly: only the spans each row has, sorted by
// row (12 bytes a span, nothing for a row without any). The mask kernel's
// fixed layout (GpuSpanRow, 8196 bytes a row) is made from them per chunk,
// for the rows being uploaded.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/span_row.h"

struct ClipSpan {
  int32_t row;
  int32_t first;  // first and last column, both inclusive
  int32_t last;
};

class ClipSpans {
 public:
  // Adds spans in ascending rows after those already held for each row.
  // Returns false when a row would hold more than kMaxSpansPerRow spans;
  // those beyond it are not stored.
  bool add(const std::vector<ClipSpan>& by_row);
  bool empty() const { return spans_.empty(); }
  // Spans of one row, in the order added.
  std::vector<ClipSpan> row(int32_t row) const;
  // Rows that hold at least one span.
  size_t row_count() const;
  // Host bytes the spans take.
  uint64_t host_bytes() const { return spans_.capacity() * sizeof(ClipSpan); }
  // Writes rows y0 .. y0 + rows - 1 in the kernel's layout: each row's span
  // count and spans (entries beyond the count are not written).
  void expand(int32_t y0, int32_t rows, GpuSpanRow* out) const;

 private:
  std::vector<ClipSpan> spans_;  // by row, then in the order added
};
