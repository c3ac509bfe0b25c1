/*
 * Groups the consecutive rows of one time stamp from reportRows and keeps, per list position, the
 * smallest value as SqlValueOrder::compare ranks it. The minima are converted to numbers once the
 * time stamp ends. next() reads one row past each time stamp and keeps it pending for the
 * following call.
 */
#include "ArchiveReportWalk.h"

#include "ArchiveWalk.h"

ArchiveReportWalk::ArchiveReportWalk(QSqlQuery *query, const QHash<qint64, QVector<int>> &positions, int count)
    : m_query(query), m_positions(positions), m_smallest(size_t(count)), m_minima(size_t(count)), m_has(size_t(count))
{
}

void ArchiveReportWalk::feed()
{
    const SqlValueOrder::Value cell = SqlValueOrder::read(*m_query, 3, 5);
    const auto it = m_positions.constFind(m_query->value(2).toLongLong());
    if (SqlValueOrder::isNull(cell.value) || it == m_positions.constEnd())
        return;
    for (const int k : it.value()) {
        if (!m_has[size_t(k)] || SqlValueOrder::compare(cell, m_smallest[size_t(k)]) < 0) {
            m_smallest[size_t(k)] = cell;
            m_has[size_t(k)] = true;
        }
    }
}

bool ArchiveReportWalk::next()
{
    if (m_done)
        return false;
    // A pending row is already the first of this time stamp, so the query is not advanced.
    if (!m_pending && !m_query->next()) {
        m_done = true;
        return false;
    }
    std::fill(m_has.begin(), m_has.end(), false);
    m_key = SqlValueOrder::read(*m_query, 1, 4);
    m_time = m_query->value(0).toLongLong();
    feed();
    m_pending = false;
    while (m_query->next()) {
        const SqlValueOrder::Value key = SqlValueOrder::read(*m_query, 1, 4);
        if (!ArchiveWalk::sameTimeStamp(key, m_key)) {
            // A new stamp with a smaller Unix time than the last one ends the walk as out of
            // order.
            if (m_query->value(0).toLongLong() < m_time) {
                m_outOfOrder = true;
                m_done = true;
                return false;
            }
            m_pending = true;
            break;
        }
        feed();
    }
    if (!m_pending)
        m_done = true;
    for (size_t k = 0; k < m_smallest.size(); ++k) {
        if (m_has[k])
            m_minima[k] = m_smallest[k].value.toDouble();
    }
    return true;
}
