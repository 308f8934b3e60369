#pragma once
// Stored TIFF tile or strip bytes to 32-bit float samples: decompression
// (DEFLATE, LZW, ZSTD, PACKBITS or NONE), the TIFF predictor, conversion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Buffers one thread reuses from tile to tile.
struct DecodeScratch {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> planes;
  std::vector<float> values;
};

// The bytes of one sample of GDAL data type `data_type` for the real types
// the decoder converts (Byte, UInt16, Int16, UInt32, Int32, Float32, Float64,
// UInt64, Int64); 0 for any other.
int decoded_sample_bytes(int data_type);

// Returns rows x width x samples floats, row by row, the samples of a pixel
// adjacent, as GDAL converts them to Float32. `rows` is the block's own row
// count (a last strip's may be smaller); decoded bytes beyond rows x width x
// samples samples are ignored. `data_type` is GDAL's code; `big_endian` the
// file's byte order. Predictor 2 accumulates the stored words of any type,
// predictor 3 undoes the byte planes of Float32 and Float64.
// Thread-safe. Throws std::runtime_error "unsupported compression " + c,
// "unsupported sample type " + code, "unsupported predictor " + p,
// "unsupported predictor 3 with sample type " + code, "damaged " + c + " data"
// or "fewer decoded bytes than the block needs".
std::vector<float> decode_tile(const uint8_t* payload, size_t length, int width, int rows,
                               int samples, const std::string& compression, int predictor,
                               int data_type, bool big_endian = false);

// The same into scratch.values, reusing the scratch's buffers.
const std::vector<float>& decode_tile(const uint8_t* payload, size_t length, int width, int rows,
                                      int samples, const std::string& compression, int predictor,
                                      int data_type, bool big_endian, DecodeScratch& scratch);
