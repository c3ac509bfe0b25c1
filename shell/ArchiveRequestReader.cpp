/*
 * Reads the three archive calls' parameters through one RequestReader per call, which starts with
 * the list's refusal, and fills the typed grid, report and csv requests. Grid and csv share
 * readRange, which keeps the four date and time texts and joins each date to its time. All three
 * read their ids from paramListStr, and each returns its request with the reader's refusal.
 */
#include "ArchiveRequestReader.h"

#include "RequestReader.h"

#include <limits>

namespace {

// The texts of a range's bounds: a bound is absent when its date is empty.
void readRange(RequestReader &r, ArchiveRequest::Range *range, QString *startDate, QString *startTime,
               QString *endDate, QString *endTime)
{
    *startDate = r.text("startDate");
    *startTime = r.text("startTime");
    *endDate = r.text("endDate");
    *endTime = r.text("endTime");
    // A date D and a time T give "D T". An empty date still gives a text such as " T", so
    // hasStart, not start, tells whether the bound exists.
    range->start = *startDate + QLatin1Char(' ') + *startTime;
    range->end = *endDate + QLatin1Char(' ') + *endTime;
    range->hasStart = !startDate->isEmpty();
    range->hasEnd = !endDate->isEmpty();
}

void readIds(RequestReader &r, QStringList *ids)
{
    if (!ArchiveRequest::readIds(r.text("paramListStr"), ids))
        r.refuse();
}

} // namespace

ArchiveRequest::Grid ArchiveRequestReader::grid(const t_GetArray &params)
{
    ArchiveRequest::Grid request;
    RequestReader r(params, ArchiveRequest::listRefusal());
    readRange(r, &request.range, &request.startDate, &request.startTime, &request.endDate, &request.endTime);
    readIds(r, &request.ids);
    // A number that does not read exactly would name another page, or echo another total.
    constexpr qint64 kIntMin = std::numeric_limits<int>::min();
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    request.pageNum = r.integer("pagenum", 0, kIntMin, kIntMax);
    request.pageSize = r.integer("pagesize", 0, kIntMin, kIntMax);
    // Any nonzero number turns paging on; when the field is absent the value is 0 and paging stays
    // off.
    request.paging = r.integer("paggination", 0) != 0;
    // Gets -1 when the field is absent.
    request.knownTotal = r.integer("calculatedTotalRows", -1, kIntMin, kIntMax);
    request.refusal = r.refusal();
    return request;
}

ArchiveRequest::Report ArchiveRequestReader::report(const t_GetArray &params)
{
    ArchiveRequest::Report request;
    RequestReader r(params, ArchiveRequest::listRefusal());
    // The report's bounds are the whole date texts.
    const QString startDate = r.text("startDate");
    const QString endDate = r.text("endDate");
    request.range.start = startDate;
    request.range.end = endDate;
    request.range.hasStart = !startDate.isEmpty();
    request.range.hasEnd = !endDate.isEmpty();
    const QString groupingName = r.text("groupingType");
    readIds(r, &request.ids);
    const qint64 minutes = r.integer("groupingMinutesVal", 0);
    // With an unknown grouping every interval would be empty and unbounded; say so instead.
    ArchiveGrouping::Kind grouping = ArchiveGrouping::Hours;
    // When the name is unknown, grouping stays Hours and only the refusal tells that it was not
    // read.
    if (!ArchiveGrouping::fromName(groupingName, &grouping))
        r.refuse(ArchiveRequest::groupingRefusal());
    // Minutes outside 1..60 become 0, so 90 or 0 gives 0, while 15 stays 15.
    request.grouping = ArchiveGrouping(grouping, minutes < 1 || minutes > 60 ? 0 : int(minutes));
    request.refusal = r.refusal();
    return request;
}

ArchiveRequest::Csv ArchiveRequestReader::csv(const t_GetArray &params)
{
    ArchiveRequest::Csv request;
    RequestReader r(params, ArchiveRequest::listRefusal());
    readRange(r, &request.range, &request.startDate, &request.startTime, &request.endDate, &request.endTime);
    request.colNames = r.raw("colNamesStr");
    // When colSep is absent, the separator keeps the default that Csv gives it.
    request.colSep = r.raw("colSep", request.colSep);
    // A decimal point unless decSep is given and is not exactly "."; "," or an empty text gives
    // false.
    request.pointDecimal = !r.has("decSep") || r.raw("decSep") == ".";
    readIds(r, &request.ids);
    request.refusal = r.refusal();
    return request;
}
