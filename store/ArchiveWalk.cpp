#include "ArchiveWalk.h"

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
    if (!m_pending && !m_query->next()) {
        m_done = true;
        return false;
    }
    for (Sums &s : m_sums)
        s = Sums();
    m_dateTime = m_query->value(0);
    feed();
    m_pending = false;
    while (m_query->next()) {
        if (!sameTimeStamp(m_query->value(0), m_dateTime)) {
            m_pending = true;
            return true;
        }
        feed();
    }
    m_done = true;
    return true;
}

bool ArchiveWalk::sameTimeStamp(const QVariant &a, const QVariant &b)
{
    // The column holds texts, which toString() shares rather than copies.
    return a.isNull() == b.isNull() && a.toString() == b.toString();
}

double ArchiveWalk::value(int position) const
{
    const Sums &s = m_sums[size_t(position)];
    return s.value / double(s.values);
}

double ArchiveWalk::flag(int position) const
{
    const Sums &s = m_sums[size_t(position)];
    return s.flag / double(s.flags);
}

int ArchiveWalk::roundedFlag(int position) const
{
    return hasFlag(position) ? qRound(flag(position)) : 0;
}
