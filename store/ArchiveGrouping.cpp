/*
 * Maps the four groupings to the names the browser sends through one table, and cuts UTC time into
 * their intervals: minutes round down to a multiple of the step within the hour, hours and days to
 * their start, weeks to Monday midnight.
 */
#include "ArchiveGrouping.h"

namespace {

struct Row
{
    ArchiveGrouping::Kind kind;
    const char *name;
};

// fromName and name both scan this table, so a name listed here is known both ways.
const Row kRows[] = {{ArchiveGrouping::Minutes, "minutes"},
                     {ArchiveGrouping::Hours, "hours"},
                     {ArchiveGrouping::Days, "days"},
                     {ArchiveGrouping::Weeks, "weeks"}};

} // namespace

ArchiveGrouping::ArchiveGrouping(Kind kind, int minutes)
    : m_kind(kind), m_minutes(minutes < 1 || minutes > 60 ? kDefaultMinutes : minutes)
{
}

bool ArchiveGrouping::fromName(const QString &name, Kind *kind)
{
    for (const Row &row : kRows) {
        if (name == QLatin1String(row.name)) {
            *kind = row.kind;
            return true;
        }
    }
    return false;
}

QString ArchiveGrouping::name() const
{
    for (const Row &row : kRows) {
        if (row.kind == m_kind)
            return QLatin1String(row.name);
    }
    return QString();
}

qint64 ArchiveGrouping::spanSeconds() const
{
    switch (m_kind) {
    case Minutes:
        return qint64(m_minutes) * 60;
    case Hours:
        return 3600;
    case Days:
        return 86400;
    case Weeks:
        return 604800;
    }
    // Reached only for a value outside the enum.
    return 0;
}

QDateTime ArchiveGrouping::intervalStart(qint64 unixTime) const
{
    const QDateTime at = QDateTime::fromSecsSinceEpoch(unixTime, Qt::UTC);
    const QTime time = at.time();
    switch (m_kind) {
    case Minutes:
        // A step of 15 at 10:47 gives 10:45; a step of 7 starts again each hour, so 10:03 falls in
        // 10:00 and 09:58 in 09:56.
        return QDateTime(at.date(), QTime(time.hour(), time.minute() - time.minute() % m_minutes, 0), Qt::UTC);
    case Hours:
        return QDateTime(at.date(), QTime(time.hour(), 0, 0), Qt::UTC);
    case Days:
        return QDateTime(at.date(), QTime(0, 0, 0), Qt::UTC);
    case Weeks:
        // dayOfWeek runs from 1 for Monday to 7 for Sunday, so a Sunday steps back 6 days.
        return QDateTime(at.date().addDays(1 - at.date().dayOfWeek()), QTime(0, 0, 0), Qt::UTC);
    }
    return QDateTime();
}

QDateTime ArchiveGrouping::intervalEnd(const QDateTime &start) const
{
    if (!start.isValid())
        return QDateTime();
    const bool wholeSpan = m_kind == Minutes || m_kind == Hours;
    // A day starting at 00:00:00 ends at 23:59:59; an hour from 10:00 ends at 11:00.
    return start.addSecs(wholeSpan ? spanSeconds() : spanSeconds() - 1);
}
