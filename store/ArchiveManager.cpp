#include "ArchiveManager.h"

#include "ArchiveBound.h"
#include "ArchiveCsvFile.h"
#include "ArchiveCsvWriter.h"
#include "ArchiveGridWriter.h"
#include "ArchiveQuery.h"
#include "ArchiveReportWalk.h"
#include "ArchiveReportWriter.h"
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
#include <QVariant>

#include <limits>
#include <optional>

ArchiveManager::ArchiveManager(QObject *parent) : QObject(parent), m_csvFile(new ArchiveCsvFile(this))
{
}

ArchiveManager::~ArchiveManager() = default;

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

static QByteArray queryError(const QSqlQuery &query)
{
    return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
}

void ArchiveManager::setReplyLimit(qint64 bytes)
{
    m_replyLimit = bytes;
}

// The reply's bytes are those of the pivot walked row by row: "Rows" and "ChartData" of the page,
// "rowsCnt" and the total of time stamps that are no session break. What is read is what is
// shown: the total is counted by the engine, a page starts after the last time stamp of the
// pages before it, and its rows are grouped here.
QByteArray ArchiveManager::grid(const ArchiveRequest::Grid &request)
{
    if (!request.refusal.isEmpty())
        return request.refusal;
    const QStringList &ids = request.ids;
    const ArchiveRequest::Range &range = request.range;
    Database scope;
    QSqlQuery query(scope.handle());
    // Without ids the statement has no filter; the engine's refusal is the reply.
    if (ids.isEmpty() &&
        !ArchiveQuery::run(query, ArchiveQuery::pivot(ids, request.startDate, request.startTime, request.endDate,
                                                      request.endTime)))
        return queryError(query);
    ArchiveQuery::Plan plan;
    if (!ArchiveQuery::plan(query, ids, &plan))
        return queryError(query);
    const std::optional<qint64> first = plan.first;

    // A row is on the page when the number of earlier rows that are no session break lies in
    // [low, high): a session break takes no place, so every other row is on exactly one page.
    qint64 low = 0;
    qint64 high = std::numeric_limits<qint64>::max();
    if (request.paging) {
        const qint64 offset = request.pageNum * request.pageSize;
        low = qMax<qint64>(offset, 0);
        high = offset + request.pageSize;
    }
    bool walk = !plan.distinct.isEmpty() && high > low;

    qint64 total = request.knownTotal;
    if (request.paging && request.knownTotal == -1) {
        total = 0;
        if (!plan.distinct.isEmpty()) {
            if (!ArchiveQuery::run(query, ArchiveQuery::timeStampCount(plan.distinct, first, range.start, range.end,
                                                                      range.hasStart, range.hasEnd)))
                return queryError(query);
            if (query.next())
                total = query.value(0).toLongLong();
        }
    }
    // The rowid of a row of the last time stamp before the page.
    QVariant after;
    bool afterNull = false;
    if (walk && low > 0) {
        if (!ArchiveQuery::run(query, ArchiveQuery::timeStampAt(plan.distinct, first, low - 1, range.start, range.end,
                                                                range.hasStart, range.hasEnd)))
            return queryError(query);
        if (query.next()) {
            afterNull = SqlValueOrder::isNull(query.value(0));
            after = query.value(1);
        } else {
            walk = false;
        }
    }
    // The page begins after the last time stamp before it, in the engine's order of dateTime.
    ArchiveQuery::After from = ArchiveQuery::After::Start;
    if (low > 0)
        from = afterNull ? ArchiveQuery::After::Null : ArchiveQuery::After::Bound;

    ArchiveGridWriter writer(ids);
    const ArchiveBound bound(m_replyLimit, range);
    if (walk) {
        if (!ArchiveQuery::run(query,
                               ArchiveQuery::rows(plan.distinct, range.start, range.end, range.hasStart, range.hasEnd,
                                                  from),
                               from == ArchiveQuery::After::Bound ? after : QVariant()))
            return queryError(query);
        ArchiveWalk rows(&query, plan.positions, ids.size());
        // Every row written is no session break: the count of such rows before the next is low + written.
        while (low + writer.written() < high && rows.next()) {
            writer.add(rows);
            if (bound.passedBy(writer.size()))
                return bound.refusal();
        }
        if (query.lastError().isValid())
            return queryError(query);
    }
    if (!request.paging && request.knownTotal == -1)
        total = writer.written();
    return writer.finish(total);
}

QByteArray ArchiveManager::report(const ArchiveRequest::Report &request)
{
    if (!request.refusal.isEmpty())
        return request.refusal;
    const QStringList &ids = request.ids;
    Database scope;
    QSqlQuery query(scope.handle());
    if (ids.isEmpty() && !ArchiveQuery::run(query, ArchiveQuery::report(ids, request.range.start, request.range.end)))
        return queryError(query);
    ArchiveQuery::Plan plan;
    if (!ArchiveQuery::plan(query, ids, &plan))
        return queryError(query);

    std::optional<ArchiveReportWriter> writer;
    writer.emplace(ids, request.grouping);
    const ArchiveBound bound(m_replyLimit, request.range);
    // The stored order of dateTime is time order where every time stamp is written alike, and
    // it needs no sort; the first time stamp found earlier than the one before it sends the
    // walk back to the start, in the engine's order of Unix time.
    for (bool byUnixTime : {false, true}) {
        if (plan.distinct.isEmpty())
            break;
        if (!ArchiveQuery::run(
                query, ArchiveQuery::reportRows(plan.distinct, request.range.start, request.range.end, byUnixTime)))
            return queryError(query);
        ArchiveReportWalk walk(&query, plan.positions, ids.size());
        while (walk.next()) {
            writer->add(walk.unixTime(), walk.minima(), walk.has());
            if (bound.passedBy(writer->size()))
                return bound.refusal();
        }
        if (walk.outOfOrder()) {
            writer.emplace(ids, request.grouping);
            continue;
        }
        if (query.lastError().isValid())
            return queryError(query);
        break;
    }
    QByteArray reply = writer->finish();
    if (bound.passedBy(reply.size()))
        return bound.refusal();
    return reply;
}

QByteArray ArchiveManager::csv(const ArchiveRequest::Csv &request)
{
    quint64 generation = 0;
    if (!m_csvFile->begin(&generation))
        return buildErrorJson(QStringLiteral("Generating in progress"));
    if (!request.refusal.isEmpty()) {
        m_csvFile->fail(generation);
        return request.refusal;
    }

    const QStringList &ids = request.ids;
    const ArchiveRequest::Range &range = request.range;
    std::unique_ptr<QTemporaryFile> file;
    {
        Database scope;
        QSqlQuery query(scope.handle());
        // Without ids the statement has no filter; the engine's refusal is the reply.
        ArchiveQuery::Plan plan;
        const bool refused =
            ids.isEmpty() && !ArchiveQuery::run(query, ArchiveQuery::pivot(ids, request.startDate, request.startTime,
                                                                           request.endDate, request.endTime));
        if (refused || !ArchiveQuery::plan(query, ids, &plan) ||
            (!plan.distinct.isEmpty() &&
             !ArchiveQuery::run(query, ArchiveQuery::rows(plan.distinct, range.start, range.end, range.hasStart,
                                                          range.hasEnd)))) {
            m_csvFile->fail(generation);
            return queryError(query);
        }

        file = std::make_unique<QTemporaryFile>();
        const QByteArray &colNames = request.colNames;
        // Every write is checked: a full disk must not leave a truncated file behind a success.
        bool ok = file->open() && file->write(colNames) == colNames.size() && file->write("\r\n", 2) == 2;
        if (ok && !plan.distinct.isEmpty()) {
            ArchiveWalk rows(&query, plan.positions, ids.size());
            ArchiveCsvWriter writer(file.get(), ids.size(), request.colSep, request.pointDecimal);
            while (ok && rows.next())
                ok = writer.add(rows);
            ok = ok && !query.lastError().isValid() && writer.finish();
        }
        ok = ok && file->flush();
        if (!ok) {
            file.reset();
            m_csvFile->fail(generation);
            return buildErrorJson(QStringLiteral("Unable to create file"));
        }
    }
    // A later generation may have taken over after the busy window; this file is then not wanted.
    if (!m_csvFile->install(generation, std::move(file)))
        return buildErrorJson(QStringLiteral("Generating in progress"));
    return plainSuccessJson();
}

std::unique_ptr<QFile> ArchiveManager::openCsvFile() const { return m_csvFile->open(); }

QByteArray ArchiveManager::deleteArchivedData()
{
    Database scope;
    QSqlQuery query(scope.handle());
    if (!query.exec(QStringLiteral("DELETE FROM ArchiveData")))
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    return plainSuccessJson();
}
