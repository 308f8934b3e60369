#pragma once
// Checks shared by Chain::execute and the entry points that must refuse a
// chain before they create or truncate anything.
#include <memory>
#include <string>

#include "pipeline/plan.h"

struct ChunkQueue;

// Compiles the chain's plan against its source and refuses what this build
// cannot run yet. Returns the plan with no sinks installed.
ExecutionPlan compile_runnable_plan(const std::string& path, const std::vector<Op>& ops);

// Installs the run's sinks in a compiled plan and runs it: the part of
// Chain::execute after compilation.
void run_plan(const std::string& path, ExecutionPlan plan, GDALRasterBand* band,
              RasterResult* result, std::shared_ptr<ChunkQueue> queue, bool verbose);

// Throws "Not built yet: " + the operation when the plan needs an engine or a
// reader that is not part of this build.
void check_runnable(const std::string& path, const ExecutionPlan& plan);
