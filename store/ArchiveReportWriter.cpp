/*
 * Gathers per-position statistics for the open interval and writes that interval as one JSON
 * object when a time stamp falls past it, or at finish. add() relies on time stamps arriving in
 * ascending Unix time. The reply grows from the "[" written at construction to the "]" written by
 * finish.
 */
#include "ArchiveReportWriter.h"

#include <QDateTime>

ArchiveReportWriter::ArchiveReportWriter(const QStringList &ids, const ArchiveGrouping &grouping)
    : m_grouping(grouping), m_span(grouping.spanSeconds()), m_stats(size_t(ids.size()))
{
    m_names.reserve(ids.size());
    // Ids that passed readIds are only a sign and digits, so Latin-1 keeps them byte for byte in
    // the member names.
    for (const QString &id : ids)
        m_names << id.toLatin1();
    m_reply.append('[');
}

void ArchiveReportWriter::writeInterval()
{
    ArchiveText &reply = m_reply;
    const QDateTime start = QDateTime::fromSecsSinceEpoch(m_startSecs, Qt::UTC);
    reply.appendLiteral("{\"timeRangeFrom\":\"");
    reply.append(ArchiveText::reportTime(m_startSecs));
    reply.appendLiteral("\",\"timeRangeTo\":\"");
    // The end shown is the grouping's own end of the interval, not the last time stamp in it.
    reply.append(ArchiveText::reportTime(m_grouping.intervalEnd(start).toSecsSinceEpoch()));
    reply.appendLiteral("\",");
    for (size_t k = 0; k < m_stats.size(); ++k) {
        const Stats &s = m_stats[k];
        const QByteArray &p = m_names.at(int(k));
        if (k > 0)
            reply.append(',');
        if (s.any) {
            reply.appendLiteral("\"minDateTime_");
            reply.append(p);
            reply.appendLiteral("\":\"");
            reply.append(ArchiveText::reportTime(s.minTime));
            reply.appendLiteral("\",\"minValue_");
            reply.append(p);
            reply.appendLiteral("\":");
            reply.appendJsonNumber(s.min);
            reply.appendLiteral(",\"maxDateTime_");
            reply.append(p);
            reply.appendLiteral("\":\"");
            reply.append(ArchiveText::reportTime(s.maxTime));
            reply.appendLiteral("\",\"maxValue_");
            reply.append(p);
            reply.appendLiteral("\":");
            reply.appendJsonNumber(s.max);
            reply.appendLiteral(",\"avg_");
            reply.append(p);
            reply.appendLiteral("\":");
            // count is at least 1 here, because add() sets any only on the same pass that
            // increments count.
            reply.appendJsonNumber(s.sum / double(s.count));
        } else {
            reply.appendLiteral("\"minDateTime_");
            reply.append(p);
            reply.appendLiteral("\":\"---\",\"minValue_");
            reply.append(p);
            reply.appendLiteral("\":\"---\",\"maxDateTime_");
            reply.append(p);
            reply.appendLiteral("\":\"---\",\"maxValue_");
            reply.append(p);
            reply.appendLiteral("\":\"---\",\"avg_");
            reply.append(p);
            reply.appendLiteral("\":\"---\"");
        }
    }
    reply.append('}');
}

void ArchiveReportWriter::add(qint64 unixTime, const std::vector<double> &minima, const std::vector<bool> &has)
{
    // Example with a span of 3600 and an interval opened at 7200: a stamp at 10799 joins it, while
    // a stamp at 10800 writes it and opens the interval that intervalStart gives for 10800.
    if (!m_open || unixTime >= m_startSecs + m_span) {
        if (m_open) {
            writeInterval();
            // The comma separates the written interval from the one opened next.
            m_reply.append(',');
        }
        m_open = true;
        m_startSecs = m_grouping.intervalStart(unixTime).toSecsSinceEpoch();
        for (Stats &s : m_stats)
            s = Stats();
    }
    for (size_t k = 0; k < m_stats.size(); ++k) {
        if (!has[k])
            continue;
        const double value = minima[k];
        Stats &s = m_stats[k];
        if (!s.any) {
            s.any = true;
            s.min = s.max = value;
            s.minTime = s.maxTime = unixTime;
        } else {
            // Strict comparisons keep the earliest time of a tied minimum or maximum.
            if (value < s.min) {
                s.min = value;
                s.minTime = unixTime;
            }
            if (value > s.max) {
                s.max = value;
                s.maxTime = unixTime;
            }
        }
        s.sum += value;
        ++s.count;
    }
}

QByteArray ArchiveReportWriter::finish()
{
    // A range without rows has no interval to write: the reply is an empty list.
    if (m_open)
        writeInterval();
    m_reply.append(']');
    return m_reply.take();
}
