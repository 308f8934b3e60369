// The tile decoder against tiles GDAL wrote, and its own edge cases.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/decode_tile.h"

namespace {

// One GeoTIFF layout to write and decode; big_endian defaults to false, so the first loop's brace
// lists omit it.
struct LayoutCase {
  const char* compression;
  GDALDataType type;
  int predictor;
  bool tiled;
  const char* interleave;
  bool big_endian = false;
};

// Encodes every field, such as "DEFLATE_UInt16_p2_tiled_BAND", so it serves as file name, test
// name and the key layout_cases uses to find duplicates.
std::string case_name(const LayoutCase& c) {
  return std::string(c.compression) + "_" + GDALGetDataTypeName(c.type) + "_p" +
         std::to_string(c.predictor) + (c.tiled ? "_tiled_" : "_striped_") + c.interleave +
         (c.big_endian ? "_big_endian" : "");
}

// The first loop gives 8 cases for each of NONE and PACKBITS (predictor 1 only) and 16 for each
// predicting codec, 64 in all, covering every tiling and interleave for UInt16 and Float32.
std::vector<LayoutCase> layout_cases() {
  std::vector<LayoutCase> cases;
  for (const char* c : {"NONE", "PACKBITS", "DEFLATE", "LZW", "ZSTD"}) {
    const bool predicts = std::strcmp(c, "NONE") != 0 && std::strcmp(c, "PACKBITS") != 0;
    for (bool tiled : {true, false})
      for (const char* il : {"BAND", "PIXEL"}) {
        cases.push_back({c, GDT_UInt16, 1, tiled, il});
        cases.push_back({c, GDT_Float32, 1, tiled, il});
        if (predicts) {
          cases.push_back({c, GDT_UInt16, 2, tiled, il});
          cases.push_back({c, GDT_Float32, 3, tiled, il});
        }
      }
  }
  // Every real sample type in both byte orders with every predictor it takes;
  // the layout alternates from case to case.
  int k = 0;
  for (const char* c : {"NONE", "PACKBITS", "DEFLATE", "LZW", "ZSTD"}) {
    const bool predicts = std::strcmp(c, "NONE") != 0 && std::strcmp(c, "PACKBITS") != 0;
    for (GDALDataType type : {GDT_Byte, GDT_UInt16, GDT_Int16, GDT_UInt32, GDT_Int32, GDT_UInt64,
                              GDT_Int64, GDT_Float32, GDT_Float64})
      for (bool big : {false, true})
        for (int predictor : {1, 2, 3}) {
          const bool is_float = type == GDT_Float32 || type == GDT_Float64;
          // Predictors 2 and 3 need a predicting codec, and predictor 3 also needs a floating
          // type.
          if (predictor > 1 && !predicts) continue;
          if (predictor == 3 && !is_float) continue;
          ++k;
          // k still counts candidates that are later dropped; k = 2 gives tiled BAND, k = 3
          // striped PIXEL, k = 6 tiled PIXEL.
          const LayoutCase add{c, type, predictor, k % 2 == 0, k % 3 == 0 ? "PIXEL" : "BAND", big};
          bool known = false;
          // Every little-endian UInt16 candidate, and each little-endian Float32 one with
          // predictor 1 or 3, repeats a first-loop case whatever layout k picks, so it is dropped.
          for (const LayoutCase& had : cases) known = known || case_name(had) == case_name(add);
          if (!known) cases.push_back(add);
        }
  }
  return cases;
}

// 37 x 23 pixels with 16-pixel blocks: edge blocks are cut on both axes.
constexpr int kWidth = 37, kHeight = 23, kBands = 3, kBlock = 16;

// Values spread over each type's range: negative ones for signed types,
// and beyond float32's exact integers or precision for the wide types.
double pixel_value(GDALDataType type, int b, int x, int y) {
  // Unsigned multiplication wraps modulo 2^32, so h is a well-defined 32-bit mix of band, column
  // and row.
  const unsigned h = (unsigned(x) * 2654435761u) ^ (unsigned(y) * 40503u) ^ (unsigned(b) * 977u);
  switch (type) {
    case GDT_Byte: return double(h % 256);
    case GDT_UInt16: return double(h % 65536);
    case GDT_Int16: return double(h % 65536) - 32768.0;
    case GDT_UInt32: return double(h);
    case GDT_Int32: return double(h) - 2147483648.0;
    case GDT_UInt64: return double(h) * 4096.0 + double(h % 4096);
    case GDT_Int64: return -(double(h) * 4096.0 + double(h % 4096));
    case GDT_Float64: return (double(h) - 2147483648.0) / 3.0;
    // Float32 values are multiples of 1/64 between -1562.5 and 1562.5, all exact in Float32.
    default: return (double(h % 200001) - 100000.0) / 64.0;
  }
}

// Writes the case as a 37 × 23, 3-band GeoTIFF in dir and returns the path, or an empty string
// when GDAL cannot create or fill it.
std::string write_case(const std::string& dir, const LayoutCase& c) {
  const std::string path = dir + "/" + case_name(c) + ".tif";
  char** options = nullptr;
  options = CSLSetNameValue(options, "COMPRESS", c.compression);
  options = CSLSetNameValue(options, "INTERLEAVE", c.interleave);
  options = CSLSetNameValue(options, "PREDICTOR", std::to_string(c.predictor).c_str());
  if (c.tiled) {
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "BLOCKXSIZE", "16");
  }
  // BLOCKYSIZE is tile height when tiled and rows per strip otherwise; BLOCKXSIZE applies only to
  // tiles, since a strip spans the full width.
  options = CSLSetNameValue(options, "BLOCKYSIZE", "16");
  if (c.big_endian) options = CSLSetNameValue(options, "ENDIANNESS", "BIG");
  GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
      path.c_str(), kWidth, kHeight, kBands, c.type, options);
  CSLDestroy(options);
  if (!ds) return "";
  std::vector<double> values(size_t(kWidth) * kHeight);
  for (int b = 1; b <= kBands; ++b) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) values[size_t(y) * kWidth + x] = pixel_value(c.type, b, x, y);
    // Values are handed over as Float64 and GDAL converts them to the band's type on write.
    if (ds->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, kWidth, kHeight, values.data(), kWidth,
                                       kHeight, GDT_Float64, 0, 0) != CE_None)
      return "";
  }
  // Closing the dataset writes it out, so file_bytes reads the finished file.
  GDALClose(ds);
  return path;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class DecodeGdalTiles : public ::testing::TestWithParam<LayoutCase> {};

// Reads the raw file bytes, finds each block through GDAL's TIFF metadata, decodes it with
// decode_tile, and compares every visible sample with what GDAL reads for the same window as
// Float32.
TEST_P(DecodeGdalTiles, EveryBlockDecodesToWhatGdalReads) {
  GDALAllRegister();
  const LayoutCase c = GetParam();
  std::string dir = (std::filesystem::temp_directory_path() / "gv_decode_XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = write_case(dir, c);
  ASSERT_FALSE(path.empty());
  const std::vector<uint8_t> bytes = file_bytes(path);
  GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly));
  ASSERT_NE(ds, nullptr);
  const bool pixel = std::strcmp(c.interleave, "PIXEL") == 0;
  const int samples = pixel ? kBands : 1;
  // Tiles give ceil(37 / 16) = 3 blocks across and ceil(23 / 16) = 2 down; a striped file has one
  // strip across.
  const int across = c.tiled ? (kWidth + kBlock - 1) / kBlock : 1;
  const int down = (kHeight + kBlock - 1) / kBlock;
  int checked = 0;
  // With PIXEL interleave one stored band holds all 3 samples per pixel; with BAND each band has
  // its own blocks.
  for (int stored = 1; stored <= (pixel ? 1 : kBands); ++stored) {
    GDALRasterBand* meta = ds->GetRasterBand(stored);
    for (int by = 0; by < down; ++by)
      for (int bx = 0; bx < across; ++bx) {
        const std::string id = std::to_string(bx) + "_" + std::to_string(by);
        // BLOCK_OFFSET_x_y and BLOCK_SIZE_x_y in the "TIFF" domain give each block's byte position
        // and compressed length in the file.
        const char* off = meta->GetMetadataItem(("BLOCK_OFFSET_" + id).c_str(), "TIFF");
        const char* size = meta->GetMetadataItem(("BLOCK_SIZE_" + id).c_str(), "TIFF");
        ASSERT_TRUE(off && size) << id;
        const size_t offset = std::stoull(off), count = std::stoull(size);
        // Keeps the slice passed to decode_tile inside the file's bytes.
        ASSERT_LE(offset + count, bytes.size());
        const int block_w = c.tiled ? kBlock : kWidth;
        // Tiles always hold 16 full rows, padded past row 23, while the last strip is cut to 23 −
        // 16 = 7 rows.
        const int rows = c.tiled ? kBlock : std::min(kBlock, kHeight - by * kBlock);
        const std::vector<float> got =
            decode_tile(bytes.data() + offset, count, block_w, rows, samples, c.compression,
                        c.predictor, int(c.type), c.big_endian);
        ASSERT_EQ(got.size(), size_t(block_w) * rows * samples);
        const int x0 = bx * kBlock, y0 = by * kBlock;
        // Only the part inside the raster is compared: tile bx = 2 starts at x0 = 32 and shows 5
        // columns.
        const int w = std::min(block_w, kWidth - x0), h = std::min(rows, kHeight - y0);
        for (int s = 0; s < samples; ++s) {
          const int band = pixel ? s + 1 : stored;
          std::vector<float> want(size_t(w) * h);
          ASSERT_EQ(ds->GetRasterBand(band)->RasterIO(GF_Read, x0, y0, w, h, want.data(), w, h,
                                                      GDT_Float32, 0, 0),
                    CE_None);
          // Decoded samples run row by row at the full block width, with the samples of a pixel
          // adjacent.
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              ASSERT_EQ(got[(size_t(y) * block_w + x) * samples + s], want[size_t(y) * w + x])
                  << "block " << id << " band " << band << " pixel " << x << "," << y;
        }
        ++checked;
      }
  }
  // A tiled BAND file has 3 × 2 × 3 = 18 blocks and a striped PIXEL file 1 × 2 × 1 = 2.
  EXPECT_EQ(checked, across * down * (pixel ? 1 : kBands));
  GDALClose(ds);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(AllCodecs, DecodeGdalTiles, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return case_name(info.param); });

// A zlib stream of raw: compressBound sizes the buffer and compress shrinks n to the bytes
// written.
std::vector<uint8_t> deflate(const std::vector<uint8_t>& raw) {
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, raw.data(), raw.size()), Z_OK);
  out.resize(n);
  return out;
}

// Copies the samples in host byte order.
std::vector<uint8_t> u16_bytes(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> out(v.size() * 2);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Shorthand for decode_tile that leaves out the byte-order argument the block test passes.
std::vector<float> decode(const std::vector<uint8_t>& payload, int width, int rows, int samples,
                          const char* compression, int predictor, int type) {
  return decode_tile(payload.data(), payload.size(), width, rows, samples, compression, predictor,
                     type);
}

TEST(DecodeTile, PackBitsLiteralRepeatAndNoOp) {
  const std::vector<uint8_t> packed = {0x02, 0x41, 0x42, 0x43, 0xFE, 0x44, 0x80};
  // Six bytes are three UInt16 samples 0x4241, 0x4443, 0x4444.
  EXPECT_EQ(decode(packed, 3, 1, 1, "PACKBITS", 1, 2), (std::vector<float>{16961, 17475, 17476}));
}

// Each of the 3 components sums its own differences: 10, 20, 30, then 11, 22, 33, then 12, 24, 36;
// in 16 bits 65535 + 2 wraps to 1.
TEST(DecodeTile, HorizontalPredictorAccumulatesEachComponentAndWraps) {
  const std::vector<uint8_t> row = u16_bytes({10, 20, 30, 1, 2, 3, 1, 2, 3});
  EXPECT_EQ(decode(row, 3, 1, 3, "NONE", 2, 2),
            (std::vector<float>{10, 20, 30, 11, 22, 33, 12, 24, 36}));
  EXPECT_EQ(decode(u16_bytes({65535, 2}), 2, 1, 1, "NONE", 2, 2), (std::vector<float>{65535, 1}));
}

TEST(DecodeTile, FloatingPointPredictorUndoesBytePlanes) {
  const std::vector<uint8_t> row = {0x3F, 0x01, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00};
  // Predictor 3 sums the differences across all the row's bytes first, then regathers each sample
  // from byte planes that start with the most significant byte.
  EXPECT_EQ(decode(row, 2, 1, 1, "NONE", 3, 6), (std::vector<float>{1.0f, 2.0f}));
}

TEST(DecodeTile, DeflateOfAConstantTileGrowsItsBufferAndContinues) {
  const std::vector<uint16_t> constant(64 * 64, 777);
  const std::vector<uint8_t> payload = deflate(u16_bytes(constant));
  // The 8192 decoded bytes exceed four times the compressed size, so decoding must produce more
  // than four times its input.
  ASSERT_LT(payload.size() * 4, constant.size() * 2);
  EXPECT_EQ(decode(payload, 64, 64, 1, "DEFLATE", 1, 2), std::vector<float>(64 * 64, 777.0f));
}

TEST(DecodeTile, DecodesNoMoreThanTheBlockNeeds) {
  std::vector<uint16_t> longer(100);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = uint16_t(i);
  // 100 samples are 200 bytes, while a 10 × 4 block needs 40 samples, 80 bytes.
  const std::vector<uint8_t> raw = u16_bytes(longer);
  std::vector<float> first_40(40);
  for (int i = 0; i < 40; ++i) first_40[i] = float(i);
  // A padded last strip: 4 rows of 10 asked of a stream that holds 10 rows.
  EXPECT_EQ(decode(deflate(raw), 10, 4, 1, "DEFLATE", 1, 2), first_40);
  EXPECT_EQ(decode(raw, 10, 4, 1, "NONE", 1, 2), first_40);
  std::vector<uint8_t> framed(ZSTD_compressBound(raw.size()));
  framed.resize(ZSTD_compress(framed.data(), framed.size(), raw.data(), raw.size(), 3));
  EXPECT_EQ(decode(framed, 10, 4, 1, "ZSTD", 1, 2), first_40);  // declared size above the need
}

// With the content-size flag off the frame does not declare how much it decodes to, and its 8192
// decoded bytes exceed four times its size.
TEST(DecodeTile, ZstdFrameWithoutDeclaredSizeDecodesPastFourTimesThePayload) {
  const std::vector<uint8_t> raw = u16_bytes(std::vector<uint16_t>(4096, 9));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> frame(ZSTD_compressBound(raw.size()));
  frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), raw.data(), raw.size()));
  ZSTD_freeCCtx(cctx);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  ASSERT_LT(frame.size() * 4, raw.size());
  EXPECT_EQ(decode(frame, 64, 64, 1, "ZSTD", 1, 2), std::vector<float>(4096, 9.0f));
}

struct BadPayload {
  const char* name;
  std::vector<uint8_t> payload;
  const char* compression;
  int predictor;
  int type;
  const char* message;
};

class DecodeRefusal : public ::testing::TestWithParam<BadPayload> {};

// Only std::runtime_error is caught, and its text must equal the expected reason; a decode that
// returns fails the test.
TEST_P(DecodeRefusal, ThrowsItsReason) {
  const BadPayload& c = GetParam();
  try {
    // The block is 4 × 2 × 1 = 8 samples, 16 bytes at type 2, so sixteen_bytes supplies exactly
    // the block and only the named fault can fire.
    decode(c.payload, 4, 2, 1, c.compression, c.predictor, c.type);
    FAIL() << "decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

std::vector<uint8_t> sixteen_bytes() { return std::vector<uint8_t>(16, 1); }

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  // Bytes vary from one to the next, unlike the repeated ones of sixteen_bytes.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 37);
  return v;
}

// Keeps the first n bytes, used to cut a stream or payload short.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

// Compression names match only in upper case; predictor 3 is refused for an integer type and 4 for
// any; a 10-byte zlib stream decodes cleanly yet falls 6 bytes short of the block.
INSTANTIATE_TEST_SUITE_P(
    Reasons, DecodeRefusal,
    ::testing::Values(
        BadPayload{"unknown_compression", sixteen_bytes(), "JPEG", 1, 2,
                   "unsupported compression JPEG"},
        BadPayload{"lower_case_compression", sixteen_bytes(), "deflate", 1, 2,
                   "unsupported compression deflate"},
        BadPayload{"complex_samples", sixteen_bytes(), "NONE", 1, 10, "unsupported sample type 10"},
        BadPayload{"floating_point_predictor_on_integers", sixteen_bytes(), "NONE", 3, 2,
                   "unsupported predictor 3 with sample type 2"},
        BadPayload{"predictor_4", sixteen_bytes(), "NONE", 4, 2, "unsupported predictor 4"},
        BadPayload{"not_a_zlib_stream", sixteen_bytes(), "DEFLATE", 1, 2, "damaged DEFLATE data"},
        BadPayload{"zlib_stream_cut_short", cut(deflate(counting_bytes(16)), 8), "DEFLATE",
                   1, 2, "damaged DEFLATE data"},
        BadPayload{"zlib_stream_too_short_for_the_block", deflate(std::vector<uint8_t>(10, 5)),
                   "DEFLATE", 1, 2, "fewer decoded bytes than the block needs"},
        BadPayload{"not_a_zstd_frame", sixteen_bytes(), "ZSTD", 1, 2, "damaged ZSTD data"},
        // 9-bit codes 256 (clear), 65, then 300: a code not yet defined.
        BadPayload{"lzw_code_not_yet_defined", {0x80, 0x10, 0x65, 0x80, 0x00}, "LZW", 1, 2,
                   "damaged LZW data"},
        BadPayload{"packbits_literal_past_the_end", {0x05, 0x41, 0x42}, "PACKBITS", 1, 2,
                   "damaged PACKBITS data"},
        BadPayload{"packbits_repeat_header_last", {0x01, 0x41, 0x42, 0xFE}, "PACKBITS", 1, 2,
                   "damaged PACKBITS data"},
        BadPayload{"raw_bytes_too_few", cut(sixteen_bytes(), 15), "NONE", 1, 2,
                   "fewer decoded bytes than the block needs"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
