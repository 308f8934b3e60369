#pragma once
// Codes of the temporal operations, shared by the temporal engine and the
// device kernel: keep it free of host-only headers.
#include <cstdint>

enum TemporalOp : int32_t {
  TEMPORAL_DIFF = 0, TEMPORAL_RATIO = 1, TEMPORAL_ANOMALY_MEAN = 2, TEMPORAL_ANOMALY_BASELINE = 3,
  TEMPORAL_TREND = 4, TEMPORAL_MEAN = 5, TEMPORAL_STD = 6, TEMPORAL_MIN = 7, TEMPORAL_MAX = 8
};
