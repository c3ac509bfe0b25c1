#pragma once

#include <QByteArray>

// What the write-ahead log beside a database file in WAL mode looks like from outside, without
// a transaction of the engine: its size and its header. Every commit, by any connection of any
// process, changes one of them: it appends frames, or, when it starts the log anew, writes a new
// header with new salts (and a checkpoint that truncates the log changes its size). So two equal
// states with no commit between them mean that nothing was committed between them.
class WalLogProbe
{
public:
    // The state of the log of the database file at databasePath (encoded as a file name; "-wal"
    // beside it) as this thread reads it now; empty when there is no log or it cannot be read: a
    // log that came and went between two looks would leave no trace. The log stays open for the
    // thread's next look until it is removed.
    static QByteArray state(const QByteArray &databasePath);
};
