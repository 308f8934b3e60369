#pragma once
// Checks shared by Chain::execute and the entry points that must refuse a
// chain before they create or truncate anything.
#include <memory>
#include <string>

#include "pipeline/plan.h"

struct ChunkQueue;

// Compiles the chain's plan against its source and refuses what its engine
// cannot run: anything in a process forked after its parent started a run,
// and a remote source the pixel engine's native reader cannot decode.
// Returns the plan with no sinks installed.
ExecutionPlan compile_runnable_plan(const std::string& path, const std::vector<Op>& ops);

// Installs the run's sinks in a compiled plan and runs it: the part of
// Chain::execute after compilation.
void run_plan(const std::string& path, ExecutionPlan plan, GDALRasterBand* band,
              RasterResult* result, std::shared_ptr<ChunkQueue> queue, bool verbose);
