#pragma once
// Stored TIFF tile or strip bytes to 32-bit float samples: decompression
// (DEFLATE, LZW, ZSTD, PACKBITS or NONE), the TIFF predictor, conversion.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Returns rows x width x samples floats, row by row, the samples of a pixel
// adjacent. `rows` is the block's own row count (a last strip's may be
// smaller); decoded bytes beyond rows x width x samples samples are ignored.
// `data_type` is GDAL's code: 2 (UInt16) or 6 (Float32). Predictor 2 applies
// to UInt16 and 3 to Float32 only; other pairs leave the samples as decoded.
// Thread-safe. Throws std::runtime_error "unsupported compression " + c,
// "unsupported sample type " + code, "unsupported predictor " + p,
// "damaged " + c + " data" or "fewer decoded bytes than the block needs".
std::vector<float> decode_tile(const uint8_t* payload, size_t length, int width, int rows,
                               int samples, const std::string& compression, int predictor,
                               int data_type);
