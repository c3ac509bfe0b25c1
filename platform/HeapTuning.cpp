#include "HeapTuning.h"

#include <malloc.h>

void HeapTuning::mapLargeBlocks()
{
    mallopt(M_MMAP_THRESHOLD, int(kMappedFrom));
    // Setting the first ends the adjustment of both; the second is set, not left at the default.
    mallopt(M_TRIM_THRESHOLD, int(kTopKept));
}
