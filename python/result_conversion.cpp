/*
 * Turns native results into Python objects. The get_info and zone dicts are built field by field.
 * A streamed chunk hands its pixel vector to NumPy without a copy, while RasterResult pixels are
 * copied into a fresh array. Before any array is made, both pixel conversions check the stored
 * value count against width times height and raise RuntimeError on a mismatch, so no array ever
 * views memory its record does not hold.
 */
#include "python/result_conversion.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/host_fill.h"

namespace py = pybind11;

py::dict chain_get_info(const Chain& chain) {
  const RasterInfo info = chain.output_info();
  py::list geotransform;
  for (double coefficient : info.geotransform) geotransform.append(py::float_(coefficient));
  py::dict out;
  out["width"] = py::int_(info.width);
  out["height"] = py::int_(info.height);
  out["geotransform"] = std::move(geotransform);
  out["crs"] = py::str(info.wkt);  // strict UTF-8: a broken WKT raises UnicodeDecodeError
  return out;
}

py::dict zone_result_to_dict(const ZoneResult& zone) {
  py::dict out;
  out["zone_id"] = py::int_(zone.zone_id);
  out["mean"] = py::float_(zone.mean);
  out["min"] = py::float_(zone.min);
  out["max"] = py::float_(zone.max);
  out["std_dev"] = py::float_(zone.std_dev);
  out["count"] = py::int_(zone.count);
  out["sum"] = py::float_(zone.sum);
  return out;
}

void free_float_vector(void* pointer) { delete static_cast<std::vector<float>*>(pointer); }

py::object chunk_queue_next(ChunkQueue& queue) {
  // pop() takes the queue's mutex and has released it again on return, so no
  // Python object is made while the producer could be locked out.
  Chunk chunk;
  if (!queue.pop(chunk)) return py::none();

  // The pixels change hands without a copy: the array points into the vector,
  // and the capsule that owns the vector is the array's base object.
  auto pixels = std::make_unique<std::vector<float>>(std::move(chunk.data));
  // Computed in size_t so a large width times height does not overflow int. For example, 512 x 300
  // expects exactly 153600 floats, and any other vector size raises before an array is made.
  const size_t expected = static_cast<size_t>(chunk.width) * static_cast<size_t>(chunk.height);
  if (chunk.width < 0 || chunk.height < 0 || pixels->size() != expected)
    throw std::runtime_error("ChunkQueue.next: chunk holds " + std::to_string(pixels->size()) +
                             " values for " + std::to_string(chunk.width) + "x" +
                             std::to_string(chunk.height) + " pixels");
  float* buffer = pixels->data();
  // The capsule is made before release(): if making it throws, the unique_ptr still frees the
  // vector. After release(), the capsule's destructor free_float_vector is the vector's only
  // owner.
  py::capsule owner(pixels.get(), &free_float_vector);
  pixels.release();
  const py::ssize_t height = chunk.height;
  const py::ssize_t width = chunk.width;
  // Strides are in bytes: one row spans width * 4 and one value spans 4, which gives a
  // C-contiguous (height, width) view of buffer.
  py::array_t<float> data({height, width},
                          {width * static_cast<py::ssize_t>(sizeof(float)),
                           static_cast<py::ssize_t>(sizeof(float))},
                          buffer, owner);

  py::dict out;
  out["y_offset"] = py::int_(chunk.y_offset);
  out["width"] = py::int_(chunk.width);
  out["height"] = py::int_(chunk.height);
  out["data"] = std::move(data);
  return out;
}

py::array_t<float> raster_result_data(const RasterResult& result) {
  const size_t count = static_cast<size_t>(result.width) * static_cast<size_t>(result.height);
  // Unlike a chunk, a result may hold more values than width times height; only the first count
  // values are copied.
  if (result.width < 0 || result.height < 0 || result.data.size() < count)
    throw std::runtime_error("RasterResult.data: result holds " +
                             std::to_string(result.data.size()) + " values for " +
                             std::to_string(result.width) + "x" +
                             std::to_string(result.height) + " pixels");
  py::array_t<float> out({static_cast<py::ssize_t>(result.height),
                          static_cast<py::ssize_t>(result.width)});
  copy_host_memory(out.mutable_data(), result.data.data(), count * sizeof(float));
  return out;
}
