#include "ArchiveRequest.h"

#include "ArchiveQuery.h"
#include "JsonReply.h"

#include <limits>

static ArchiveRequest::Range rangeOf(const QString &startDate, const QString &startTime, const QString &endDate,
                                     const QString &endTime)
{
    ArchiveRequest::Range range;
    range.start = startDate + QLatin1Char(' ') + startTime;
    range.end = endDate + QLatin1Char(' ') + endTime;
    range.hasStart = !startDate.isEmpty();
    range.hasEnd = !endDate.isEmpty();
    return range;
}

QByteArray ArchiveRequest::listRefusal()
{
    return buildErrorJson(QStringLiteral("Parameters list error."));
}

ArchiveRequest::Grid ArchiveRequest::grid(const t_GetArray &params)
{
    Grid request;
    bool twice = false;
    request.startDate = RequestParams::text(params, "startDate", QString(), &twice);
    request.startTime = RequestParams::text(params, "startTime", QString(), &twice);
    request.endDate = RequestParams::text(params, "endDate", QString(), &twice);
    request.endTime = RequestParams::text(params, "endTime", QString(), &twice);
    const QString idList = RequestParams::text(params, "paramListStr", QString(), &twice);
    request.range = rangeOf(request.startDate, request.startTime, request.endDate, request.endTime);
    // A number that does not read exactly would name another page, or echo another total.
    constexpr qint64 kIntMin = std::numeric_limits<int>::min();
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    qint64 paging = 0;
    if (twice || !RequestParams::exactInteger(params, "pagenum", 0, kIntMin, kIntMax, &request.pageNum) ||
        !RequestParams::exactInteger(params, "pagesize", 0, kIntMin, kIntMax, &request.pageSize) ||
        !RequestParams::exactInteger(params, "paggination", 0, &paging) ||
        !RequestParams::exactInteger(params, "calculatedTotalRows", -1, kIntMin, kIntMax, &request.knownTotal) ||
        !ArchiveQuery::readIds(idList, &request.ids))
        request.refusal = listRefusal();
    request.paging = paging != 0;
    return request;
}

ArchiveRequest::Report ArchiveRequest::report(const t_GetArray &params, const QStringList &groupingTypes)
{
    Report request;
    bool twice = false;
    const QString startDate = RequestParams::text(params, "startDate", QString(), &twice);
    const QString endDate = RequestParams::text(params, "endDate", QString(), &twice);
    request.range.start = startDate;
    request.range.end = endDate;
    request.range.hasStart = !startDate.isEmpty();
    request.range.hasEnd = !endDate.isEmpty();
    request.groupingType = RequestParams::text(params, "groupingType", QString(), &twice);
    const QString idList = RequestParams::text(params, "paramListStr", QString(), &twice);
    qint64 minutes = 0;
    if (twice || !RequestParams::exactInteger(params, "groupingMinutesVal", 0, &minutes) ||
        !ArchiveQuery::readIds(idList, &request.ids))
        request.refusal = listRefusal();
    // With an unknown grouping every interval would be empty and unbounded; say so instead.
    else if (!groupingTypes.contains(request.groupingType))
        request.refusal = buildErrorJson(QStringLiteral("Grouping type error."));
    request.minutes = minutes < 1 || minutes > 60 ? 10 : int(minutes);
    return request;
}

ArchiveRequest::Csv ArchiveRequest::csv(const t_GetArray &params)
{
    Csv request;
    bool twice = false;
    request.startDate = RequestParams::text(params, "startDate", QString(), &twice);
    request.startTime = RequestParams::text(params, "startTime", QString(), &twice);
    request.endDate = RequestParams::text(params, "endDate", QString(), &twice);
    request.endTime = RequestParams::text(params, "endTime", QString(), &twice);
    request.range = rangeOf(request.startDate, request.startTime, request.endDate, request.endTime);
    request.colNames = RequestParams::raw(params, "colNamesStr", &twice);
    if (RequestParams::has(params, "colSep"))
        request.colSep = RequestParams::raw(params, "colSep", &twice);
    request.pointDecimal =
        !RequestParams::has(params, "decSep") || RequestParams::raw(params, "decSep", &twice) == ".";
    const QString idList = RequestParams::text(params, "paramListStr", QString(), &twice);
    if (twice || !ArchiveQuery::readIds(idList, &request.ids))
        request.refusal = listRefusal();
    return request;
}
