#pragma once

#include "ArchiveText.h"

#include <QByteArray>

class ArchiveWalk;
class QIODevice;

// The lines of the CSV file, written a time stamp at a time as the walk gives them and handed to
// the file a megabyte at a time.
//
// Contract: a time stamp that is a session break writes nothing; any other writes its dateTime
// text as UTF-8, then per list position the separator and the cell: the average value where the
// rounded flag is 0 (its points turned into commas unless the decimal point is kept), "---" where
// it is 2, "???" for any other flag, nothing without a value; then CR LF. Every write to the file
// is checked: a file that took less is a failure, never a shorter file.
class ArchiveCsvWriter
{
public:
    // count: the list positions; file: open for writing, after the header line.
    ArchiveCsvWriter(QIODevice *file, int count, const QByteArray &colSep, bool pointDecimal);

    // False when a write to the file failed.
    bool add(const ArchiveWalk &walk);
    // Writes what is gathered; false when a write failed.
    bool finish();

private:
    QIODevice *m_file;
    int m_count;
    QByteArray m_colSep;
    bool m_pointDecimal;
    ArchiveText m_lines;
};
