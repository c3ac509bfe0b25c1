/*
 * Builds the reply that refuses an archive read whose reply would pass the byte bound; whether a
 * size passes it is judged by passedBy alone.
 */
#include "ArchiveBound.h"

#include "JsonReply.h"

ArchiveBound::ArchiveBound(qint64 limit, const ArchiveRequest::Range &range) : m_limit(limit), m_range(range) {}

QByteArray ArchiveBound::refusal() const
{
    // An open end of the range is named in words instead of a date, and each given end is trimmed
    // before it fills %1 or %2.
    return buildErrorJson(QStringLiteral("Reply too large"),
                          QStringLiteral("The readings from %1 to %2 make a reply of more than %3 bytes; "
                                         "choose a shorter range or fewer parameters.")
                              .arg(m_range.hasStart ? m_range.start.trimmed() : QStringLiteral("the archive's start"),
                                   m_range.hasEnd ? m_range.end.trimmed() : QStringLiteral("the archive's end"))
                              .arg(m_limit));
}
