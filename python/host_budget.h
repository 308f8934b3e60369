#pragma once
// init_host_budget() fixes the engine's host memory budget once per process.
// It belongs to engine/globals.h; until that header exists the declaration
// stands here with the same signature.
#if __has_include("engine/globals.h")
#include "engine/globals.h"
#else
void init_host_budget();
#endif
