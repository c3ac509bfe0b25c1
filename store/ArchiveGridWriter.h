#pragma once

#include "ArchiveText.h"

#include <QByteArray>
#include <QStringList>
#include <QVector>

class ArchiveWalk;

// The grid reply, written a time stamp at a time as the walk gives them:
// {"Rows":[...], "ChartData":[...], "rowsCnt":n, "calculatedTotalRows":total}.
//
// Contract: every time stamp added goes to "ChartData" as an object of "dateTime" and, per list
// position, the id's average value and average flag as texts (empty without one); a time stamp
// that is no session break also goes to "Rows" with, per position, the value where its rounded
// flag is 0, "---" where it is 2 and "???" for any other, and counts as written. Texts are
// escaped for JSON; the order is that of the walk and of the list.
class ArchiveGridWriter
{
public:
    explicit ArchiveGridWriter(const QStringList &ids);

    void add(const ArchiveWalk &walk);
    // The time stamps written to "Rows".
    qint64 written() const { return m_written; }
    // The bytes of the reply so far.
    qint64 size() const { return m_grid.size() + m_chart.size(); }
    // The whole reply, with the total given.
    QByteArray finish(qint64 total);

private:
    // ,"<id>":"
    void appendValueKey(ArchiveText *out, int position);

    // The ids' Latin-1 bytes end to end, and where each ends.
    QByteArray m_idBytes;
    QVector<int> m_idEnds;
    ArchiveText m_grid;
    ArchiveText m_chart;
    qint64 m_written = 0;
};
