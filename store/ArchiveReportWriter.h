#pragma once

#include "ArchiveGrouping.h"
#include "ArchiveText.h"

#include <QByteArray>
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
    ArchiveReportWriter(const QStringList &ids, const ArchiveGrouping &grouping);

    // One time stamp: its Unix time and, per list position, its smallest good value where has.
    void add(qint64 unixTime, const std::vector<double> &minima, const std::vector<bool> &has);
    // The bytes of the reply so far.
    qint64 size() const { return m_reply.size(); }
    // The whole reply, the open interval written.
    QByteArray finish();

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
    ArchiveGrouping m_grouping;
    qint64 m_span;
    std::vector<Stats> m_stats;
    ArchiveText m_reply;
    bool m_open = false;
    qint64 m_startSecs = 0;
};
