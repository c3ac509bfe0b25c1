/*
 * Turns each walked time stamp into one CSV line, gathered in memory and handed to the device once
 * a megabyte is gathered and again at finish.
 */
#include "ArchiveCsvWriter.h"

#include "ArchiveWalk.h"

#include <algorithm>

// The lines gathered before they go to the file.
static const qint64 kWriteBytes = 1024 * 1024;

ArchiveCsvWriter::ArchiveCsvWriter(QIODevice *file, int count, const QByteArray &colSep, bool pointDecimal)
    : m_file(file), m_count(count), m_colSep(colSep), m_pointDecimal(pointDecimal)
{
}

bool ArchiveCsvWriter::add(const ArchiveWalk &walk)
{
    if (walk.isSessionBreak())
        return true;
    m_lines.appendUtf8(walk.dateTime());
    char value[ArchiveText::kNumberBytes];
    for (int k = 0; k < m_count; ++k) {
        m_lines.append(m_colSep);
        const int flag = walk.roundedFlag(k);
        // A length of 0 also keeps the comma swap below from touching the unfilled buffer.
        const int length = flag == 0 && walk.hasValue(k) ? ArchiveText::formatNumber(walk.value(k), value) : 0;
        if (!m_pointDecimal)
            std::replace(value, value + length, '.', ',');
        m_lines.appendCell(flag, value, length);
    }
    m_lines.appendLiteral("\r\n");
    // The write runs only once the gathered lines reach kWriteBytes, so the text can pass a
    // megabyte by up to one line.
    return m_lines.size() < kWriteBytes || m_lines.writeTo(m_file);
}

bool ArchiveCsvWriter::finish()
{
    // Hands on the lines still gathered below the megabyte.
    return m_lines.writeTo(m_file);
}
