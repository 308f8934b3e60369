#include "engine/remote_window.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"
#include "remote/decode_tile.h"
#include "remote/fetch_ranges.h"

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

struct Layout {
  bool interleaved = false;
  int samples = 1;
  uint64_t across = 0;  // tiles across
  uint64_t down = 0;    // tiles or strips down
  uint64_t per_band() const { return across * down; }
};

Layout layout_of(const RasterInfo& src) {
  Layout l;
  l.interleaved = src.interleave == "PIXEL";
  l.samples = l.interleaved ? src.band_count : 1;
  if (src.tiled) {
    l.across = ceil_div(uint64_t(src.width), uint64_t(std::max(1, src.block_x)));
    l.down = ceil_div(uint64_t(src.height), uint64_t(std::max(1, src.block_y)));
  } else {
    l.across = 1;
    l.down = ceil_div(uint64_t(src.height), uint64_t(std::max(1, src.rows_per_strip)));
  }
  return l;
}

[[noreturn]] void unsupported(const std::string& what, const std::string& path) {
  throw std::runtime_error("Remote source not supported (" + what + "): " + path);
}

std::string byte_order(const std::string& gdal_path) {
  char header[2] = {0, 0};
  VSILFILE* f = VSIFOpenL(gdal_path.c_str(), "rb");
  if (f) {
    if (VSIFReadL(header, 1, 2, f) != 2) header[0] = header[1] = 0;
    VSIFCloseL(f);
  }
  return std::string(header, 2);
}

uint64_t metadata_u64(GDALRasterBand* band, const std::string& name) {
  const char* v = band->GetMetadataItem(name.c_str(), "TIFF");
  return v ? std::strtoull(v, nullptr, 10) : 0;
}

}  // namespace

void check_remote_source(const std::string& path, const RasterInfo& src) {
  check_s3_location(parse_s3_location(path));
  const std::string gdal_path = gdal_source_path(path);
  GdalDatasetPtr ds = open_dataset_readonly(gdal_path.c_str());
  if (!ds) throw std::runtime_error("Cannot open: " + path);
  GDALDriver* driver = ds->GetDriver();
  if (!driver || std::string(driver->GetDescription()) != "GTiff") unsupported("not a GeoTIFF", path);
  if (byte_order(gdal_path) == "MM") unsupported("big-endian", path);
  const std::string& c = src.compression;
  if (c != "DEFLATE" && c != "LZW" && c != "ZSTD" && c != "PACKBITS" && c != "NONE")
    unsupported("compression " + c, path);
  const char* name = GDALGetDataTypeName(static_cast<GDALDataType>(src.data_type));
  const std::string type = name ? name : std::to_string(src.data_type);
  if (src.data_type != GDT_UInt16 && src.data_type != GDT_Float32) unsupported("sample type " + type, path);
  if ((src.predictor == 2 && src.data_type != GDT_UInt16) ||
      (src.predictor == 3 && src.data_type != GDT_Float32) || src.predictor < 1 || src.predictor > 3)
    unsupported("predictor " + std::to_string(src.predictor) + " with " + type, path);
}

RemoteSource prepare_remote_source(const std::string& path, RasterInfo& src) {
  check_remote_source(path, src);
  RemoteSource remote;
  remote.location = parse_s3_location(path);
  const std::string gdal_path = gdal_source_path(path);
  GdalDatasetPtr ds = open_dataset_readonly(gdal_path.c_str());
  if (!ds) throw std::runtime_error("Cannot open: " + path);

  GDALRasterBand* band1 = ds->GetRasterBand(1);
  int has_nodata = 0;
  const double nodata = band1 ? band1->GetNoDataValue(&has_nodata) : 0.0;
  remote.sparse_fill = has_nodata ? static_cast<float>(nodata) : 0.0f;

  VSIStatBufL st;
  if (VSIStatL(gdal_path.c_str(), &st) != 0) throw std::runtime_error("Cannot open: " + path);
  const uint64_t object_size = uint64_t(st.st_size);

  const Layout l = layout_of(src);
  const uint64_t sample_bytes = src.data_type == GDT_UInt16 ? 2 : 4;
  const uint64_t block_rows = src.tiled ? uint64_t(src.block_y) : uint64_t(src.rows_per_strip);
  const uint64_t block_cols = src.tiled ? uint64_t(src.block_x) : uint64_t(src.width);
  const uint64_t raw = block_rows * block_cols * uint64_t(l.samples) * sample_bytes;
  const int bands_stored = l.interleaved ? 1 : src.band_count;
  std::vector<uint64_t> offsets, counts;
  offsets.reserve(l.per_band() * bands_stored);
  counts.reserve(l.per_band() * bands_stored);
  char name[96];
  for (int b = 0; b < bands_stored; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b + 1);
    if (!band) throw std::runtime_error("Cannot open: " + path);
    for (uint64_t y = 0; y < l.down; ++y) {
      for (uint64_t x = 0; x < l.across; ++x) {
        std::snprintf(name, sizeof name, "BLOCK_OFFSET_%llu_%llu", (unsigned long long)x,
                      (unsigned long long)y);
        const uint64_t offset = metadata_u64(band, name);
        std::snprintf(name, sizeof name, "BLOCK_SIZE_%llu_%llu", (unsigned long long)x,
                      (unsigned long long)y);
        const uint64_t count = offset ? metadata_u64(band, name) : 0;
        // The tables come from the object itself: a count that reaches past
        // it, or is far larger than any encoding of the block, is damage.
        const bool overflow = offset + count < offset;
        if (overflow || offset + count > object_size || count > 2 * raw + 1024)
          throw std::runtime_error("Remote source has a damaged tile table: " + path);
        offsets.push_back(count ? offset : 0);
        counts.push_back(count);
      }
    }
  }
  if (src.tiled) {
    src.tile_offsets = std::move(offsets);
    src.tile_byte_counts = std::move(counts);
  } else {
    src.strip_offsets = std::move(offsets);
    src.strip_byte_counts = std::move(counts);
  }
  return remote;
}

void read_remote_window(const RemoteSource& remote, const RasterInfo& src,
                        const std::string& path, const std::vector<int32_t>& bands, int x0,
                        int y0, int w, int h, float* const* planes) {
  const size_t n_slots = bands.size();
  if (w <= 0 || h <= 0) return;
  const size_t area = size_t(w) * size_t(h);
  for (size_t i = 0; i < n_slots; ++i) std::fill(planes[i], planes[i] + area, 0.0f);

  const Layout l = layout_of(src);
  const std::vector<uint64_t>& offsets = src.tiled ? src.tile_offsets : src.strip_offsets;
  const std::vector<uint64_t>& counts = src.tiled ? src.tile_byte_counts : src.strip_byte_counts;
  const auto fail = [&path](const std::string& reason) {
    throw std::runtime_error("Remote read failed: " + path + ": " + reason);
  };

  std::vector<TileRequest> requests;
  const auto add = [&](uint64_t index) {
    if (index >= offsets.size() || index >= counts.size())
      fail("no table entry for block " + std::to_string(index));
    TileRequest r;
    r.index = index;
    r.offset = offsets[index];
    r.length = counts[index];
    requests.push_back(std::move(r));
  };
  if (src.tiled) {
    for (int ty = y0 / src.block_y; ty <= (y0 + h - 1) / src.block_y; ++ty)
      for (int tx = x0 / src.block_x; tx <= (x0 + w - 1) / src.block_x; ++tx) {
        const uint64_t local = uint64_t(ty) * l.across + uint64_t(tx);
        if (l.interleaved) {
          add(local);
        } else {
          for (size_t i = 0; i < n_slots; ++i) add(uint64_t(bands[i]) * l.per_band() + local);
        }
      }
  } else {
    const int s0 = y0 / src.rows_per_strip, s1 = (y0 + h - 1) / src.rows_per_strip;
    if (l.interleaved) {
      for (int s = s0; s <= s1; ++s) add(uint64_t(s));
    } else {
      for (size_t i = 0; i < n_slots; ++i)
        for (int s = s0; s <= s1; ++s) add(uint64_t(bands[i]) * l.down + uint64_t(s));
    }
  }

  fetch_ranges(remote.location, requests);

  for (const TileRequest& r : requests) {
    const uint64_t local = l.interleaved ? r.index : r.index % l.per_band();
    const int band = l.interleaved ? -1 : int(r.index / l.per_band());
    int row0, col0, block_w, block_h;
    if (src.tiled) {
      row0 = int(local / l.across) * src.block_y;
      col0 = int(local % l.across) * src.block_x;
      block_w = src.block_x;
      block_h = src.block_y;
    } else {
      row0 = int(local) * src.rows_per_strip;
      col0 = 0;
      block_w = src.width;
      block_h = std::min(src.rows_per_strip, src.height - row0);
    }
    const int r_begin = std::max(row0, y0), r_end = std::min(row0 + block_h, y0 + h);
    const int c_begin = std::max(col0, x0), c_end = std::min(col0 + block_w, x0 + w);
    if (r_begin >= r_end || c_begin >= c_end) continue;

    const auto scatter = [&](auto&& value_at) {
      for (size_t i = 0; i < n_slots; ++i) {
        if (!l.interleaved && bands[i] != band) continue;
        for (int row = r_begin; row < r_end; ++row) {
          float* out = planes[i] + size_t(row - y0) * size_t(w) - x0;
          for (int col = c_begin; col < c_end; ++col) out[col] = value_at(i, row - row0, col - col0);
        }
      }
    };
    if (r.length == 0) {  // sparse block: read as GDAL reads it
      scatter([&](size_t, int, int) { return remote.sparse_fill; });
      continue;
    }
    if (r.failed) fail(r.reason);
    std::vector<float> decoded;
    try {
      decoded = decode_tile(r.data.data(), r.data.size(), block_w, block_h, l.samples,
                            src.compression, src.predictor, src.data_type);
    } catch (const std::runtime_error& e) {
      fail("block " + std::to_string(r.index) + ": " + e.what());
    }
    const size_t S = size_t(l.samples);
    if (l.interleaved) {
      scatter([&](size_t i, int rr, int cc) {
        return decoded[(size_t(rr) * block_w + cc) * S + size_t(bands[i])];
      });
    } else {
      scatter([&](size_t, int rr, int cc) { return decoded[size_t(rr) * block_w + cc]; });
    }
  }
}
