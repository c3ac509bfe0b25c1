/*
 * Folds consecutive query rows sharing a dateTime into one time stamp: feed adds each row's value
 * and flag to the Sums of every position listed for its parameter id, and the accessors divide
 * those sums by their counts. To see where a time stamp ends, next() must read the row after it,
 * so m_pending records that the query already stands on that row.
 */
#include "ArchiveWalk.h"

#include "SqlValueOrder.h"

#include <cmath>
#include <limits>

ArchiveWalk::ArchiveWalk(QSqlQuery *query, const QHash<qint64, QVector<int>> &positions, int count)
    : m_query(query), m_positions(positions), m_sums(size_t(count))
{
}

void ArchiveWalk::feed()
{
    const auto it = m_positions.constFind(m_query->value(1).toLongLong());
    if (it == m_positions.constEnd())
        return;
    const QVariant value = m_query->value(2);
    const QVariant flag = m_query->value(3);
    for (const int k : it.value()) {
        Sums &s = m_sums[size_t(k)];
        if (!value.isNull()) {
            s.value += value.toDouble();
            ++s.values;
        }
        if (!flag.isNull()) {
            s.flag += flag.toDouble();
            ++s.flags;
        }
    }
}

bool ArchiveWalk::next()
{
    if (m_done)
        return false;
    // With m_pending set, the current row opens this time stamp and is fed without moving the
    // query.
    if (!m_pending && !m_query->next()) {
        m_done = true;
        return false;
    }
    for (Sums &s : m_sums)
        s = Sums();
    m_dateTime = SqlValueOrder::read(*m_query, 0, 4);
    feed();
    m_pending = false;
    while (m_query->next()) {
        if (!sameTimeStamp(SqlValueOrder::read(*m_query, 0, 4), m_dateTime)) {
            m_pending = true;
            return true;
        }
        feed();
    }
    m_done = true;
    return true;
}

bool ArchiveWalk::sameTimeStamp(const SqlValueOrder::Value &a, const SqlValueOrder::Value &b)
{
    return SqlValueOrder::equal(a, b);
}

bool ArchiveWalk::hasValue(int position) const
{
    const Sums &s = m_sums[size_t(position)];
    return s.values > 0 && !std::isnan(s.value);
}

bool ArchiveWalk::hasFlag(int position) const
{
    const Sums &s = m_sums[size_t(position)];
    return s.flags > 0 && !std::isnan(s.flag);
}

double ArchiveWalk::value(int position) const
{
    const Sums &s = m_sums[size_t(position)];
    // With no values this is 0/0, a NaN; the result means something only where hasValue is true.
    return s.value / double(s.values);
}

double ArchiveWalk::flag(int position) const
{
    const Sums &s = m_sums[size_t(position)];
    return s.flag / double(s.flags);
}

int ArchiveWalk::roundedFlag(int position) const
{
    return hasFlag(position) ? roundFlag(flag(position)) : 0;
}

int ArchiveWalk::roundFlag(double average)
{
    // Within these bounds qRound is defined (halves upwards, as the session break's count in
    // the engine takes them); beyond them the nearest end of int.
    constexpr double kLow = double(std::numeric_limits<int>::min()) + 1;
    constexpr double kHigh = double(std::numeric_limits<int>::max()) - 1;
    if (std::isnan(average))
        return 0;
    if (average <= kLow)
        return std::numeric_limits<int>::min();
    if (average >= kHigh)
        return std::numeric_limits<int>::max();
    // For example an average of 5.5 rounds to 6, which isSessionBreak reads as a break.
    return qRound(average);
}
