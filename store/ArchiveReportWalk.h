#pragma once

#include "SqlValueOrder.h"

#include <QHash>
#include <QSqlQuery>
#include <QVector>

#include <vector>

// The good rows of a report's range taken a time stamp at a time, as the engine's GROUP BY
// dateTime and MIN give them: the time stamp's Unix time and, per list position, its smallest
// value as MIN ranks it (numbers before texts before blobs, texts by the file's bytes), read as
// a number.
//
// The query is ArchiveQuery::reportRows: Unix time, dateTime, idParameter, value, the text bytes
// of dateTime and of value; the rows of one time stamp together. The walk stops, with
// outOfOrder(), at the first time stamp earlier than the one before: the caller then walks again
// in the order of Unix time. The time stamp before it is not given.
class ArchiveReportWalk
{
public:
    // positions: per parameter id, the list positions that show it; count: the number of positions.
    ArchiveReportWalk(QSqlQuery *query, const QHash<qint64, QVector<int>> &positions, int count);

    // Moves to the next time stamp; false after the last, or when it comes out of order.
    bool next();
    bool outOfOrder() const { return m_outOfOrder; }

    qint64 unixTime() const { return m_time; }
    // Per position its minimum, where has.
    const std::vector<double> &minima() const { return m_minima; }
    const std::vector<bool> &has() const { return m_has; }

private:
    void feed();

    QSqlQuery *m_query;
    QHash<qint64, QVector<int>> m_positions;
    std::vector<SqlValueOrder::Value> m_smallest;
    std::vector<double> m_minima;
    std::vector<bool> m_has;
    SqlValueOrder::Value m_key;
    qint64 m_time = 0;
    bool m_pending = false; // the query stands on the first row of the next time stamp
    bool m_done = false;
    bool m_outOfOrder = false;
};
