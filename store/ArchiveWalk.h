#pragma once

#include "SqlValueOrder.h"

#include <QHash>
#include <QSqlQuery>
#include <QVariant>
#include <QVector>

#include <vector>

// The archive rows of one range in time order, taken a time stamp at a time, with the average
// value and the average flag of each chosen parameter at that time stamp, as AVG gives them: the
// values added in row order, then divided by their count, NULLs left out; an average that is no
// number (+inf and -inf added) is NULL, as the engine keeps no NaN.
//
// A time stamp is one value of dateTime as GROUP BY tells them apart (see sameTimeStamp), a text
// by the bytes the file holds.
//
// The query yields dateTime, idParameter, value and flag (as REAL), and the bytes of a dateTime
// that is a text (SqlValueOrder::textBytesSql), ordered by dateTime. A list position whose id is
// not in the query's rows never has a value.
class ArchiveWalk
{
public:
    // positions: per parameter id, the list positions that show it; count: the number of
    // positions, some of which may match no row.
    ArchiveWalk(QSqlQuery *query, const QHash<qint64, QVector<int>> &positions, int count);

    // Moves to the next time stamp; false after the last.
    bool next();

    QString dateTime() const { return m_dateTime.value.toString(); }
    bool hasValue(int position) const;
    double value(int position) const;
    bool hasFlag(int position) const;
    double flag(int position) const;
    // The average flag taken to the nearest integer, halves upwards; 0 without a flag. An
    // average beyond the range of int gives its nearest end, as the engine's CAST to an integer
    // clamps: such a flag is neither good, invalid nor a session break.
    int roundedFlag(int position) const;
    // The first parameter's rounded flag is 6.
    bool isSessionBreak() const { return !m_sums.empty() && roundedFlag(0) == 6; }

    // Whether two dateTime values of the archive are one time stamp, as the engine's GROUP BY
    // tells them apart: both NULL, or of one kind (number, text, blob) and equal in it. The
    // integer 1 and the blob X'31' are two, though both read "1"; so are two texts of other
    // bytes that read alike.
    static bool sameTimeStamp(const SqlValueOrder::Value &a, const SqlValueOrder::Value &b);
    // The engine's rounding of an average flag, as roundedFlag gives it.
    static int roundFlag(double average);

private:
    struct Sums
    {
        double value = 0;
        qint64 values = 0;
        double flag = 0;
        qint64 flags = 0;
    };

    void feed();

    QSqlQuery *m_query;
    QHash<qint64, QVector<int>> m_positions;
    std::vector<Sums> m_sums;
    SqlValueOrder::Value m_dateTime;
    bool m_pending = false; // the query stands on the first row of the next time stamp
    bool m_done = false;
};
