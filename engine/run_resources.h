#pragma once
// Per-run holders that the pixel engine's branches share: one GDAL dataset per
// worker, the device copy of the band-math program, and the worker contexts
// of a run (the cache's, or private ones when the cache is busy). Each
// releases what it holds when the run ends, also on failure.
#include <gdal_priv.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/output_step.h"
#include "engine/run_team.h"
#include "engine/stream_context.h"
#include "pipeline/plan.h"

// Per-run GDAL handles of the workers: dataset t belongs to worker t only.
struct DatasetPool {
  std::vector<GDALDataset*> datasets;
  std::vector<std::vector<GDALRasterBand*>> band_handles;
  DatasetPool() = default;
  DatasetPool(const DatasetPool&) = delete;
  DatasetPool& operator=(const DatasetPool&) = delete;
  ~DatasetPool() {
    for (GDALDataset* ds : datasets)
      if (ds) GDALClose(ds);
  }
};

// Opens `workers` read-only datasets on path, each with the band of every
// slot of `bands` (0-based). Throws "Open failed: " + path, or names a band
// the source lacks.
void open_dataset_pool(DatasetPool& pool, const std::string& path,
                       const std::vector<int32_t>& bands, int32_t source_band_count,
                       int32_t workers);

// Device copy of the band-math program, freed when the run ends.
struct DeviceProgram {
  Instruction* ptr = nullptr;
  DeviceProgram() = default;
  DeviceProgram(const DeviceProgram&) = delete;
  DeviceProgram& operator=(const DeviceProgram&) = delete;
  ~DeviceProgram() {
    if (ptr) cudaFree(ptr);
  }
};

// Copies the program to the device; an empty program stays null.
void upload_program(DeviceProgram& program, const std::vector<Instruction>& instructions);

// Contexts a run works with: the cache's when it is free, else private ones
// that live for this run only.
struct RunContexts {
  std::unique_lock<std::mutex> cache_lock;
  std::vector<StreamContext> private_contexts;
  std::vector<StreamContext>* contexts = nullptr;
  RunContexts() = default;
  RunContexts(const RunContexts&) = delete;
  RunContexts& operator=(const RunContexts&) = delete;
  ~RunContexts() { release_contexts(private_contexts); }
};

// Takes the cache when no other run holds it: its contexts are reused when
// they were built for `key`, else released and rebuilt with build(context)
// for each of `workers` contexts, the key stored only once all are built.
// A busy cache gives the run private contexts built the same way.
template <class Key, class Build>
void acquire_contexts(RunContexts& run, ContextCache<Key>& cache, const Key& key,
                      int32_t workers, Build build) {
  run.cache_lock = std::unique_lock<std::mutex>(cache.busy, std::try_to_lock);
  std::vector<StreamContext>* target = &run.private_contexts;
  if (run.cache_lock.owns_lock()) {
    target = &cache.contexts;
    if (cache.valid && cache.key == key) {
      run.contexts = target;
      return;
    }
    cache.valid = false;
    release_contexts(cache.contexts);
  }
  run.contexts = target;
  target->resize(workers);
  // Building a context mostly touches fresh memory page by page: the
  // contexts are built side by side so that a run does not start serially.
  run_parts(workers, [&](int32_t i) { build((*target)[size_t(i)]); });
  if (target == &cache.contexts) {
    cache.key = key;
    cache.valid = true;
  }
}

// Stages the clip rows y0 .. y0 + rows - 1 of the plan's spans into the
// context's span buffer; rows without spans are left empty (fully masked).
void stage_spans(const ExecutionPlan& plan, StreamContext& ctx, int y0, int rows);

// Runs chunk(k, t, progress) for every chunk k on a team of `workers` threads
// (run_chunks), between the progress bar's 0.0 and 1.0 when verbose. Once the
// team has stopped, also after a failure, it waits for the work left on every
// context's stream, so that no buffer is reused or released under it.
void run_streamed_chunks(std::vector<StreamContext>& contexts, int32_t workers, int32_t n_chunks,
                         bool verbose,
                         const std::function<void(int32_t k, int32_t t, RunProgress& progress)>& chunk);
