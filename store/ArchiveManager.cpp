#include "ArchiveManager.h"

#include "ArchiveQuery.h"
#include "ArchiveText.h"
#include "ArchiveWalk.h"
#include "Database.h"
#include "JsonReply.h"
#include "SqlValueOrder.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryFile>
#include <QThread>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

static const qint64 kCsvBusyWindowMs = 120000;
// The CSV lines gathered before they go to the file.
static const qint64 kCsvWriteBytes = 1024 * 1024;

static qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ArchiveManager::ArchiveManager(QObject *parent)
    : QObject(parent),
      groupingTypes{QStringLiteral("minutes"), QStringLiteral("hours"), QStringLiteral("days"),
                    QStringLiteral("weeks")},
      m_clock(steadyMs)
{
}

ArchiveManager::~ArchiveManager()
{
    QMutexLocker lock(&m_csvMutex);
    delete csvFile;
    csvFile = nullptr;
}

void ArchiveManager::setClock(Clock clock)
{
    QMutexLocker lock(&m_csvMutex);
    m_clock = std::move(clock);
}

QByteArray ArchiveManager::getArchGeneralInfo()
{
    Database scope;
    QSqlQuery info(scope.handle());
    info.setForwardOnly(true);
    if (!info.exec(ArchiveQuery::generalInfoSql()))
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(info.lastError()));
    QSqlQuery parameters(scope.handle());
    parameters.setForwardOnly(true);
    if (!parameters.exec(ArchiveQuery::parametersSql()))
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(parameters.lastError()));

    QString reply = QStringLiteral("{\"generalInfo\":");
    reply += info.next() ? JsonReply::rowObject(info) : QStringLiteral("{}");
    reply += QStringLiteral(",\"parametersGroup\":[");
    bool first = true;
    while (parameters.next()) {
        if (!first)
            reply += QLatin1Char(',');
        first = false;
        reply += JsonReply::rowObject(parameters);
    }
    reply += QStringLiteral("]}");
    return reply.toUtf8();
}

namespace {

// The chosen ids as the reads use them. Any 64-bit integer can be an id (a script may store a
// negative one), so a position whose id names no parameter of an existing device, whose rows the
// pivot's joins left out, is simply absent from positions.
struct IdPlan
{
    // Per configured id, the list positions that show it.
    QHash<qint64, QVector<int>> positions;
    // The configured ids that are read, each once, in list order.
    QVector<qint64> distinct;
    // The first position's id when it is configured: its flag marks the session breaks.
    std::optional<qint64> first;
};

bool planIds(QSqlQuery &query, const QStringList &ids, IdPlan *plan)
{
    QVector<std::optional<qint64>> numbers;
    QVector<qint64> asked;
    for (const QString &id : ids) {
        bool ok = false;
        // The pivot compared the text with the integer column: "007" is 7, "-0" is 0, and an id
        // beyond 64 bits matches nothing.
        const qint64 n = id.toLongLong(&ok);
        numbers.append(ok ? std::optional<qint64>(n) : std::nullopt);
        if (ok && !asked.contains(n))
            asked.append(n);
    }
    if (asked.isEmpty())
        return true;
    query.setForwardOnly(true);
    if (!query.exec(ArchiveQuery::configuredSql(asked)))
        return false;
    QVector<qint64> configured;
    while (query.next())
        configured.append(query.value(0).toLongLong());
    for (int k = 0; k < numbers.size(); ++k) {
        if (numbers.at(k) && configured.contains(*numbers.at(k)))
            plan->positions[*numbers.at(k)].append(k);
    }
    for (const qint64 n : asked) {
        if (configured.contains(n))
            plan->distinct.append(n);
    }
    if (!numbers.isEmpty() && numbers.first() && configured.contains(*numbers.first()))
        plan->first = numbers.first();
    return true;
}

// A cell of the grid and of the CSV file by the average flag rounded: the value where it is 0,
// "---" where it is 2, and "???" for any other.
void appendCell(ArchiveText *out, int rounded, const char *value, int length)
{
    if (rounded == 0)
        out->append(value, length);
    else if (rounded == 2)
        out->appendLiteral("---");
    else
        out->appendLiteral("???");
}

QByteArray queryError(const QSqlQuery &query)
{
    return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
}

QByteArray tooLarge(const QString &start, const QString &end, qint64 limit)
{
    return buildErrorJson(QStringLiteral("Reply too large"),
                          QStringLiteral("The readings from %1 to %2 make a reply of more than %3 bytes; "
                                         "choose a shorter range or fewer parameters.")
                              .arg(start.isEmpty() ? QStringLiteral("the archive's start") : start.trimmed(),
                                   end.isEmpty() ? QStringLiteral("the archive's end") : end.trimmed())
                              .arg(limit));
}

} // namespace

void ArchiveManager::setReplyLimit(qint64 bytes)
{
    m_replyLimit = bytes;
}

// The reply's bytes are those of the pivot walked row by row: "Rows" and "ChartData" of the page,
// "rowsCnt" and the total of time stamps that are no session break. What is read is what is
// shown: the total is counted by the engine, a page starts after the last time stamp of the
// pages before it, and its rows are grouped here.
QByteArray ArchiveManager::getArchGridData(const t_GetArray &params)
{
    const QString startDate = RequestParams::text(params, "startDate");
    const QString startTime = RequestParams::text(params, "startTime");
    const QString endDate = RequestParams::text(params, "endDate");
    const QString endTime = RequestParams::text(params, "endTime");
    // A number that does not read exactly would name another page, or echo another total.
    constexpr qint64 kIntMin = std::numeric_limits<int>::min();
    constexpr qint64 kIntMax = std::numeric_limits<int>::max();
    qint64 pageNum = 0;
    qint64 pageSize = 0;
    qint64 pagingFlag = 0;
    qint64 knownTotal = -1;
    QStringList ids;
    if (!RequestParams::exactInteger(params, "pagenum", 0, kIntMin, kIntMax, &pageNum) ||
        !RequestParams::exactInteger(params, "pagesize", 0, kIntMin, kIntMax, &pageSize) ||
        !RequestParams::exactInteger(params, "paggination", 0, &pagingFlag) ||
        !RequestParams::exactInteger(params, "calculatedTotalRows", -1, kIntMin, kIntMax, &knownTotal) ||
        !ArchiveQuery::readIds(RequestParams::text(params, "paramListStr"), &ids))
        return buildErrorJson(QStringLiteral("Parameters list error."));
    const bool paging = pagingFlag != 0;

    const bool hasStart = !startDate.isEmpty();
    const bool hasEnd = !endDate.isEmpty();
    const QString start = startDate + QLatin1Char(' ') + startTime;
    const QString end = endDate + QLatin1Char(' ') + endTime;
    Database scope;
    QSqlQuery query(scope.handle());
    // Without ids the statement has no filter; the engine's refusal is the reply.
    if (ids.isEmpty() && !ArchiveQuery::run(query, ArchiveQuery::pivot(ids, startDate, startTime, endDate, endTime)))
        return queryError(query);
    IdPlan plan;
    if (!planIds(query, ids, &plan))
        return queryError(query);
    const std::optional<qint64> first = plan.first;

    // A row is on the page when the number of earlier rows that are no session break lies in
    // [low, high): a session break takes no place, so every other row is on exactly one page.
    qint64 low = 0;
    qint64 high = std::numeric_limits<qint64>::max();
    if (paging) {
        const qint64 offset = pageNum * pageSize;
        low = qMax<qint64>(offset, 0);
        high = offset + pageSize;
    }
    bool walk = !plan.distinct.isEmpty() && high > low;

    qint64 total = knownTotal;
    if (paging && knownTotal == -1) {
        total = 0;
        if (!plan.distinct.isEmpty()) {
            if (!ArchiveQuery::run(query,
                                   ArchiveQuery::timeStampCount(plan.distinct, first, start, end, hasStart, hasEnd)))
                return queryError(query);
            if (query.next())
                total = query.value(0).toLongLong();
        }
    }
    QVariant after;
    if (walk && low > 0) {
        if (!ArchiveQuery::run(
                query, ArchiveQuery::timeStampAt(plan.distinct, first, low - 1, start, end, hasStart, hasEnd)))
            return queryError(query);
        if (query.next())
            after = query.value(0);
        else
            walk = false;
        // The driver gives the empty blob as a null byte array, which it would bind as NULL.
        if (after.type() == QVariant::ByteArray && after.isNull())
            after = QVariant(QByteArray(""));
    }
    // The page begins after the last time stamp before it, in the engine's order of dateTime.
    ArchiveQuery::After from = ArchiveQuery::After::Start;
    if (low > 0)
        from = SqlValueOrder::isNull(after) ? ArchiveQuery::After::Null : ArchiveQuery::After::Bound;

    QVector<QByteArray> valueKeys;
    QVector<QByteArray> flagKeys;
    for (const QString &id : ids) {
        valueKeys << ",\"" + id.toLatin1() + "\":\"";
        flagKeys << "\",\"" + id.toLatin1() + "_flag\":\"";
    }
    ArchiveText grid(m_replyLimit);
    ArchiveText chart(m_replyLimit);
    qint64 written = 0;
    if (walk) {
        if (!ArchiveQuery::run(query, ArchiveQuery::rows(plan.distinct, start, end, hasStart, hasEnd, from),
                               from == ArchiveQuery::After::Bound ? after : QVariant()))
            return queryError(query);
        ArchiveWalk rows(&query, plan.positions, ids.size());
        char value[ArchiveText::kNumberBytes];
        char flag[ArchiveText::kNumberBytes];
        // Every row written is no session break: the count of such rows before the next is low + written.
        while (low + written < high && rows.next()) {
            const bool sessionBreak = rows.isSessionBreak();
            const QString dateTime = rows.dateTime();
            if (chart.size() > 0)
                chart.append(',');
            chart.appendLiteral("{\"dateTime\":\"");
            chart.appendJsonText(dateTime);
            chart.append('"');
            if (!sessionBreak) {
                if (written > 0)
                    grid.append(',');
                grid.appendLiteral("{\"dateTime\":\"");
                grid.appendJsonText(dateTime);
                grid.append('"');
            }
            for (int k = 0; k < ids.size(); ++k) {
                const int valueLength = rows.hasValue(k) ? ArchiveText::formatNumber(rows.value(k), value) : 0;
                const int flagLength = rows.hasFlag(k) ? ArchiveText::formatNumber(rows.flag(k), flag) : 0;
                chart.append(valueKeys.at(k));
                chart.append(value, valueLength);
                chart.append(flagKeys.at(k));
                chart.append(flag, flagLength);
                chart.append('"');
                if (!sessionBreak) {
                    grid.append(valueKeys.at(k));
                    appendCell(&grid, rows.roundedFlag(k), value, valueLength);
                    grid.append('"');
                }
            }
            chart.append('}');
            if (!sessionBreak) {
                grid.append('}');
                ++written;
            }
            if (m_replyLimit >= 0 && grid.size() + chart.size() > m_replyLimit)
                return tooLarge(hasStart ? start : QString(), hasEnd ? end : QString(), m_replyLimit);
        }
        if (query.lastError().isValid())
            return queryError(query);
    }
    if (!paging && knownTotal == -1)
        total = written;

    ArchiveText reply;
    reply.appendLiteral("{\"Rows\":[");
    reply.appendText(std::move(grid));
    reply.appendLiteral("], \"ChartData\":[");
    reply.appendText(std::move(chart));
    reply.appendLiteral("], \"rowsCnt\":");
    reply.appendInteger(written);
    reply.appendLiteral(", \"calculatedTotalRows\":");
    reply.appendInteger(total);
    reply.append('}');
    return reply.take();
}

QDateTime ArchiveManager::intervalStart(qint64 unixTime, const QString &groupingType, int minutes)
{
    const QDateTime at = QDateTime::fromSecsSinceEpoch(unixTime, Qt::UTC);
    const QTime time = at.time();
    if (groupingType == QLatin1String("minutes")) {
        const int step = minutes > 0 ? minutes : 10;
        return QDateTime(at.date(), QTime(time.hour(), time.minute() - time.minute() % step, 0), Qt::UTC);
    }
    if (groupingType == QLatin1String("hours"))
        return QDateTime(at.date(), QTime(time.hour(), 0, 0), Qt::UTC);
    if (groupingType == QLatin1String("days"))
        return QDateTime(at.date(), QTime(0, 0, 0), Qt::UTC);
    if (groupingType == QLatin1String("weeks"))
        return QDateTime(at.date().addDays(1 - at.date().dayOfWeek()), QTime(0, 0, 0), Qt::UTC);
    return QDateTime();
}

static qint64 spanSeconds(const QString &groupingType, int minutes)
{
    if (groupingType == QLatin1String("minutes"))
        return qint64(minutes) * 60;
    if (groupingType == QLatin1String("hours"))
        return 3600;
    if (groupingType == QLatin1String("days"))
        return 86400;
    if (groupingType == QLatin1String("weeks"))
        return 604800;
    return 0;
}

QDateTime ArchiveManager::intervalEnd(const QDateTime &start, const QString &groupingType, int minutes)
{
    if (!start.isValid())
        return QDateTime();
    const qint64 span = spanSeconds(groupingType, minutes);
    const bool wholeSpan = groupingType == QLatin1String("minutes") || groupingType == QLatin1String("hours");
    return start.addSecs(wholeSpan ? span : span - 1);
}

namespace {

struct ParameterStats
{
    bool any = false;
    double min = 0;
    qint64 minTime = 0;
    double max = 0;
    qint64 maxTime = 0;
    double sum = 0;
    qint64 count = 0;
};

} // namespace

QByteArray ArchiveManager::getReportGridData(const t_GetArray &params)
{
    const QString startDate = RequestParams::text(params, "startDate");
    const QString endDate = RequestParams::text(params, "endDate");
    const QString groupingType = RequestParams::text(params, "groupingType");
    qint64 minutesRead = 0;
    QStringList ids;
    if (!RequestParams::exactInteger(params, "groupingMinutesVal", 0, &minutesRead) ||
        !ArchiveQuery::readIds(RequestParams::text(params, "paramListStr"), &ids))
        return buildErrorJson(QStringLiteral("Parameters list error."));
    const int minutes = minutesRead < 1 || minutesRead > 60 ? 10 : int(minutesRead);
    // With an unknown grouping every interval would be empty and unbounded; say so instead.
    if (!groupingTypes.contains(groupingType))
        return buildErrorJson(QStringLiteral("Grouping type error."));

    Database scope;
    QSqlQuery query(scope.handle());
    if (ids.isEmpty() && !ArchiveQuery::run(query, ArchiveQuery::report(ids, startDate, endDate)))
        return queryError(query);
    IdPlan plan;
    if (!planIds(query, ids, &plan))
        return queryError(query);

    const qint64 span = spanSeconds(groupingType, minutes);
    std::vector<ParameterStats> stats(size_t(ids.size()));
    ArchiveText reply(m_replyLimit);
    reply.append('[');
    bool open = false;
    qint64 startSecs = 0;
    QVector<QByteArray> names;
    for (const QString &id : ids)
        names << id.toLatin1();

    auto writeInterval = [&]() {
        const QDateTime start = QDateTime::fromSecsSinceEpoch(startSecs, Qt::UTC);
        reply.appendLiteral("{\"timeRangeFrom\":\"");
        reply.append(ArchiveText::reportTime(startSecs));
        reply.appendLiteral("\",\"timeRangeTo\":\"");
        reply.append(ArchiveText::reportTime(intervalEnd(start, groupingType, minutes).toSecsSinceEpoch()));
        reply.appendLiteral("\",");
        for (int k = 0; k < ids.size(); ++k) {
            const ParameterStats &s = stats[size_t(k)];
            const QByteArray &p = names.at(k);
            if (k > 0)
                reply.append(',');
            if (s.any) {
                reply.appendLiteral("\"minDateTime_");
                reply.append(p);
                reply.appendLiteral("\":\"");
                reply.append(ArchiveText::reportTime(s.minTime));
                reply.appendLiteral("\",\"minValue_");
                reply.append(p);
                reply.appendLiteral("\":");
                reply.appendJsonNumber(s.min);
                reply.appendLiteral(",\"maxDateTime_");
                reply.append(p);
                reply.appendLiteral("\":\"");
                reply.append(ArchiveText::reportTime(s.maxTime));
                reply.appendLiteral("\",\"maxValue_");
                reply.append(p);
                reply.appendLiteral("\":");
                reply.appendJsonNumber(s.max);
                reply.appendLiteral(",\"avg_");
                reply.append(p);
                reply.appendLiteral("\":");
                reply.appendJsonNumber(s.sum / double(s.count));
            } else {
                reply.appendLiteral("\"minDateTime_");
                reply.append(p);
                reply.appendLiteral("\":\"---\",\"minValue_");
                reply.append(p);
                reply.appendLiteral("\":\"---\",\"maxDateTime_");
                reply.append(p);
                reply.appendLiteral("\":\"---\",\"maxValue_");
                reply.append(p);
                reply.appendLiteral("\":\"---\",\"avg_");
                reply.append(p);
                reply.appendLiteral("\":\"---\"");
            }
        }
        reply.append('}');
    };

    // One time stamp's smallest good value per position, as MIN gave it per group.
    auto feed = [&](qint64 time, const std::vector<double> &minima, const std::vector<bool> &has) {
        if (!open || time >= startSecs + span) {
            if (open) {
                writeInterval();
                reply.append(',');
            }
            open = true;
            startSecs = intervalStart(time, groupingType, minutes).toSecsSinceEpoch();
            for (ParameterStats &s : stats)
                s = ParameterStats();
        }
        for (size_t k = 0; k < stats.size(); ++k) {
            if (!has[k])
                continue;
            const double value = minima[k];
            ParameterStats &s = stats[k];
            if (!s.any) {
                s.any = true;
                s.min = s.max = value;
                s.minTime = s.maxTime = time;
            } else {
                if (value < s.min) {
                    s.min = value;
                    s.minTime = time;
                }
                if (value > s.max) {
                    s.max = value;
                    s.maxTime = time;
                }
            }
            s.sum += value;
            ++s.count;
        }
    };

    // The stored order of dateTime is time order where every time stamp is written alike, and
    // it needs no sort; the first time stamp found earlier than the one before it sends the
    // walk back to the start, in the engine's order of Unix time.
    for (bool byUnixTime : {false, true}) {
        if (plan.distinct.isEmpty())
            break;
        if (!ArchiveQuery::run(query, ArchiveQuery::reportRows(plan.distinct, startDate, endDate, byUnixTime)))
            return queryError(query);
        const QHash<qint64, QVector<int>> &positions = plan.positions;
        std::vector<double> minima(stats.size());
        std::vector<bool> has(stats.size());
        // Each position's smallest value so far at the time stamp, ranked as MIN ranks it
        // (numbers before texts before blobs), read as a number once the time stamp is complete.
        std::vector<QVariant> smallest(stats.size());
        auto readMinima = [&]() {
            for (size_t k = 0; k < smallest.size(); ++k) {
                if (has[k])
                    minima[k] = smallest[k].toDouble();
            }
        };
        bool inGroup = false;
        bool outOfOrder = false;
        QVariant groupKey;
        qint64 groupTime = 0;
        while (query.next()) {
            const QVariant key = query.value(1);
            if (!inGroup || !ArchiveWalk::sameTimeStamp(key, groupKey)) {
                const qint64 time = query.value(0).toLongLong();
                if (inGroup) {
                    if (time < groupTime) {
                        outOfOrder = true;
                        break;
                    }
                    readMinima();
                    feed(groupTime, minima, has);
                    if (reply.overLimit())
                        return tooLarge(startDate, endDate, m_replyLimit);
                }
                inGroup = true;
                groupKey = key;
                groupTime = time;
                std::fill(has.begin(), has.end(), false);
            }
            const QVariant cell = query.value(3);
            const auto it = positions.constFind(query.value(2).toLongLong());
            if (SqlValueOrder::isNull(cell) || it == positions.constEnd())
                continue;
            for (const int k : it.value()) {
                if (!has[size_t(k)] || SqlValueOrder::compare(cell, smallest[size_t(k)]) < 0) {
                    smallest[size_t(k)] = cell;
                    has[size_t(k)] = true;
                }
            }
        }
        if (outOfOrder) {
            reply = ArchiveText(m_replyLimit);
            reply.append('[');
            open = false;
            continue;
        }
        if (query.lastError().isValid())
            return queryError(query);
        if (inGroup) {
            readMinima();
            feed(groupTime, minima, has);
        }
        break;
    }
    // A range without rows has no interval to write: the reply is an empty list.
    if (open)
        writeInterval();
    reply.append(']');
    if (reply.overLimit())
        return tooLarge(startDate, endDate, m_replyLimit);
    return reply.take();
}

void ArchiveManager::failCsv(quint64 generation)
{
    QMutexLocker lock(&m_csvMutex);
    if (generation == m_csvGeneration)
        csvBusy = false;
}

QByteArray ArchiveManager::generateCSVFile(const t_GetArray &params)
{
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_csvMutex);
        const qint64 now = m_clock();
        if (csvBusy && csvTimer >= 0 && now - csvTimer < kCsvBusyWindowMs)
            return buildErrorJson(QStringLiteral("Generating in progress"));
        if (csvFile) {
            csvFile->deleteLater();
            csvFile = nullptr;
        }
        csvBusy = true;
        csvTimer = now;
        generation = ++m_csvGeneration;
    }

    const QString startDate = RequestParams::text(params, "startDate");
    const QString startTime = RequestParams::text(params, "startTime");
    const QString endDate = RequestParams::text(params, "endDate");
    const QString endTime = RequestParams::text(params, "endTime");
    const QByteArray colNames = RequestParams::raw(params, "colNamesStr");
    const QByteArray colSep = RequestParams::has(params, "colSep") ? RequestParams::raw(params, "colSep")
                                                                   : QByteArrayLiteral(",");
    const bool pointDecimal = !RequestParams::has(params, "decSep") || RequestParams::raw(params, "decSep") == ".";

    QStringList ids;
    if (!ArchiveQuery::readIds(RequestParams::text(params, "paramListStr"), &ids)) {
        failCsv(generation);
        return buildErrorJson(QStringLiteral("Parameters list error."));
    }

    QByteArray reply;
    std::unique_ptr<QTemporaryFile> file;
    {
        Database scope;
        QSqlQuery query(scope.handle());
        // Without ids the statement has no filter; the engine's refusal is the reply.
        IdPlan plan;
        const bool refused =
            ids.isEmpty() && !ArchiveQuery::run(query, ArchiveQuery::pivot(ids, startDate, startTime, endDate, endTime));
        if (refused || !planIds(query, ids, &plan) ||
            (!plan.distinct.isEmpty() &&
             !ArchiveQuery::run(query, ArchiveQuery::rows(plan.distinct, startDate + QLatin1Char(' ') + startTime,
                                                          endDate + QLatin1Char(' ') + endTime, !startDate.isEmpty(),
                                                          !endDate.isEmpty())))) {
            failCsv(generation);
            return queryError(query);
        }

        file = std::make_unique<QTemporaryFile>();
        // Every write is checked: a full disk must not leave a truncated file behind a success.
        bool ok = file->open() && file->write(colNames) == colNames.size() && file->write("\r\n", 2) == 2;
        if (ok && !plan.distinct.isEmpty()) {
            ArchiveWalk rows(&query, plan.positions, ids.size());
            ArchiveText lines;
            char value[ArchiveText::kNumberBytes];
            while (ok && rows.next()) {
                if (rows.isSessionBreak())
                    continue;
                lines.appendUtf8(rows.dateTime());
                for (int k = 0; k < ids.size(); ++k) {
                    lines.append(colSep);
                    const int flag = rows.roundedFlag(k);
                    const int length =
                        flag == 0 && rows.hasValue(k) ? ArchiveText::formatNumber(rows.value(k), value) : 0;
                    if (!pointDecimal)
                        std::replace(value, value + length, '.', ',');
                    appendCell(&lines, flag, value, length);
                }
                lines.appendLiteral("\r\n");
                if (lines.size() >= kCsvWriteBytes)
                    ok = lines.writeTo(file.get());
            }
            ok = ok && !query.lastError().isValid() && lines.writeTo(file.get());
        }
        ok = ok && file->flush();
        if (!ok) {
            file.reset();
            failCsv(generation);
            return buildErrorJson(QStringLiteral("Unable to create file"));
        }
    }

    // The pooled thread that generated the file may be retired before the download, so the
    // file lives in this object's thread, where its deferred deletion will run.
    file->moveToThread(thread());
    QMutexLocker lock(&m_csvMutex);
    if (generation != m_csvGeneration) {
        // A later generation took over after the busy window; this file is no longer wanted.
        file.release()->deleteLater();
        return buildErrorJson(QStringLiteral("Generating in progress"));
    }
    csvFile = file.release();
    return plainSuccessJson();
}

std::unique_ptr<QFile> ArchiveManager::openCsvFile(quint64 *served) const
{
    QMutexLocker lock(&m_csvMutex);
    if (!csvFile)
        return nullptr;
    // A file is installed only by the generation that counts last, so the count names it.
    if (served)
        *served = m_csvGeneration;
    auto handle = std::make_unique<QFile>(csvFile->fileName());
    if (!handle->open(QIODevice::ReadOnly))
        return nullptr;
    return handle;
}

void ArchiveManager::releaseCsvFile(quint64 served)
{
    QMutexLocker lock(&m_csvMutex);
    // A later generation has begun since: its file, or the one it is still writing, is not ours.
    if (served != m_csvGeneration)
        return;
    if (csvFile) {
        csvFile->deleteLater();
        csvFile = nullptr;
    }
    csvBusy = false;
}

QByteArray ArchiveManager::deleteArchivedData()
{
    Database scope;
    QSqlQuery query(scope.handle());
    if (!query.exec(QStringLiteral("DELETE FROM ArchiveData")))
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    return plainSuccessJson();
}
