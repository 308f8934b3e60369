/*
 * Destroying a MemoryFile unlinks the GDAL virtual file named by its `name`.
 */
#include <cpl_vsi.h>

#include "pipeline/chain.h"

MemoryFile::~MemoryFile() { VSIUnlink(name.c_str()); }
