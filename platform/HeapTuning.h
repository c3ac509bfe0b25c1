#pragma once

#include <cstddef>

// How the C library's heap treats the large blocks of the program: replies of archive reads and
// exports, the pieces they are written in, the copies a socket makes of them.
//
// By default the library raises its threshold for taking a block straight from the system each
// time such a block is freed, so that after the first large reply every later block of a
// megabyte comes from the heap area of the thread that asked for it, and stays there when freed:
// a connection thread that once wrote a large reply keeps its size for good, once per thread.
// With the threshold fixed, every block from kMappedFrom bytes on is mapped when it is taken
// and unmapped when it is freed, so the memory of a reply goes back as soon as it is sent.
//
// Fixing that threshold also fixes the one at which a heap area hands its free top back to the
// system, at the library's default of 128 KiB, which the library would otherwise raise along
// with the first: a file sent in pieces of 64 KiB, a piece and the socket's copy of it, would
// give the top of its thread's heap back after every piece and fault it in again for the next.
// It is set with the first, as the library relates them: what stays is below what is mapped, a
// few hundred KiB a thread at most.
class HeapTuning
{
public:
    // Blocks of this size or more are mapped: well above what ordinary objects take, well below
    // a reply's pieces.
    static constexpr std::size_t kMappedFrom = 256 * 1024;
    // A heap area keeps a free top of up to this size for the next blocks.
    static constexpr std::size_t kTopKept = 2 * kMappedFrom;

    // Fixes both thresholds; called once at program start, before any thread is started.
    static void mapLargeBlocks();
};
