#pragma once

#include "RequestParams.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the browser asks of the archive, read once, where the call is dispatched, into the terms
// of the reads: the reads themselves never look at the parameter map.
//
// Contract of every read below: texts are taken up to their first zero byte as UTF-8; an absent
// name takes its default; a number must read exactly (a fraction, an exponent or a value given
// twice differently is refused rather than guessed), and "paramListStr" must be an array literal
// of decimal integer ids (a hole is passed over). A request that breaks it carries its refusal,
// the error reply the read answers with, at the point of the read where the refusal is due: the
// CSV generator's busy window is judged first.
class ArchiveRequest
{
public:
    // The bounds of a range: each is the date, a blank and the time (the grid and the CSV file),
    // or the whole date text (the report); a bound is absent when its date is empty.
    struct Range
    {
        QString start;
        QString end;
        bool hasStart = false;
        bool hasEnd = false;
    };

    // "getArchGridData": one page of the time stamps of the chosen parameters.
    struct Grid
    {
        QByteArray refusal;
        QStringList ids;
        Range range;
        // The date and time texts, for the statement that the engine refuses for an empty list.
        QString startDate, startTime, endDate, endTime;
        bool paging = false;
        qint64 pageNum = 0;
        qint64 pageSize = 0;
        // -1: count the total; else the total the browser knows, echoed back.
        qint64 knownTotal = -1;
    };

    // "getReportGridData": minimum, maximum and average per interval of time.
    struct Report
    {
        QByteArray refusal;
        QStringList ids;
        Range range;
        QString groupingType;
        // The step of the "minutes" grouping, 1 to 60 (10 for any other value).
        int minutes = 10;
    };

    // "generateCSVFile": the lines of the chosen parameters over a range.
    struct Csv
    {
        QByteArray refusal;
        QStringList ids;
        Range range;
        QString startDate, startTime, endDate, endTime;
        QByteArray colNames;
        QByteArray colSep = ",";
        // Whether value cells keep their point; otherwise it becomes a comma.
        bool pointDecimal = true;
    };

    static Grid grid(const t_GetArray &params);
    // groupingTypes: the names of the groupings; any other name is refused.
    static Report report(const t_GetArray &params, const QStringList &groupingTypes);
    static Csv csv(const t_GetArray &params);

    // The refusal of a list that is no array of ids, or of a number that does not read.
    static QByteArray listRefusal();
};
