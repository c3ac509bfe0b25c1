#include "HeapTuning.h"

#include <malloc.h>

void HeapTuning::mapLargeBlocks()
{
    // Setting the threshold also ends its adjustment to freed blocks, and with it the trim
    // threshold's: a heap area's free top goes back at the library's default size.
    mallopt(M_MMAP_THRESHOLD, int(kMappedFrom));
}
