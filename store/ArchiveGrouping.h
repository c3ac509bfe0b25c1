#pragma once

#include <QDateTime>
#include <QString>

// The report's groupings, listed once: their names as the browser sends them, their spans, and
// the intervals they cut time into (in UTC). "minutes" takes a step of 1 to 60 minutes; any
// other step is the default one.
class ArchiveGrouping
{
public:
    enum Kind { Minutes, Hours, Days, Weeks };
    static constexpr int kDefaultMinutes = 10;

    explicit ArchiveGrouping(Kind kind = Hours, int minutes = kDefaultMinutes);
    // The grouping of a name; false for a name that is none of them.
    static bool fromName(const QString &name, Kind *kind);

    Kind kind() const { return m_kind; }
    // The step of "minutes" (the default one for the other groupings).
    int minutes() const { return m_minutes; }
    QString name() const;
    qint64 spanSeconds() const;
    // Start of the interval that holds a Unix time.
    QDateTime intervalStart(qint64 unixTime) const;
    // The printed end of an interval: one span after the start for minutes and hours, one second
    // less than the span for days and weeks.
    QDateTime intervalEnd(const QDateTime &start) const;

private:
    Kind m_kind;
    int m_minutes;
};
