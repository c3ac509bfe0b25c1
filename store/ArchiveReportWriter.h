#pragma once

#include "ArchiveText.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <vector>

// The report reply, written an interval at a time as the time stamps arrive in time order:
// [{"timeRangeFrom":...,"timeRangeTo":..., per id its minimum, maximum and average}, ...].
//
// Contract: a time stamp earlier than the open interval's start plus its span joins it; any other
// writes the open interval and opens the one that holds it. Per list position an interval keeps
// the smallest and largest value with the time each first occurred (ties keep the earliest), the
// sum and the count; a position without a value in an interval writes "---" for its five members.
// Times print as "dd.MM.yyyy hh:mm:ss" in UTC, numbers as the archive writes them (null where not
// finite). An interval without any time stamp is never written.
class ArchiveReportWriter
{
public:
    // groupingType: one of "minutes", "hours", "days", "weeks"; minutes: the step of "minutes".
    ArchiveReportWriter(const QStringList &ids, const QString &groupingType, int minutes);

    // One time stamp: its Unix time and, per list position, its smallest good value where has.
    void add(qint64 unixTime, const std::vector<double> &minima, const std::vector<bool> &has);
    // The bytes of the reply so far.
    qint64 size() const { return m_reply.size(); }
    // The whole reply, the open interval written.
    QByteArray finish();

    // Start of the interval that holds a Unix time, in UTC; invalid for an unknown grouping.
    static QDateTime intervalStart(qint64 unixTime, const QString &groupingType, int minutes);
    // The printed end: one span after the start for minutes and hours, one second less for days
    // and weeks.
    static QDateTime intervalEnd(const QDateTime &start, const QString &groupingType, int minutes);

private:
    struct Stats
    {
        bool any = false;
        double min = 0;
        qint64 minTime = 0;
        double max = 0;
        qint64 maxTime = 0;
        double sum = 0;
        qint64 count = 0;
    };

    void writeInterval();

    QVector<QByteArray> m_names;
    QString m_groupingType;
    int m_minutes;
    qint64 m_span;
    std::vector<Stats> m_stats;
    ArchiveText m_reply;
    bool m_open = false;
    qint64 m_startSecs = 0;
};
