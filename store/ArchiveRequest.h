#pragma once

#include "ArchiveGrouping.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the browser asks of the archive, in the terms of the reads: read once, where the call is
// dispatched, by the reader of the call table (the reads themselves never see a parameter).
//
// A request that could not be read carries its refusal, the error reply the read answers with,
// at the point of the read where the refusal is due: the CSV generator's busy window is judged
// first. "paramListStr" must be an array literal of decimal integer ids (readIds).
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
        ArchiveGrouping grouping;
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

    // The ids of a "paramListStr" array literal as texts, in list order (a hole is passed over);
    // false when the text is no array literal or an element is not a decimal integer.
    static bool readIds(const QString &paramListStr, QStringList *ids);

    // The refusal of a list that is no array of ids, or of a number that does not read.
    static QByteArray listRefusal();
    // The refusal of a grouping that is none of the report's.
    static QByteArray groupingRefusal();
};
