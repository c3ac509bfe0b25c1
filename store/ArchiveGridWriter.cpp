/*
 * Builds the grid reply as two JSON texts filled side by side: every time stamp goes to the chart
 * text, only those that are no session break go to the rows text, and finish joins both with the
 * counts. The ids are held as one byte array with end offsets, so each key is copied from a slice.
 */
#include "ArchiveGridWriter.h"

#include "ArchiveWalk.h"

ArchiveGridWriter::ArchiveGridWriter(const QStringList &ids)
{
    // One array for all the ids: a list of a million costs no allocation per id.
    m_idEnds.reserve(ids.size());
    for (const QString &id : ids) {
        m_idBytes += id.toLatin1();
        m_idEnds.append(m_idBytes.size());
    }
}

void ArchiveGridWriter::appendValueKey(ArchiveText *out, int position)
{
    // Position k's id starts where id k-1 ends; ids "a1" and "b22" give bytes "a1b22" and ends 2
    // and 5, so position 1 starts at byte 2 and has 3 bytes.
    const int begin = position > 0 ? m_idEnds.at(position - 1) : 0;
    out->appendLiteral(",\"");
    out->append(m_idBytes.constData() + begin, m_idEnds.at(position) - begin);
    out->appendLiteral("\":\"");
}

void ArchiveGridWriter::add(const ArchiveWalk &walk)
{
    const bool sessionBreak = walk.isSessionBreak();
    const QString dateTime = walk.dateTime();
    // The chart's comma follows from its text not being empty, the rows' comma from the written
    // count, because a session break adds to the chart only.
    if (m_chart.size() > 0)
        m_chart.append(',');
    m_chart.appendLiteral("{\"dateTime\":\"");
    m_chart.appendJsonText(dateTime);
    m_chart.append('"');
    if (!sessionBreak) {
        if (m_written > 0)
            m_grid.append(',');
        m_grid.appendLiteral("{\"dateTime\":\"");
        m_grid.appendJsonText(dateTime);
        m_grid.append('"');
    }
    char value[ArchiveText::kNumberBytes];
    char flag[ArchiveText::kNumberBytes];
    for (int k = 0; k < m_idEnds.size(); ++k) {
        // Each number is formatted once and used by both texts; a missing value or flag has length
        // 0 and prints as an empty text.
        const int valueLength = walk.hasValue(k) ? ArchiveText::formatNumber(walk.value(k), value) : 0;
        const int flagLength = walk.hasFlag(k) ? ArchiveText::formatNumber(walk.flag(k), flag) : 0;
        appendValueKey(&m_chart, k);
        m_chart.append(value, valueLength);
        // ","<id>_flag":"
        const int begin = k > 0 ? m_idEnds.at(k - 1) : 0;
        m_chart.appendLiteral("\",\"");
        m_chart.append(m_idBytes.constData() + begin, m_idEnds.at(k) - begin);
        m_chart.appendLiteral("_flag\":\"");
        m_chart.append(flag, flagLength);
        m_chart.append('"');
        if (!sessionBreak) {
            appendValueKey(&m_grid, k);
            // The rows cell shows the value only for rounded flag 0, otherwise the flag's mark.
            m_grid.appendCell(walk.roundedFlag(k), value, valueLength);
            m_grid.append('"');
        }
    }
    m_chart.append('}');
    if (!sessionBreak) {
        m_grid.append('}');
        ++m_written;
    }
}

QByteArray ArchiveGridWriter::finish(qint64 total)
{
    ArchiveText reply;
    reply.appendLiteral("{\"Rows\":[");
    reply.appendText(std::move(m_grid));
    reply.appendLiteral("], \"ChartData\":[");
    reply.appendText(std::move(m_chart));
    reply.appendLiteral("], \"rowsCnt\":");
    reply.appendInteger(m_written);
    reply.appendLiteral(", \"calculatedTotalRows\":");
    // The total is printed as given: the counted total of a paged read, the known one, or the
    // written count.
    reply.appendInteger(total);
    reply.append('}');
    return reply.take();
}
