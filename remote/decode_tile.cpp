/*
 * Decodes one compressed TIFF tile or strip into float samples. The payload is decompressed into
 * exactly the bytes the block needs, then the horizontal or floating-point predictor is undone and
 * samples are brought to native byte order. Finally each sample is converted from its GDAL data
 * type to float. Each decompressor stops at the needed length and drops any excess; too few bytes
 * or a broken format raises runtime_error. The scratch overload reuses its buffers across calls.
 */
#include "remote/decode_tile.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// GDAL's data type codes.
enum : int {
  kByte = 1,
  kUInt16 = 2,
  kInt16 = 3,
  kUInt32 = 4,
  kInt32 = 5,
  kFloat32 = 6,
  kFloat64 = 7,
  kUInt64 = 12,
  kInt64 = 13,
};

bool is_float(int data_type) { return data_type == kFloat32 || data_type == kFloat64; }

// Undoes TIFF predictor 2. Each value in a row has the value samples positions before it added,
// using the word's own wrapping arithmetic. With samples 3 (RGB), value 5 adds value 2 of the same
// band. The first samples values of each row stay as stored.
template <typename Word>
void accumulate_rows(uint8_t* bytes, int rows, size_t row_values, int samples) {
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = bytes + size_t(r) * row_values * sizeof(Word);
    for (size_t k = size_t(samples); k < row_values; ++k) {
      Word v, d;
      std::memcpy(&v, row + (k - samples) * sizeof(Word), sizeof(Word));
      std::memcpy(&d, row + k * sizeof(Word), sizeof(Word));
      d = static_cast<Word>(d + v);
      std::memcpy(row + k * sizeof(Word), &d, sizeof(Word));
    }
  }
}

// Reverses the width bytes of each of the n samples in place, which turns big-endian samples into
// native order.
void swap_samples(uint8_t* bytes, size_t n, size_t width) {
  for (size_t i = 0; i < n; ++i) std::reverse(bytes + i * width, bytes + (i + 1) * width);
}

// Floating-point predictor: per row, byte planes, most significant first,
// each byte accumulated along the row; the result is in native order
// whatever the file's byte order.
void undo_float_planes(uint8_t* bytes, int rows, size_t row_values, int samples, size_t width,
                       std::vector<uint8_t>& planes) {
  planes.resize(row_values * width);
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = bytes + size_t(r) * row_values * width;
    // This first pass treats the whole row as one byte stream with stride samples, undoing the
    // differencing across every plane before the planes are regrouped.
    for (size_t i = size_t(samples); i < row_values * width; ++i)
      row[i] = static_cast<uint8_t>(row[i] + row[i - samples]);
    std::memcpy(planes.data(), row, planes.size());
    // Byte b of value k (least significant first) comes from plane width-1-b. For float32, plane
    // 0, the most significant, lands at byte 3.
    for (size_t k = 0; k < row_values; ++k)
      for (size_t b = 0; b < width; ++b)  // little-endian host: least significant first
        row[k * width + b] = planes[(width - 1 - b) * row_values + k];
  }
}

template <typename T>
void convert(const uint8_t* bytes, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) {
    T v;
    std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
    out[i] = static_cast<float>(v);
  }
}

[[noreturn]] void damaged(const std::string& compression) {
  throw std::runtime_error("damaged " + compression + " data");
}

// Inflates at most `need` bytes: a stream that goes on is cut there.
size_t inflate_into(const uint8_t* in, size_t length, std::vector<uint8_t>& out, size_t need) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  // The first guess is four times the payload, at least 1 byte and never above need. A 100-byte
  // payload with need 1000 starts at 400, then doubles to 800 and finally 1000.
  out.resize(std::min(need, std::max<size_t>(1, length * 4)));
  zs.next_in = const_cast<Bytef*>(in);
  zs.avail_in = static_cast<uInt>(length);
  for (;;) {
    // next_out is rebuilt from total_out on each pass because resize may have moved the buffer.
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    const int rc = inflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) return zs.total_out;
    if (rc != Z_OK && rc != Z_BUF_ERROR) damaged("DEFLATE");
    if (zs.avail_out != 0) damaged("DEFLATE");  // the payload ended before the stream
    // The buffer is full at need while the stream is still going: the rest is dropped and need is
    // reported.
    if (out.size() >= need) return need;
    out.resize(std::min(need, out.size() * 2));
  }
}

size_t unzstd_into(const uint8_t* in, size_t length, std::vector<uint8_t>& out, size_t need) {
  out.resize(need);
  const unsigned long long declared = ZSTD_getFrameContentSize(in, length);
  // When the frame declares a size that fits, one call decodes it. A declared size below need
  // returns fewer bytes, and decode_tile then raises.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared <= need) {
    const size_t n = ZSTD_decompress(out.data(), need, in, length);
    if (ZSTD_isError(n)) damaged("ZSTD");
    return n;
  }
  if (declared == ZSTD_CONTENTSIZE_ERROR) damaged("ZSTD");
  // Larger or unknown declared size: stream into the need and stop there.
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw std::bad_alloc();
  ZSTD_inBuffer src{in, length, 0};
  ZSTD_outBuffer dst{out.data(), need, 0};
  for (;;) {
    const size_t rc = ZSTD_decompressStream(ctx.get(), &dst, &src);
    if (ZSTD_isError(rc)) damaged("ZSTD");
    // rc 0 means the frame ended. A full destination means need has been reached, and the rest of
    // the frame is left unread.
    if (rc == 0 || dst.pos == dst.size) return dst.pos;
    if (src.pos == src.size) damaged("ZSTD");  // the frame is cut short
  }
}

size_t unpackbits_into(const uint8_t* in, size_t length, std::vector<uint8_t>& out,
                       size_t need) {
  out.resize(need);
  size_t i = 0, o = 0;
  while (i < length && o < need) {
    // The header byte is read as signed. 0 to 127 copies the next h+1 bytes, -1 to -127 repeats
    // the next byte 1-h times (h = -3 gives 4 copies), and -128 is skipped.
    const int h = static_cast<int8_t>(in[i++]);
    if (h >= 0) {
      const size_t n = size_t(h) + 1;
      if (i + n > length) damaged("PACKBITS");
      const size_t take = std::min(n, need - o);
      std::memcpy(out.data() + o, in + i, take);
      i += n;
      o += take;
    } else if (h != -128) {
      if (i >= length) damaged("PACKBITS");
      const size_t n = std::min(size_t(1 - h), need - o);
      std::memset(out.data() + o, in[i++], n);
      o += n;
    }
  }
  return o;
}

// TIFF LZW: codes of 9 to 12 bits, most significant bit first, Clear 256,
// end of information 257, the code width growing one code early.
size_t unlzw_into(const uint8_t* in, size_t length, std::vector<uint8_t>& out, size_t need) {
  constexpr int kClear = 256, kEnd = 257, kFirst = 258, kMaxCodes = 4096;
  std::vector<uint16_t> prefix(kMaxCodes);
  std::vector<uint8_t> suffix(kMaxCodes), first(kMaxCodes);
  std::vector<uint16_t> lengths(kMaxCodes);
  for (int c = 0; c < 256; ++c) {
    suffix[c] = first[c] = static_cast<uint8_t>(c);
    lengths[c] = 1;
  }
  out.resize(need);
  size_t o = 0;
  uint64_t bitpos = 0;
  const uint64_t total_bits = uint64_t(length) * 8;
  int width = 9, next = kFirst, prev = -1;
  uint8_t scratch[kMaxCodes];
  auto emit = [&](int code) {
    const int n = lengths[code];
    // Walks the prefix chain backwards from the code, writing its bytes into scratch from last to
    // first, then copies at most what is left of need.
    for (int k = n - 1, c = code; k >= 0; --k, c = prefix[c]) scratch[k] = suffix[c];
    const size_t take = std::min(size_t(n), need - o);
    std::memcpy(out.data() + o, scratch, take);
    o += take;
  };
  while (o < need && bitpos + width <= total_bits) {
    int code = 0;
    for (int b = 0; b < width; ++b, ++bitpos)
      code = (code << 1) | ((in[bitpos >> 3] >> (7 - (bitpos & 7))) & 1);
    if (code == kEnd) break;
    if (code == kClear) {
      width = 9;
      next = kFirst;
      prev = -1;
      continue;
    }
    if (prev < 0) {
      if (code > 255) damaged("LZW");
      emit(code);
      prev = code;
      continue;
    }
    // A code may name at most the entry about to be defined (code == next), the case where the
    // string repeats its own first byte.
    if (code > next || code == kClear || code == kEnd) damaged("LZW");
    if (next < kMaxCodes) {
      // The new entry is prev + the first byte of code (of prev itself when
      // code is the entry being defined).
      prefix[next] = static_cast<uint16_t>(prev);
      suffix[next] = code < next ? first[code] : first[prev];
      first[next] = first[prev];
      lengths[next] = static_cast<uint16_t>(lengths[prev] + 1);
      ++next;
    } else if (code == next) {
      damaged("LZW");
    }
    emit(code);
    // The width grows one code early: when next reaches 511 the following code is read with 10
    // bits, at 1023 with 11, and at 2047 with 12.
    if (next >= (1 << width) - 1 && width < 12) ++width;
    prev = code;
  }
  return o;
}

}  // namespace

// Returns 0 for any data type without a case, which decode_tile reports as an unsupported sample
// type.
int decoded_sample_bytes(int data_type) {
  switch (data_type) {
    case kByte: return 1;
    case kUInt16: case kInt16: return 2;
    case kUInt32: case kInt32: case kFloat32: return 4;
    case kFloat64: case kUInt64: case kInt64: return 8;
    default: return 0;
  }
}

const std::vector<float>& decode_tile(const uint8_t* payload, size_t length, int width, int rows,
                                      int samples, const std::string& compression, int predictor,
                                      int data_type, bool big_endian, DecodeScratch& scratch) {
  const bool known = compression == "DEFLATE" || compression == "LZW" || compression == "ZSTD" ||
                     compression == "PACKBITS" || compression == "NONE";
  if (!known) throw std::runtime_error("unsupported compression " + compression);
  const size_t sample_bytes = size_t(decoded_sample_bytes(data_type));
  if (sample_bytes == 0)
    throw std::runtime_error("unsupported sample type " + std::to_string(data_type));
  if (predictor < 1 || predictor > 3)
    throw std::runtime_error("unsupported predictor " + std::to_string(predictor));
  if (predictor == 3 && !is_float(data_type))
    throw std::runtime_error("unsupported predictor 3 with sample type " +
                             std::to_string(data_type));

  // Negative width, samples or rows count as 0. For example, a 256 x 256 tile with 1 Int16 sample
  // needs 65536 values and 131072 bytes.
  const size_t row_values = size_t(std::max(0, width)) * size_t(std::max(0, samples));
  const size_t n = row_values * size_t(std::max(0, rows));
  const size_t need = n * sample_bytes;
  std::vector<float>& values = scratch.values;
  values.assign(n, 0.0f);
  if (need == 0) return values;

  std::vector<uint8_t>& decoded = scratch.bytes;
  size_t got = 0;
  if (compression == "DEFLATE") {
    got = inflate_into(payload, length, decoded, need);
  } else if (compression == "LZW") {
    got = unlzw_into(payload, length, decoded, need);
  } else if (compression == "ZSTD") {
    got = unzstd_into(payload, length, decoded, need);
  } else if (compression == "PACKBITS") {
    got = unpackbits_into(payload, length, decoded, need);
  } else {
    // Uncompressed data is copied up to need; a short payload leaves got below need, and the next
    // check raises.
    got = std::min(length, need);
    decoded.assign(payload, payload + got);
  }
  if (got < need) throw std::runtime_error("fewer decoded bytes than the block needs");

  uint8_t* bytes = decoded.data();
  // Predictor 3 skips swap_samples because undo_float_planes already writes each value in native
  // order from its byte planes.
  if (predictor == 3) {
    undo_float_planes(bytes, rows, row_values, samples, sample_bytes, scratch.planes);
  } else {
    // Big-endian samples are swapped before predictor 2 is undone, because the accumulation adds
    // whole words and needs them in native order.
    if (big_endian && sample_bytes > 1) swap_samples(bytes, n, sample_bytes);
    if (predictor == 2) {
      switch (sample_bytes) {
        case 1: accumulate_rows<uint8_t>(bytes, rows, row_values, samples); break;
        case 2: accumulate_rows<uint16_t>(bytes, rows, row_values, samples); break;
        case 4: accumulate_rows<uint32_t>(bytes, rows, row_values, samples); break;
        default: accumulate_rows<uint64_t>(bytes, rows, row_values, samples); break;
      }
    }
  }

  float* out = values.data();
  switch (data_type) {
    case kByte: convert<uint8_t>(bytes, n, out); break;
    case kUInt16: convert<uint16_t>(bytes, n, out); break;
    case kInt16: convert<int16_t>(bytes, n, out); break;
    case kUInt32: convert<uint32_t>(bytes, n, out); break;
    case kInt32: convert<int32_t>(bytes, n, out); break;
    case kFloat32: std::memcpy(out, bytes, n * 4); break;
    case kFloat64: convert<double>(bytes, n, out); break;
    case kUInt64: convert<uint64_t>(bytes, n, out); break;
    case kInt64: convert<int64_t>(bytes, n, out); break;
  }
  return values;
}

std::vector<float> decode_tile(const uint8_t* payload, size_t length, int width, int rows,
                               int samples, const std::string& compression, int predictor,
                               int data_type, bool big_endian) {
  DecodeScratch scratch;
  decode_tile(payload, length, width, rows, samples, compression, predictor, data_type, big_endian,
              scratch);
  return std::move(scratch.values);
}
