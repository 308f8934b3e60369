#pragma once
// A child forked from this process keeps a copy of its memory but none of its
// threads: the CUDA runtime's, OpenMP's team and GDAL's compression threads
// stay behind, and a child that waits for them waits for ever (the runtime
// refuses such a child at once with "initialization error"). What a fork
// leaves behind is noted at the fork (pthread_atfork), so that a run in the
// child fails at once with a message that says why, and a file it writes is
// compressed on its own thread.
#include <cstdint>

// The remedy every message about a forked process ends with: a child started
// by the spawn start method starts afresh, with threads of its own.
extern const char* const kSpawnRemedy;

// Every engine calls this first, before its first CUDA call or team: in a
// process forked after its parent started a run, it throws the refusal of
// refuse_run_in_forked_child; otherwise it notes that this process has
// started the runtime and the team.
void begin_engine_run();

// Throws "Cannot run in this process: it was forked after the CUDA runtime or
// GDAL's threads had started, ..." + kSpawnRemedy in a process forked after
// its parent started a run; for the entry points that refuse a chain before
// they create anything.
void refuse_run_in_forked_child();

// Whether this process was forked after its parent started a run (the CUDA
// runtime and OpenMP's team).
bool forked_after_runs();

// The compression threads an output may use: `wanted`, or 1 in a process
// forked after its parent wrote with more (GDAL's pool of them came along
// without its threads). Notes when this process writes with more than one.
int32_t output_compression_threads(int32_t wanted);
