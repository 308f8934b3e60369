/*
 * Reads windows of a remote GeoTIFF with a native decoder instead of GDAL's reader.
 * prepare_remote_source opens the object through GDAL once, refuses what the decoder cannot
 * handle, reads byte order and FillOrder from the file header and copies the block offset and size
 * tables from GDAL's TIFF metadata into its RasterInfo. prepare_remote_workers gives each worker a
 * fetch session and decode scratch, all sessions sharing one FetchShare. read_remote_window turns
 * a window into block requests, fetches their byte ranges, decodes each block and scatters samples
 * into one float plane per band slot. Blocks are numbered per band in row-major order, with the
 * bands one after another unless the file is pixel-interleaved.
 */
#include "engine/remote_window.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "engine/run_team.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"
#include "pipeline/remote_store.h"

namespace {

// A zero divisor gives 0; ceil_div(1000, 256) is 4.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// A pixel-interleaved file stores every band in each block, so samples is the band count and one
// table covers all bands; otherwise each band has its own per_band() blocks. Example: 1000 x 1000
// with 256-pixel tiles gives 4 across, 4 down and 16 per band.
struct Layout {
  bool interleaved = false;
  int samples = 1;
  uint64_t across = 0;  // tiles across
  uint64_t down = 0;    // tiles or strips down
  uint64_t per_band() const { return across * down; }
};

// A strip file is one block across and rows_per_strip rows per block down; block sizes below 1
// count as 1.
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

// A missing or non-numeric item reads as 0.
uint64_t metadata_u64(GDALRasterBand* band, const std::string& name) {
  const char* v = band->GetMetadataItem(name.c_str(), "TIFF");
  return v ? std::strtoull(v, nullptr, 10) : 0;
}

// The start of a TIFF as the native reader needs it: its byte order and the
// FillOrder of its first image (GDAL exposes neither).
struct TiffHeader {
  bool big_endian = false;
  uint32_t fill_order = 1;
};

// Assembles an unsigned integer of the given number of bytes, least significant first unless
// big_endian: the bytes 2A 00 read little-endian give 42.
uint64_t read_uint(const uint8_t* p, int bytes, bool big_endian) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(p[big_endian ? bytes - 1 - i : i]) << (8 * i);
  return v;
}

// The first two bytes give the byte order. Version 43 marks a BigTIFF, whose first-directory
// offset is 8 bytes at byte 8 instead of 4 bytes at byte 4, with 8-byte entry counts and 20-byte
// entries. A directory that cannot be reached or read whole leaves fill_order at 1.
TiffHeader read_tiff_header(const std::string& gdal_path, const std::string& path) {
  TiffHeader header;
  VSILFILE* f = VSIFOpenL(gdal_path.c_str(), "rb");
  if (!f) throw std::runtime_error("Cannot open: " + path);
  struct Close {
    VSILFILE* f;
    ~Close() { VSIFCloseL(f); }
  } close{f};
  uint8_t head[16] = {0};
  // Fewer than 8 bytes cannot hold the byte order, version and directory offset.
  if (VSIFReadL(head, 1, 16, f) < 8) unsupported("not a GeoTIFF", path);
  header.big_endian = head[0] == 'M' && head[1] == 'M';
  const bool be = header.big_endian;
  const uint64_t version = read_uint(head + 2, 2, be);
  const bool big = version == 43;
  const uint64_t ifd = big ? read_uint(head + 8, 8, be) : read_uint(head + 4, 4, be);
  const int count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12;
  uint8_t count_raw[8] = {0};
  if (VSIFSeekL(f, ifd, SEEK_SET) != 0 || VSIFReadL(count_raw, 1, count_bytes, f) != size_t(count_bytes))
    return header;
  // GDAL has opened the file: the directory is sound enough to look into.
  const uint64_t count = std::min<uint64_t>(read_uint(count_raw, count_bytes, be), 4096);
  std::vector<uint8_t> entries(size_t(count) * entry_bytes);
  if (VSIFReadL(entries.data(), 1, entries.size(), f) != entries.size()) return header;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + i * entry_bytes;
    if (read_uint(e, 2, be) != 266) continue;  // FillOrder, a SHORT kept in the entry
    // The value follows the tag, type and count fields: byte 8 of a classic entry, byte 12 of a
    // BigTIFF one. A later FillOrder entry overrides an earlier one.
    header.fill_order = uint32_t(read_uint(e + (big ? 12 : 8), 2, be));
  }
  return header;
}

// What the native reader cannot decode (check_remote_source without the location).
void check_decodable(const std::string& path, GDALDataset& ds, const RasterInfo& src) {
  GDALDriver* driver = ds.GetDriver();
  if (!driver || std::string(driver->GetDescription()) != "GTiff") unsupported("not a GeoTIFF", path);
  const std::string& c = src.compression;
  if (c != "DEFLATE" && c != "LZW" && c != "ZSTD" && c != "PACKBITS" && c != "NONE")
    unsupported("compression " + c, path);
  const char* name = GDALGetDataTypeName(static_cast<GDALDataType>(src.data_type));
  const std::string type = name ? name : std::to_string(src.data_type);
  const int sample_bytes = decoded_sample_bytes(src.data_type);
  if (sample_bytes == 0) unsupported("sample type " + type, path);
  const bool is_float = src.data_type == GDT_Float32 || src.data_type == GDT_Float64;
  if (src.predictor < 1 || src.predictor > 3 || (src.predictor == 3 && !is_float))
    unsupported("predictor " + std::to_string(src.predictor) + " with " + type, path);
  if (GDALRasterBand* band = ds.GetRasterBand(1)) {
    const char* nbits = band->GetMetadataItem("NBITS", "IMAGE_STRUCTURE");
    if (nbits && std::atoi(nbits) != 8 * sample_bytes)
      unsupported("NBITS " + std::string(nbits) + " with " + type, path);
  }
}

}  // namespace

// The location is resolved only for the checks it makes and the errors it throws; its value is
// discarded.
void check_remote_source(const std::string& path, GDALDataset& ds, const RasterInfo& src) {
  (void)call_s3_location(path);
  check_decodable(path, ds, src);
}

std::shared_ptr<RemoteSource> prepare_remote_source(const std::string& path, GDALDataset& ds,
                                                    const RasterInfo& info) {
  // The location is resolved (and checked) once, before the layout's refusals.
  auto remote = std::make_shared<RemoteSource>();
  remote->location = call_s3_location(path);
  check_decodable(path, ds, info);
  remote->src = info;
  RasterInfo& src = remote->src;
  const std::string gdal_path = gdal_source_path(path);
  const TiffHeader header = read_tiff_header(gdal_path, path);
  // Only FillOrder 1 is accepted.
  if (header.fill_order != 1) unsupported("FillOrder " + std::to_string(header.fill_order), path);
  remote->big_endian = header.big_endian;

  GDALRasterBand* band1 = ds.GetRasterBand(1);
  int has_nodata = 0;
  const double nodata = band1 ? band1->GetNoDataValue(&has_nodata) : 0.0;
  // Sparse blocks read as band 1's nodata value, or 0 when it has none.
  remote->sparse_fill = has_nodata ? static_cast<float>(nodata) : 0.0f;

  VSIStatBufL st;
  // The object's size bounds every table entry below.
  if (VSIStatL(gdal_path.c_str(), &st) != 0) throw std::runtime_error("Cannot open: " + path);
  const uint64_t object_size = uint64_t(st.st_size);

  const Layout l = layout_of(src);
  const uint64_t sample_bytes = uint64_t(decoded_sample_bytes(src.data_type));
  const uint64_t block_rows = src.tiled ? uint64_t(src.block_y) : uint64_t(src.rows_per_strip);
  const uint64_t block_cols = src.tiled ? uint64_t(src.block_x) : uint64_t(src.width);
  // Bytes of one decoded block: a 256 x 256 single-sample Float32 tile gives 262144, so counts
  // above 525312 are refused as damage.
  const uint64_t raw = block_rows * block_cols * uint64_t(l.samples) * sample_bytes;
  // An interleaved file has one table for all bands, read from band 1.
  const int bands_stored = l.interleaved ? 1 : src.band_count;
  std::vector<uint64_t> offsets, counts;
  offsets.reserve(l.per_band() * bands_stored);
  counts.reserve(l.per_band() * bands_stored);
  char name[96];
  const auto damaged = [&path] {
    throw std::runtime_error("Remote source has a damaged tile table: " + path);
  };
  // The loops push entries band by band, then block row, then block column, so entry b * per_band
  // + y * across + x is the block that read_remote_window requests with that index.
  for (int b = 0; b < bands_stored; ++b) {
    GDALRasterBand* band = ds.GetRasterBand(b + 1);
    if (!band) throw std::runtime_error("Cannot open: " + path);
    for (uint64_t y = 0; y < l.down; ++y) {
      for (uint64_t x = 0; x < l.across; ++x) {
        std::snprintf(name, sizeof name, "BLOCK_OFFSET_%llu_%llu", (unsigned long long)x,
                      (unsigned long long)y);
        const uint64_t offset = metadata_u64(band, name);
        std::snprintf(name, sizeof name, "BLOCK_SIZE_%llu_%llu", (unsigned long long)x,
                      (unsigned long long)y);
        const uint64_t count = metadata_u64(band, name);
        // The tables come from the object itself: bytes at offset 0 (the
        // file's header), a count that reaches past the object, or one far
        // larger than any encoding of the block, are damage. Offset and
        // count 0 together are a sparse block.
        const bool overflow = offset + count < offset;
        if ((offset == 0 && count != 0) || overflow || offset + count > object_size ||
            count > 2 * raw + 1024)
          damaged();
        // An offset with count 0 is stored as offset 0 as well, so every empty entry becomes the
        // pair 0, 0 that read_remote_window fills as sparse.
        offsets.push_back(count ? offset : 0);
        counts.push_back(offset ? count : 0);
      }
    }
  }
  // read_remote_window picks the tile or strip tables by the same src.tiled flag.
  if (src.tiled) {
    src.tile_offsets = std::move(offsets);
    src.tile_byte_counts = std::move(counts);
  } else {
    src.strip_offsets = std::move(offsets);
    src.strip_byte_counts = std::move(counts);
  }
  return remote;
}

// Opens the object through GDAL inside a RemoteStoreScope, whose reason suffix is added to the
// message when the open fails, and prepares the source from that dataset's info.
std::shared_ptr<RemoteSource> prepare_remote_source(const std::string& path) {
  RemoteStoreScope store(path);
  GdalDatasetPtr ds = open_remote_dataset(gdal_source_path(path));
  if (!ds) throw std::runtime_error("Cannot open: " + path + store.reason_suffix());
  return prepare_remote_source(path, *ds, raster_info_of(*ds));
}

// Grows sessions and scratch to at least workers entries and never shrinks them, so calling again
// for a larger team keeps the existing ones.
void prepare_remote_workers(RemoteSource& remote, int32_t workers) {
  if (!remote.share) remote.share = std::make_unique<FetchShare>();
  while (int32_t(remote.sessions.size()) < workers)
    remote.sessions.push_back(std::make_unique<FetchSession>(remote.share.get()));
  if (int32_t(remote.scratch.size()) < workers) remote.scratch.resize(size_t(workers));
}

// Fills w x h floats per slot of planes, row-major from (x0, y0), with band bands[i]. An empty
// window returns at once, and every plane is zeroed first, so pixels that no fetched block covers
// stay 0.
void read_remote_window(RemoteSource& remote, const std::string& path,
                        const std::vector<int32_t>& bands, int x0, int y0, int w, int h,
                        float* const* planes, int32_t worker) {
  const RasterInfo& src = remote.src;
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
  // Example: with 256-pixel tiles (4 across, 16 per band), window rows 300 to 499 and columns 0 to
  // 999 touch tile row 1, columns 0 to 3; a slot reading band 2 requests blocks 36 to 39.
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
    // Strips are requested band by band, strip s of band b at b * down + s.
    const int s0 = y0 / src.rows_per_strip, s1 = (y0 + h - 1) / src.rows_per_strip;
    if (l.interleaved) {
      for (int s = s0; s <= s1; ++s) add(uint64_t(s));
    } else {
      for (size_t i = 0; i < n_slots; ++i)
        for (int s = s0; s <= s1; ++s) add(uint64_t(bands[i]) * l.down + uint64_t(s));
    }
  }

  // A worker index outside the prepared sessions fetches with no session and decodes into a
  // scratch of its own.
  const bool own_worker = worker >= 0 && size_t(worker) < remote.sessions.size();
  FetchSession* session = own_worker ? remote.sessions[size_t(worker)].get() : nullptr;
  DecodeScratch local_scratch;
  DecodeScratch& scratch = own_worker ? remote.scratch[size_t(worker)] : local_scratch;
  // All blocks are fetched together, with check_cancelled passed as a callback, before any is
  // decoded.
  fetch_ranges(remote.location, requests, session, [] { check_cancelled(); });

  for (const TileRequest& r : requests) {
    // The block index is split back into band and position, the inverse of the request numbering.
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
      // The last strip holds only the rows left below it.
      block_h = std::min(src.rows_per_strip, src.height - row0);
    }
    // The block is clipped to the window, and a block that misses it is skipped.
    const int r_begin = std::max(row0, y0), r_end = std::min(row0 + block_h, y0 + h);
    const int c_begin = std::max(col0, x0), c_end = std::min(col0 + block_w, x0 + w);
    if (r_begin >= r_end || c_begin >= c_end) continue;

    const auto scatter = [&](auto&& value_at) {
      for (size_t i = 0; i < n_slots; ++i) {
        if (!l.interleaved && bands[i] != band) continue;
        for (int row = r_begin; row < r_end; ++row) {
          // The pointer is shifted by -x0 so that out[col] takes the absolute column.
          float* out = planes[i] + size_t(row - y0) * size_t(w) - x0;
          for (int col = c_begin; col < c_end; ++col) out[col] = value_at(i, row - row0, col - col0);
        }
      }
    };
    if (r.length == 0) {  // sparse block: read as GDAL reads it
      scatter([&](size_t, int, int) { return remote.sparse_fill; });
      continue;
    }
    // A failed fetch throws only for a block that is not sparse, since sparse blocks were handled
    // above.
    if (r.failed) fail(r.reason);
    const std::vector<float>* decoded_ptr = nullptr;
    try {
      decoded_ptr = &decode_tile(r.data.data(), r.data.size(), block_w, block_h, l.samples,
                                 src.compression, src.predictor, src.data_type,
                                 remote.big_endian, scratch);
    } catch (const std::runtime_error& e) {
      // Decoder errors are rethrown with the block's index.
      fail("block " + std::to_string(r.index) + ": " + e.what());
    }
    const std::vector<float>& decoded = *decoded_ptr;
    const size_t S = size_t(l.samples);
    if (l.interleaved) {
      scatter([&](size_t i, int rr, int cc) {
        // An interleaved pixel holds all its samples together, so slot i takes sample bands[i] of
        // each pixel.
        return decoded[(size_t(rr) * block_w + cc) * S + size_t(bands[i])];
      });
    } else {
      scatter([&](size_t, int rr, int cc) { return decoded[size_t(rr) * block_w + cc]; });
    }
  }
}
