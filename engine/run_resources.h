#pragma once
// The steps every engine's run goes through, after it has sized itself
// (engine/run_plan.h): its worker contexts (the cache's, or private ones when
// the cache is busy), its GDAL datasets, the device copy of the band-math
// program, and its chunks run on the team with the waits for their streams.
// Each holder releases what it holds when the run ends, also on failure.
#include <gdal_priv.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/output_step.h"
#include "engine/run_team.h"
#include "engine/stream_context.h"
#include "engine/stream_wait.h"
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

// Opens `count` read-only datasets on path, each with the band of every slot
// of `bands` (0-based). Throws open_failure + path when one does not open
// (each engine keeps its own texts), and for a band the source lacks
// missing_band + path, or a text naming the band when missing_band is empty;
// the first two end with GDAL's reason.
void open_dataset_pool(DatasetPool& pool, const std::string& path,
                       const std::vector<int32_t>& bands, int32_t count,
                       const std::string& open_failure, const std::string& missing_band = "");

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

// Takes the cache for the run when no other run holds it, before the run
// sizes itself: what a claimed cache holds is the run's to reuse or release,
// and counts as free for it. Returns what the cache holds (nothing when
// another run has it).
template <class Key>
MemoryNeed claim_contexts(RunContexts& run, ContextCache<Key>& cache) {
  run.cache_lock = std::unique_lock<std::mutex>(cache.busy, std::try_to_lock);
  if (!run.cache_lock.owns_lock()) return {};
  return {cache.host_bytes.load(), cache.device_bytes.load()};
}

// Works with the claimed cache (claim_contexts; claimed here when the run
// has not): its contexts are reused when they were built for `key`, else
// released and rebuilt with build(context) for each of `workers` contexts,
// the key stored only once all are built. A busy cache gives the run private
// contexts built the same way. Before building, room is made for `workers`
// times `per_worker` bytes and the run's `shared` ones.
template <class Key, class Build>
void acquire_contexts(RunContexts& run, ContextCache<Key>& cache, const Key& key, int32_t workers,
                      const MemoryNeed& per_worker, const MemoryNeed& shared, Build build) {
  if (run.cache_lock.mutex() != &cache.busy) claim_contexts(run, cache);
  std::vector<StreamContext>* target = &run.private_contexts;
  if (run.cache_lock.owns_lock()) {
    target = &cache.contexts;
    if (cache.valid && cache.key == key) {
      run.contexts = target;
      return;
    }
    cache.valid = false;
    release_contexts(cache.contexts);
    cache.host_bytes = 0;
    cache.device_bytes = 0;
  }
  make_room(per_worker * uint64_t(std::max(0, workers)) + shared, &cache);
  run.contexts = target;
  target->resize(workers);
  // Building a context mostly touches fresh memory page by page: the
  // contexts are built side by side so that a run does not start serially.
  const auto build_all = [&] {
    run_parts(workers, [&](int32_t i) { build((*target)[size_t(i)]); });
  };
  if (target != &cache.contexts) {
    build_all();
    return;
  }
  build_counted(cache.host_bytes, cache.device_bytes, build_all, [&] {
    return MemoryNeed{host_bytes_of(*target), device_bytes_of(*target)};
  });
  cache.key = key;
  cache.valid = true;
}

// Stages the clip rows y0 .. y0 + rows - 1 of the plan's spans into the
// context's span buffer; rows without spans are left empty (fully masked).
void stage_spans(const ExecutionPlan& plan, StreamContext& ctx, int y0, int rows);

// Waits for whatever is still queued on the context's streams, reporting
// nothing: after a failure, before its buffers are reused or released.
void finish_queued_work(const StreamContext& ctx);

using StreamedChunk = std::function<void(int32_t k, int32_t t, RunProgress& progress)>;

// Runs chunk(k, t, progress) for every chunk k on a team of `workers` threads
// (run_chunks), between the progress bar's 0.0 and 1.0 when verbose. Once the
// team has stopped, also after a failure, it runs finish() (which waits for
// the work left on the run's streams), so that no buffer is reused or
// released under it.
void run_streamed_chunks(int32_t workers, int32_t n_chunks, bool verbose,
                         const std::function<void()>& finish, const StreamedChunk& chunk);

// The same, finishing the queued work of every context.
void run_streamed_chunks(std::vector<StreamContext>& contexts, int32_t workers, int32_t n_chunks,
                         bool verbose, const StreamedChunk& chunk);
