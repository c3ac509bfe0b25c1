#pragma once

#include <QtGlobal>

// Descriptor calls of the process that Qt does not offer, for the HTTP server: the process's
// descriptor limit, whether enough descriptors are left for a new connection thread, and
// whether the peer of a connection has gone without the socket having noticed it yet.
class NativeDescriptors
{
public:
    // What each user of descriptors in the HTTP server leaves to the others. A new connection
    // thread's event loop ends the program when it finds no descriptor, so it gets the largest
    // share; the rest are ordered so that no user can take what a more vital one needs.
    struct Reserve
    {
        // Left free by the connections that wait in the listener: twice what a new thread needs,
        // so that threads, uploads and the database still get theirs.
        static constexpr int keptFreeByWaiting = 128;
        // Needed free before a new handler thread is started: its own, and what its requests open
        // (a database connection with its journal, a few uploads); more than uploads leave, so
        // that the ones the thread takes as it starts cannot go to other threads' uploads.
        static constexpr int forNewThread = 64;
        // Left by uploads when they open their temporary files.
        static constexpr int leftByUploads = 32;
        // Below this many free descriptors the listener accepts no connection: the clients wait
        // in the system's queue until connections have ended.
        static constexpr int acceptFloor = 8;
    };

    // Raises the soft limit of open descriptors to the hard limit. True when the soft limit
    // now equals the hard one (also when nothing had to change).
    static bool raiseLimit();
    // The soft limit of open descriptors; -1 when it cannot be read, or when there is none.
    static qint64 softLimit();
    // True when at least count more descriptors can be opened under the soft limit. Counts the
    // open ones; false also when not even that is possible.
    static bool haveFree(int count);
    // The descriptors open in the process; -1 when they cannot be counted (none left to look).
    static qint64 openCount();
    // True when the peer of the connected socket has closed its side or the connection has
    // failed (reset), as far as the system knows now; never waits and reads nothing.
    static bool peerClosed(qintptr descriptor);
};
