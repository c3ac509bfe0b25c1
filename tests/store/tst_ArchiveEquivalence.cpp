// The archive reads answer with the bytes that the pivot statement and its row walk gave, whatever
// statements they run now. The reference below is that pivot path, kept here only to compare with;
// it reads the request, evaluates the list, runs its statements on a connection of its own and
// writes its texts with nothing of the program it checks.
#include "ArchiveManager.h"
#include "RequestPairs.h"
#include "ArchiveCalls.h"
#include "ArchiveText.h"
#include "Database.h"
#include "SchemaCatalogue.h"

#include <QFile>
#include <QRegularExpression>
#include <QScriptEngine>
#include <QScriptValueIterator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// ---------------------------------------------------------------- the reference: the pivot path

QString g_referencePath;

// A connection of the reference's own to the file the program reads.
QSqlDatabase referenceDatabase()
{
    // The connection is registered once under this name and every later call reuses it, so all
    // reference reads share one handle to the file in g_referencePath. If it cannot be opened, the
    // whole run ends.
    const QString name = QStringLiteral("reference");
    if (!QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(g_referencePath);
        if (!db.open())
            qFatal("reference connection: %s", qPrintable(db.lastError().text()));
    }
    // Returns the registered connection, which is a named one kept apart from the default
    // connection.
    return QSqlDatabase::database(name);
}

// A request value up to its first zero byte, as UTF-8 text.
QString referenceText(const t_GetArray &p, const char *name)
{
    // An absent key gives a null QString, which later reads as an empty date, time or list.
    const auto it = p.constFind(QByteArray(name));
    if (it == p.constEnd())
        return QString();
    // The value ends at its first zero byte, so "22:04\0xx" reads as "22:04".
    const int zero = it.value().indexOf('\0');
    return QString::fromUtf8(zero < 0 ? it.value() : it.value().left(zero));
}

// A request value as a decimal integer: fallback when absent, 0 when it is no number.
int referenceInteger(const t_GetArray &p, const char *name, int fallback = 0)
{
    const auto it = p.constFind(QByteArray(name));
    // Only an absent key yields the fallback.
    if (it == p.constEnd())
        return fallback;
    const int zero = it.value().indexOf('\0');
    bool ok = false;
    const int value = (zero < 0 ? it.value() : it.value().left(zero)).toInt(&ok, 10);
    // A value that is present but not a decimal number, such as "x" or "3a", gives 0, not the
    // fallback. So "calculatedTotalRows=x" counts as a known total of 0 rather than -1.
    return ok ? value : 0;
}

QString referenceEscape(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QStringLiteral("\\\""); break;
        case '\\': out += QStringLiteral("\\\\"); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        case '\b': out += QStringLiteral("\\b"); break;
        case '\f': out += QStringLiteral("\\f"); break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u00") + QString::number(c.unicode(), 16).rightJustified(2, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QString referenceDbError(const QSqlQuery &query)
{
    // Prefers the driver's own message; when that is empty, the combined Qt error text is used
    // instead.
    const QString text = query.lastError().databaseText();
    return text.isEmpty() ? query.lastError().text() : text;
}

// Error replies take the form {"error":true,"message":"..."}, with a "details" member added only
// when details is non-empty. Both are escaped and the result is encoded as UTF-8.
QByteArray referenceError(const QString &message, const QString &details = QString())
{
    QString text = QStringLiteral("{\"error\":true,\"message\":\"") + referenceEscape(message) + QLatin1Char('"');
    if (!details.isEmpty())
        text += QStringLiteral(",\"details\":\"") + referenceEscape(details) + QLatin1Char('"');
    return (text + QLatin1Char('}')).toUtf8();
}

// A double as the replies have always shown it: Qt's shortest 'g' text.
QString referenceNumber(double value)
{
    // NaN and the infinities are written as nan, inf and -inf before the shortest formatting is
    // reached.
    if (std::isnan(value))
        return QStringLiteral("nan");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("inf") : QStringLiteral("-inf");
    // This gives the shortest text that reads back to the same double, so 0.1 gives "0.1" rather
    // than a 17-digit expansion.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString referenceJsonNumber(double value)
{
    // JSON has no literal for NaN or infinity, so report figures that are not finite are written
    // as null.
    return std::isfinite(value) ? referenceNumber(value) : QStringLiteral("null");
}

// The list evaluated as script: an array whose enumerable elements, in index order, are the ids;
// an element that is no decimal integer refuses the list, as the reads do.
bool referenceIds(const QString &paramListStr, QStringList *ids)
{
    // A fresh engine is made on each call, so nothing one list defines is visible when the next
    // list is evaluated.
    QScriptEngine engine;
    const QScriptValue list = engine.evaluate(paramListStr, QString(), 1);
    // A script error (for "x", an undefined name) or any non-array result (for "5") refuses the
    // list. "[]" is accepted and gives no ids.
    if (engine.hasUncaughtException() || !list.isArray())
        return false;
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]+$"));
    QScriptValueIterator it(list);
    while (it.hasNext()) {
        it.next();
        // The iterator also visits the array's non-enumerable length property; skipping flagged
        // properties leaves only the elements. A hole, as in [3,,4], is no property at all, so
        // that list gives ids 3 and 4.
        if (it.flags() & QScriptValue::SkipInEnumeration)
            continue;
        // Each element is judged by its string form. '01' and '-0' pass as written, 2.5 becomes
        // "2.5" and refuses the whole list, and duplicates such as [1,1] are kept.
        const QString id = it.value().toString();
        if (!decimal.match(id).hasMatch())
            return false;
        *ids << id;
    }
    return true;
}

QDateTime referenceIntervalStart(qint64 unixTime, const QString &type, int minutes)
{
    // Floors a Unix time to the start of its interval in UTC, dropping the seconds. Minutes floor
    // within the hour: 22:17:40 with 7 gives 17 - 17 % 7 = 14, so 22:14:00, and buckets restart at
    // every full hour. Weeks step back to Monday, since dayOfWeek counts Monday as 1.
    const QDateTime at = QDateTime::fromSecsSinceEpoch(unixTime, Qt::UTC);
    const QTime t = at.time();
    if (type == QLatin1String("minutes"))
        return QDateTime(at.date(), QTime(t.hour(), t.minute() - t.minute() % minutes, 0), Qt::UTC);
    if (type == QLatin1String("hours"))
        return QDateTime(at.date(), QTime(t.hour(), 0, 0), Qt::UTC);
    if (type == QLatin1String("days"))
        return QDateTime(at.date(), QTime(0, 0, 0), Qt::UTC);
    if (type == QLatin1String("weeks"))
        return QDateTime(at.date().addDays(1 - at.date().dayOfWeek()), QTime(0, 0, 0), Qt::UTC);
    // An unknown type gives an invalid QDateTime; referenceReport refuses other types before
    // calling this.
    return QDateTime();
}

// Gives the time shown as timeRangeTo. For minutes and hours it equals the next interval's start
// (22:14 with 7 gives 22:21:00). Days add 86399 s and end at 23:59:59 the same day. Every other
// type, weeks included, adds 604799 s, ending on Sunday at 23:59:59.
QDateTime referenceIntervalEnd(const QDateTime &start, const QString &type, int minutes)
{
    if (type == QLatin1String("minutes"))
        return start.addSecs(qint64(minutes) * 60);
    if (type == QLatin1String("hours"))
        return start.addSecs(3600);
    if (type == QLatin1String("days"))
        return start.addSecs(86399);
    return start.addSecs(604799);
}

// The inner joins keep only rows whose parameter is configured and whose device exists. Rows of
// parameter 7 (not configured) and parameter 6 (device 9 absent) therefore drop out. The trailing
// space lets the WHERE clause follow directly.
const QString kFromJoined = QStringLiteral(
    "FROM"
    "   ArchiveData JOIN ConfiguredParameters ON ArchiveData.idParameter = ConfiguredParameters.idParameters"
    "   JOIN Devices ON ConfiguredParameters.idDevice = Devices.idDevices ");

// Appends the WHERE clause, the bind values in placeholder order, and the grouping. Each bound
// applies only when its flag is set.
void referenceBounds(QString *sql, QStringList *binds, const QString &start, const QString &end, bool hasStart,
                     bool hasEnd, const QString &filter)
{
    if (hasStart) {
        *sql += QStringLiteral("WHERE dateTime >= ? ");
        *binds << start;
    }
    if (hasEnd) {
        *sql += hasStart ? QStringLiteral("AND dateTime <= ? ") : QStringLiteral("WHERE dateTime <= ? ");
        *binds << end;
    }
    // With no bound, the id filter stands alone. After a bound it is put in parentheses, because
    // the filter is a chain of OR and AND binds tighter. Without them, "dateTime >= ? AND
    // idParameters=1 OR idParameters=2" would let rows of parameter 2 through outside the range.
    if (!hasStart && !hasEnd)
        *sql += QStringLiteral("WHERE ") + filter + QLatin1Char(' ');
    else
        *sql += QStringLiteral("AND (") + filter + QStringLiteral(") ");
    *sql += QStringLiteral("GROUP BY dateTime ORDER BY dateTime ");
}

bool referenceRun(QSqlQuery &query, const QString &sql, const QStringList &binds)
{
    // Rows are read once, in order. A failed prepare or exec returns false and leaves its error in
    // query for referenceDbError.
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        return false;
    for (const QString &value : binds)
        query.addBindValue(value);
    return query.exec();
}

// Builds a single pivot statement. Column 0 is dateTime; for the k-th id, column 1+2k averages its
// values and column 2+2k averages its flags at that stamp. AVG ignores NULL, so a parameter with
// no row at a stamp gets NULL in both of its columns, and several rows of one parameter at one
// stamp are averaged.
bool referencePivot(QSqlQuery &query, const QStringList &ids, const t_GetArray &p)
{
    const QString startDate = referenceText(p, "startDate");
    const QString endDate = referenceText(p, "endDate");
    QString sql = QStringLiteral("SELECT   dateTime,");
    QString filter;
    for (const QString &id : ids) {
        sql += QStringLiteral(" AVG(CASE WHEN idParameters='") + id + QStringLiteral("' THEN value END) AS '") + id +
               QStringLiteral("',");
        sql += QStringLiteral(" AVG(CASE WHEN idParameters='") + id + QStringLiteral("' THEN flag END) AS '") + id +
               QStringLiteral("_flag',");
        filter += QStringLiteral("idParameters=") + id + QStringLiteral(" OR ");
    }
    // Turns the comma after the last alias into a space; with no ids, that is the comma after
    // dateTime.
    sql[sql.size() - 1] = QLatin1Char(' ');
    // Removes the final "OR ", leaving for example "idParameters=1 OR idParameters=2 ". With no
    // ids the filter stays empty, the WHERE clause has no condition, and preparing fails, so "[]"
    // gets the query error.
    filter.chop(3);
    sql += kFromJoined;
    QStringList binds;
    // Date and time are joined by one space, so "2024-03-30" and "22:04:30" give "2024-03-30
    // 22:04:30". Whether a bound applies depends only on its date being non-empty.
    referenceBounds(&sql, &binds, startDate + QLatin1Char(' ') + referenceText(p, "startTime"),
                    endDate + QLatin1Char(' ') + referenceText(p, "endTime"), !startDate.isEmpty(),
                    !endDate.isEmpty(), filter);
    return referenceRun(query, sql, binds);
}

QString valueText(const QVariant &value)
{
    // NULL cells become empty text, which the grid shows as "".
    if (value.isNull())
        return QString();
    // Doubles go through referenceNumber so that they match the program's number text. Other
    // types, such as text stamps or integers, use QVariant's own conversion.
    if (value.type() == QVariant::Double)
        return referenceNumber(value.toDouble());
    return value.toString();
}

// The averaged flag is rounded with qRound. Flags 6 and 7 average 6.5 and give 7; flags 5 and 6
// give 6. A missing parameter's NULL flag reads 0.
int flagOf(const QVariant &value) { return value.isNull() ? 0 : qRound(value.toDouble()); }

QString cellText(const QVariant &value, int flag)
{
    if (flag == 0)
        return valueText(value);
    return flag == 2 ? QStringLiteral("---") : QStringLiteral("???");
}

QByteArray referenceGrid(const t_GetArray &params)
{
    // Page number and size are widened to 64 bits, so the offset product cannot overflow:
    // 2147483647 × 2147483647 ≈ 4.6e18 still fits in qint64.
    const qint64 pageNum = referenceInteger(params, "pagenum");
    const qint64 pageSize = referenceInteger(params, "pagesize");
    // Any non-zero value turns paging on, including paggination=7.
    const bool paging = referenceInteger(params, "paggination") != 0;
    // -1, which is also what an absent key gives, means the total is counted by walking every row.
    // Any other value is echoed back and lets the walk stop once the page is full.
    const int knownTotal = referenceInteger(params, "calculatedTotalRows", -1);
    QStringList ids;
    if (!referenceIds(referenceText(params, "paramListStr"), &ids))
        return referenceError(QStringLiteral("Parameters list error."));
    QSqlQuery query(referenceDatabase());
    if (!referencePivot(query, ids, params))
        return referenceError(QStringLiteral("Query error"), referenceDbError(query));

    // The chart keys are the result's column names (dateTime, each id and each id_flag), escaped
    // and prepared once before the walk.
    const QSqlRecord record = query.record();
    QStringList chartKeys;
    for (int i = 0; i < record.count(); ++i)
        chartKeys << QLatin1Char('"') + referenceEscape(record.fieldName(i)) + QStringLiteral("\":\"");
    const qint64 offset = pageNum * pageSize;
    QString grid;
    QString chart;
    qint64 written = 0;
    qint64 outside = 0;
    qint64 index = 0;
    while (query.next()) {
        // A session break is judged by the first listed id's flag alone (column 2); with ids
        // [2,1], parameter 2 decides.
        const bool sessionBreak = flagOf(query.value(2)) == 6;
        // Page membership uses the count of data rows before this row, so a break goes to the page
        // of the next data row. A break after the tenth data row sees index 10 and lands on page 1
        // of size 10. A zero or negative size leaves the page empty: pagesize=-5 with pagenum=-2
        // gives offset 10, and no index satisfies 10 ≤ index < 5.
        const bool inside = !paging || (offset <= index && index < offset + pageSize);
        if (inside) {
            // The chart receives every row on the page, session breaks included, with all columns
            // written as strings.
            if (!chart.isEmpty())
                chart += QLatin1Char(',');
            chart += QLatin1Char('{');
            for (int i = 0; i < chartKeys.size(); ++i) {
                if (i > 0)
                    chart += QLatin1Char(',');
                chart += chartKeys.at(i) + referenceEscape(valueText(query.value(i))) + QLatin1Char('"');
            }
            chart += QLatin1Char('}');
            // The grid leaves session breaks out and shows each id's value filtered through its
            // flag.
            if (!sessionBreak) {
                if (written > 0)
                    grid += QLatin1Char(',');
                grid += QStringLiteral("{\"dateTime\":\"") + referenceEscape(query.value(0).toString()) +
                        QLatin1Char('"');
                for (int k = 0; k < ids.size(); ++k) {
                    grid += QStringLiteral(",\"") + ids.at(k) + QStringLiteral("\":\"") +
                            referenceEscape(cellText(query.value(1 + 2 * k), flagOf(query.value(2 + 2 * k)))) +
                            QLatin1Char('"');
                }
                grid += QLatin1Char('}');
                ++written;
            }
        } else if (!sessionBreak) {
            // Rows off the page are counted only for the total.
            ++outside;
        }
        // Breaks never advance the index, so they take no place in paging.
        if (!sessionBreak)
            ++index;
        // With a known total, the walk ends as soon as the page holds pageSize rows. With
        // pagesize=0 and a known total, it ends after the first row. Without a known total, the
        // walk goes on to count the rows off the page.
        if (paging && knownTotal != -1 && written >= pageSize)
            break;
    }
    // A known total is reported as given, even a wrong one such as 7 against 25 rows. Otherwise it
    // is the number of non-break rows walked.
    const qint64 total = knownTotal == -1 ? written + outside : knownTotal;
    // The reply text is converted to Latin-1 bytes, while error replies use UTF-8.
    return (QStringLiteral("{\"Rows\":[") + grid + QStringLiteral("], \"ChartData\":[") + chart +
            QStringLiteral("], \"rowsCnt\":") + QString::number(written) + QStringLiteral(", \"calculatedTotalRows\":") +
            QString::number(total) + QLatin1Char('}'))
        .toLatin1();
}

// Holds one parameter's figures for the interval being built. any stays false until the first
// non-NULL value. min and max keep the time of their first occurrence, because later equal values
// do not replace them. sum and count give the average.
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

// Unix seconds are shown in UTC as day.month.year hours:minutes:seconds.
QString reportTime(qint64 t)
{
    return QDateTime::fromSecsSinceEpoch(t, Qt::UTC).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

// Gives the interval length in seconds that decides when a row opens a new interval; 7 minutes
// gives 420. Unknown types give 0, though they are refused before this is used.
qint64 spanOf(const QString &type, int minutes)
{
    if (type == QLatin1String("minutes"))
        return qint64(minutes) * 60;
    if (type == QLatin1String("hours"))
        return 3600;
    if (type == QLatin1String("days"))
        return 86400;
    return type == QLatin1String("weeks") ? 604800 : 0;
}

QByteArray referenceReport(const t_GetArray &params)
{
    const QString startDate = referenceText(params, "startDate");
    const QString endDate = referenceText(params, "endDate");
    const QString type = referenceText(params, "groupingType");
    // A minutes value outside 1..60 falls back to 10; this includes an absent or non-numeric
    // value, which reads as 0.
    int minutes = referenceInteger(params, "groupingMinutesVal");
    if (minutes < 1 || minutes > 60)
        minutes = 10;
    QStringList ids;
    // The list is checked before the grouping type, so a request with both wrong gets the list
    // error.
    if (!referenceIds(referenceText(params, "paramListStr"), &ids))
        return referenceError(QStringLiteral("Parameters list error."));
    const QStringList types{QStringLiteral("minutes"), QStringLiteral("hours"), QStringLiteral("days"),
                            QStringLiteral("weeks")};
    if (!types.contains(type))
        return referenceError(QStringLiteral("Grouping type error."));

    // strftime('%s') turns each stamp into Unix seconds as text. Each id gets the MIN of its
    // values at that stamp, so two rows of one parameter at one stamp count once, as the smaller
    // value.
    QString sql = QStringLiteral("SELECT   strftime('%s', dateTime) AS dateTime, ");
    QString filter = QStringLiteral("(");
    for (const QString &id : ids) {
        sql += QStringLiteral(" MIN(CASE WHEN idParameters='") + id + QStringLiteral("' THEN value END) AS '") + id +
               QStringLiteral("',");
        filter += QStringLiteral("idParameters=") + id + QStringLiteral(" OR ");
    }
    sql[sql.size() - 1] = QLatin1Char(' ');
    filter.chop(3);
    // Only rows with flag 0 take part; a NULL flag fails the comparison as well. The parentheses
    // keep the OR chain together under the AND.
    filter += QStringLiteral(") AND flag = 0");
    sql += kFromJoined;
    QStringList binds;
    // Dates are used as given, with no time appended, so a startDate may itself carry a time such
    // as "2024-03-30 22:04:00".
    referenceBounds(&sql, &binds, startDate, endDate, !startDate.isEmpty(), !endDate.isEmpty(), filter);
    QSqlQuery query(referenceDatabase());
    if (!referenceRun(query, sql, binds))
        return referenceError(QStringLiteral("Query error"), referenceDbError(query));

    const qint64 span = spanOf(type, minutes);
    // There is one Stats per listed id, duplicates included, and all are reset whenever an
    // interval opens.
    std::vector<Stats> stats(size_t(ids.size()));
    QString reply = QStringLiteral("[");
    bool open = false;
    QDateTime start;
    qint64 startSecs = 0;
    // Appends one interval object with a trailing comma. An id with no value in the interval shows
    // "---" strings for all five of its figures. Keys carry the id as written, so "[1,1]" repeats
    // its keys.
    auto writeInterval = [&]() {
        reply += QStringLiteral("{\"timeRangeFrom\":\"") + start.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) +
                 QStringLiteral("\",\"timeRangeTo\":\"") +
                 referenceIntervalEnd(start, type, minutes).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) +
                 QStringLiteral("\",");
        for (int k = 0; k < ids.size(); ++k) {
            const Stats &s = stats[size_t(k)];
            const QString &p = ids.at(k);
            if (k > 0)
                reply += QLatin1Char(',');
            if (s.any) {
                reply += QStringLiteral("\"minDateTime_") + p + QStringLiteral("\":\"") + reportTime(s.minTime) +
                         QStringLiteral("\",\"minValue_") + p + QStringLiteral("\":") + referenceJsonNumber(s.min) +
                         QStringLiteral(",\"maxDateTime_") + p + QStringLiteral("\":\"") + reportTime(s.maxTime) +
                         QStringLiteral("\",\"maxValue_") + p + QStringLiteral("\":") + referenceJsonNumber(s.max) +
                         QStringLiteral(",\"avg_") + p + QStringLiteral("\":") +
                         referenceJsonNumber(s.sum / double(s.count));
            } else {
                reply += QStringLiteral("\"minDateTime_") + p + QStringLiteral("\":\"---\",\"minValue_") + p +
                         QStringLiteral("\":\"---\",\"maxDateTime_") + p + QStringLiteral("\":\"---\",\"maxValue_") +
                         p + QStringLiteral("\":\"---\",\"avg_") + p + QStringLiteral("\":\"---\"");
            }
        }
        reply += QStringLiteral("},");
    };
    // A row opens a new interval when none is open, or when its time is at least span seconds past
    // the open interval's floored start. Intervals without rows are never written. Because span
    // counts from the floored start, a 7-minute interval opened at 22:56 runs to 23:03. A row at
    // 23:01 therefore stays in it, although referenceIntervalStart alone would place that row at
    // 23:00.
    while (query.next()) {
        const qint64 time = query.value(0).toLongLong();
        if (!open || time >= startSecs + span) {
            if (open)
                writeInterval();
            open = true;
            start = referenceIntervalStart(time, type, minutes);
            startSecs = start.toSecsSinceEpoch();
            for (Stats &s : stats)
                s = Stats();
        }
        for (int k = 0; k < ids.size(); ++k) {
            const QVariant cell = query.value(1 + k);
            // A NULL means the parameter had no flag-0 row at that stamp.
            if (cell.isNull())
                continue;
            const double value = cell.toDouble();
            Stats &s = stats[size_t(k)];
            // The first value seeds both min and max with its time; after that, only strictly
            // smaller or larger values move them.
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
    }
    // This runs only after at least one row: the last interval is written and its trailing comma
    // removed. An empty result stays "[]".
    if (open) {
        writeInterval();
        reply.chop(1);
    }
    reply += QLatin1Char(']');
    return reply.toLatin1();
}

QByteArray referenceCsv(const t_GetArray &params)
{
    // The header is the raw colNamesStr bytes, empty when absent, followed by CRLF.
    const QByteArray colNames = params.value("colNamesStr");
    // The separator is taken as raw bytes and defaults to a comma.
    const QByteArray colSep = params.contains("colSep") ? params.value("colSep") : QByteArrayLiteral(",");
    // Only "." or an absent decSep keeps the decimal point. Any other value, such as ";", switches
    // shown values to decimal commas.
    const bool pointDecimal = !params.contains("decSep") || params.value("decSep") == ".";
    QStringList ids;
    if (!referenceIds(referenceText(params, "paramListStr"), &ids))
        return referenceError(QStringLiteral("Parameters list error."));
    QSqlQuery query(referenceDatabase());
    if (!referencePivot(query, ids, params))
        return referenceError(QStringLiteral("Query error"), referenceDbError(query));
    QByteArray file = colNames + "\r\n";
    while (query.next()) {
        // Session breaks, judged by the first id's flag, are left out of the file entirely.
        if (flagOf(query.value(2)) == 6)
            continue;
        file += query.value(0).toString().toUtf8();
        for (int k = 0; k < ids.size(); ++k) {
            file += colSep;
            const int flag = flagOf(query.value(2 + 2 * k));
            QString cell = cellText(query.value(1 + 2 * k), flag);
            if (flag == 0 && !pointDecimal)
                cell.replace(QLatin1Char('.'), QLatin1Char(','));
            file += cell.toUtf8();
        }
        file += "\r\n";
    }
    // The file is UTF-8 text with CRLF line ends; no paging applies.
    return file;
}

// ---------------------------------------------------------------- archives made by the test

void exec(QSqlQuery &query, const QString &sql)
{
    // Any failing setup statement ends the run, printing the statement and its error.
    if (!query.exec(sql))
        qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
}

// "idParameter|dateTime|value|flag"; "NULL" stands for SQL NULL in the value or the flag.
void addRows(const QStringList &rows)
{
    Database scope;
    QSqlQuery query(scope.handle());
    // Rows of parameters that are not configured, or whose device is gone, as an archive carried
    // over from a file without foreign keys holds them.
    exec(query, QStringLiteral("PRAGMA foreign_keys = OFF"));
    // All rows go in within one transaction committed at the end; foreign keys are turned back on
    // afterwards.
    exec(query, QStringLiteral("BEGIN"));
    if (!query.prepare(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES (?, ?, ?, ?)")))
        qFatal("%s", qPrintable(query.lastError().text()));
    for (const QString &row : rows) {
        const QStringList f = row.split(QLatin1Char('|'));
        // Fields are bound in the INSERT's column order (id, value, flag, dateTime), not in the
        // order of the row text. A typed null QVariant binds SQL NULL, and "-0" binds as a
        // negative zero.
        query.addBindValue(f.at(0).toInt());
        query.addBindValue(f.at(2) == QLatin1String("NULL") ? QVariant(QVariant::Double) : QVariant(f.at(2).toDouble()));
        query.addBindValue(f.at(3) == QLatin1String("NULL") ? QVariant(QVariant::Int) : QVariant(f.at(3).toInt()));
        query.addBindValue(f.at(1));
        if (!query.exec())
            qFatal("%s", qPrintable(query.lastError().text()));
    }
    exec(query, QStringLiteral("COMMIT"));
    exec(query, QStringLiteral("PRAGMA foreign_keys = ON"));
}

QString minute(int i)
{
    // Gives the stamp i minutes after 2024-03-30 22:00:00 UTC, in the archive's text form;
    // minute(5) gives "2024-03-30 22:05:00".
    return QDateTime(QDate(2024, 3, 30), QTime(22, 0, 0), Qt::UTC)
        .addSecs(60 * i)
        .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// 25 time stamps of parameters 1 and 2 a minute apart, with session breaks of both before the
// first, inside the first page of ten (after the fifth), at the edge of the second (after the
// tenth), twice in a row inside the third page, and after the last; parameter 2 misses some.
QStringList breakRows()
{
    QStringList rows;
    // A break is a pair of flag-6 rows at one stamp, one for each parameter, so the first id's
    // flag averages 6 whichever of 1 and 2 is listed first.
    auto brk = [&rows](const QString &at) {
        rows << QStringLiteral("1|%1|0|6").arg(at) << QStringLiteral("2|%1|0|6").arg(at);
    };
    brk(QStringLiteral("2024-03-30 21:59:30"));
    for (int i = 0; i < 25; ++i) {
        rows << QStringLiteral("1|%1|%2|0").arg(minute(i)).arg(i * 1.5);
        if (i % 4 != 3)
            rows << QStringLiteral("2|%1|%2|%3").arg(minute(i)).arg(100 - i * 0.25).arg(i % 5 == 2 ? 4 : 0);
        if (i == 4 || i == 9)
            brk(minute(i).left(17) + QStringLiteral("30"));
        if (i == 22) {
            brk(minute(i).left(17) + QStringLiteral("20"));
            brk(minute(i).left(17) + QStringLiteral("40"));
        }
    }
    brk(QStringLiteral("2024-03-31 00:00:00"));
    return rows;
}

// Parameters 1 to 4 and 6 (whose device is gone) and 7 (not configured): missing values, NULL
// values and flags, several rows of one parameter at one time stamp, flags other than 0, and
// first-parameter flags whose average lies near the session break's 6.
QStringList mixedRows()
{
    QStringList rows;
    rows << QStringLiteral("1|2024-03-31 01:00:00|0.1|0") << QStringLiteral("1|2024-03-31 01:00:00|0.2|0")
         << QStringLiteral("1|2024-03-31 01:00:00|0.3|0") << QStringLiteral("2|2024-03-31 01:00:00|NULL|0")
         << QStringLiteral("3|2024-03-31 01:00:00|4294967295|NULL") << QStringLiteral("4|2024-03-31 01:00:00|-1e-07|1")
         << QStringLiteral("6|2024-03-31 01:00:00|66|0") << QStringLiteral("7|2024-03-31 01:00:00|77|0");
    // 6 and 7 average to 6.5, which rounds to 7: no break.
    rows << QStringLiteral("1|2024-03-31 01:01:00|1|6") << QStringLiteral("1|2024-03-31 01:01:00|2|7")
         << QStringLiteral("2|2024-03-31 01:01:00|1e+21|2") << QStringLiteral("3|2024-03-31 01:01:00|123456.789|0");
    // 5 and 6 average to 5.5, which rounds to 6: a break.
    rows << QStringLiteral("1|2024-03-31 01:02:00|3|5") << QStringLiteral("1|2024-03-31 01:02:00|4|6")
         << QStringLiteral("2|2024-03-31 01:02:00|1000000|0");
    // 0 and 6 average to 3; a NULL flag takes no part in the average.
    rows << QStringLiteral("1|2024-03-31 01:03:00|5|0") << QStringLiteral("1|2024-03-31 01:03:00|6|6")
         << QStringLiteral("1|2024-03-31 01:03:00|7|NULL") << QStringLiteral("2|2024-03-31 01:03:00|-0|0")
         << QStringLiteral("4|2024-03-31 01:03:00|100000|2");
    // The first parameter missing: its flag reads 0.
    rows << QStringLiteral("2|2024-03-31 01:04:00|2.5|6") << QStringLiteral("3|2024-03-31 01:04:00|1.25e-05|3")
         << QStringLiteral("7|2024-03-31 01:04:00|7|0");
    // Only parameters outside the configuration.
    rows << QStringLiteral("6|2024-03-31 01:05:00|1|0") << QStringLiteral("7|2024-03-31 01:05:00|2|0");
    // A row with both value and flag NULL leaves parameter 1 with no flag average at 01:06, so
    // that stamp is no break.
    rows << QStringLiteral("1|2024-03-31 01:06:00|NULL|NULL") << QStringLiteral("2|2024-03-31 01:06:00|0.000125|0")
         << QStringLiteral("3|2024-03-31 01:06:00|-123456789012345680000|0")
         << QStringLiteral("4|2024-03-31 01:06:00|1.7976931348623157e308|0")
         << QStringLiteral("4|2024-03-31 01:06:00|1.7976931348623157e308|0");
    // Both parameters are flagged 6, so this stamp is a break whichever of 1 and 2 is listed
    // first.
    rows << QStringLiteral("1|2024-03-31 01:07:00|9|6") << QStringLiteral("2|2024-03-31 01:07:00|9|6");
    rows << QStringLiteral("1|2024-03-31 01:08:00|2|0") << QStringLiteral("1|2024-03-31 01:08:00|1|0")
         << QStringLiteral("1|2024-03-31 01:08:00|3|4") << QStringLiteral("2|2024-03-31 01:08:00|8|0")
         << QStringLiteral("2|2024-03-31 01:08:00|8|0");
    // A week and a day later, for the longer groupings.
    rows << QStringLiteral("1|2024-04-08 00:00:00|11|0") << QStringLiteral("2|2024-04-08 23:59:59|12|0")
         << QStringLiteral("3|2024-04-09 00:00:00|13|0");
    return rows;
}

// Parameter -5, configured (a script may store a negative id), and -7, which is not: a session
// break of both -5 and 1 inside the range, flags other than 0, and two rows of -5 at one time stamp.
QStringList negativeRows()
{
    QStringList rows;
    rows << QStringLiteral("-5|2024-03-30 21:59:30|0|6") << QStringLiteral("1|2024-03-30 21:59:30|0|6");
    for (int i = 0; i < 8; ++i) {
        rows << QStringLiteral("-5|%1|%2|%3").arg(minute(i)).arg(i * 2.5 - 3).arg(i == 3 ? 2 : i == 5 ? 1 : 0);
        if (i % 2 == 0)
            rows << QStringLiteral("1|%1|%2|0").arg(minute(i)).arg(i);
        // Parameter -7 is not configured, so its rows are dropped by the joins in every read.
        rows << QStringLiteral("-7|%1|70|0").arg(minute(i));
        if (i == 4)
            rows << QStringLiteral("-5|2024-03-30 22:04:30|0|6") << QStringLiteral("1|2024-03-30 22:04:30|0|6");
        // A second -5 row at 22:06. The grid averages 12 and 0.5 to 6.25, while the report takes
        // their minimum, 0.5.
        if (i == 6)
            rows << QStringLiteral("-5|%1|0.5|0").arg(minute(i));
    }
    return rows;
}

// Turns "key=value" pairs into the request map the reads take.
t_GetArray request(const QByteArrayList &pairs) { return requestPairs(pairs); }

} // namespace

// Each data function yields rows that name an archive and a request. Each test function loads that
// archive, computes the reference bytes on the reference connection, and compares them with the
// program's reply for the same request.
class tst_ArchiveEquivalence : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void grid_data();
    void grid();
    void report_data();
    void report();
    void csv_data();
    void csv();
    void numberText();
    void replyBound_data();
    void replyBound();

private:
    void useArchive(const QString &name);

    // Holds the SQLite file that both the program and the reference read; the directory is removed
    // when the test object is destroyed.
    QTemporaryDir m_dir;
    // Names the archive data currently loaded; it is empty until the first load.
    QString m_archive;
};

void tst_ArchiveEquivalence::initTestCase()
{
    QVERIFY(m_dir.isValid());
    Database::setLivePath(m_dir.filePath(QStringLiteral("db.sqlite")));
    // The reference is pointed at the same file as the program, so both read identical rows.
    g_referencePath = m_dir.filePath(QStringLiteral("db.sqlite"));
    Database scope;
    QSqlQuery query(scope.handle());
    // Tables and indexes come from the program's catalogue, so the reference queries run against
    // the same schema.
    for (const QString &statement : SchemaCatalogue::schemaStatements() + SchemaCatalogue::indexStatements())
        exec(query, statement);
    exec(query, QStringLiteral("INSERT INTO Devices (idDevices, name) VALUES (1, 'Meter')"));
    // Foreign keys are off for this insert so that parameter 6 can name device 9, which does not
    // exist.
    exec(query, QStringLiteral("PRAGMA foreign_keys = OFF"));
    exec(query, QStringLiteral("INSERT INTO ConfiguredParameters (idParameters, idDevice, userDescription, nameId, "
                               "regAddr, unit, archInterval) VALUES (1, 1, 'Flow', '', 100, 'm3', 60), "
                               "(2, 1, '', '', 102, 'V', 60), (3, 1, 'Inlet', 'T1', 104, 'C', 60), "
                               "(4, 1, '', 'P1', 106, 'bar', 0), (6, 9, 'Lost', '', 110, '', 60), "
                               "(-5, 1, 'Below', '', 112, 'kW', 60)"));
    exec(query, QStringLiteral("PRAGMA foreign_keys = ON"));
}

void tst_ArchiveEquivalence::useArchive(const QString &name)
{
    // Consecutive data rows that name the same archive reuse the loaded rows, so no test may
    // change ArchiveData.
    if (m_archive == name)
        return;
    {
        Database scope;
        QSqlQuery query(scope.handle());
        // Every archive row is cleared before loading. The inner block ends this scope and query
        // before addRows opens its own.
        exec(query, QStringLiteral("DELETE FROM ArchiveData"));
    }
    // A name other than the three loaders, such as "empty", leaves ArchiveData with no rows.
    if (name == QLatin1String("breaks"))
        addRows(breakRows());
    else if (name == QLatin1String("mixed"))
        addRows(mixedRows());
    else if (name == QLatin1String("negative"))
        addRows(negativeRows());
    m_archive = name;
}

void tst_ArchiveEquivalence::grid_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QByteArrayList>("params");

    // The four cases are: absent (fallback -1, counted), an explicit -1, the correct 25, and a
    // wrong 7 that must be echoed as given.
    const QByteArrayList totals[] = {{}, {"calculatedTotalRows=-1"}, {"calculatedTotalRows=25"},
                                     {"calculatedTotalRows=7"}};
    const char *totalNames[] = {"total absent", "total asked", "total known", "total wrong"};
    for (const char *ids : {"[1]", "[1,2]", "[2,1]"}) {
        for (int size : {3, 4, 10}) {
            // Pages run while page*size stays at or below 30, past the 25 data rows. Size 3 gives
            // pages 0..10, size 4 gives 0..7 and size 10 gives 0..3, so empty trailing pages are
            // compared too.
            for (int page = 0; page <= 10 && page * size <= 30; ++page) {
                for (int t = 0; t < 4; ++t) {
                    QByteArrayList p{QByteArray("paramListStr=") + ids, "paggination=1",
                                     "pagesize=" + QByteArray::number(size), "pagenum=" + QByteArray::number(page)};
                    QTest::addRow("breaks %s, page %d of %d, %s", ids, page, size, totalNames[t])
                        << "breaks" << p + totals[t];
                }
            }
        }
        QTest::addRow("breaks %s, paging off", ids) << "breaks" << QByteArrayList{QByteArray("paramListStr=") + ids};
        QTest::addRow("breaks %s, paging off, total known", ids)
            << "breaks" << QByteArrayList{QByteArray("paramListStr=") + ids, "pagesize=3", "calculatedTotalRows=4"};
        // Both bounds sit exactly on break stamps, 22:04:30 and 22:22:20, so the breaks at the
        // edges of the range are compared.
        QTest::addRow("breaks %s, a range inside", ids)
            << "breaks"
            << QByteArrayList{QByteArray("paramListStr=") + ids, "paggination=1", "pagesize=4", "pagenum=1",
                              "startDate=2024-03-30", "startTime=22:04:30", "endDate=2024-03-30",
                              "endTime=22:22:20"};
        QTest::addRow("breaks %s, start only, page 1", ids)
            << "breaks"
            << QByteArrayList{QByteArray("paramListStr=") + ids, "paggination=1", "pagesize=5", "pagenum=1",
                              "startDate=2024-03-30", "startTime=22:09:30", "calculatedTotalRows=13"};
        QTest::addRow("breaks %s, end only", ids)
            << "breaks"
            << QByteArrayList{QByteArray("paramListStr=") + ids, "paggination=1", "pagesize=5", "pagenum=0",
                              "endDate=2024-03-30", "endTime=22:09:30"};
    }
    // Degenerate paging cases: zero size, negative page or size, a paging switch other than 1, and
    // the largest int page and size, whose offset needs 64 bits.
    const QByteArrayList odd[] = {
        {"paramListStr=[1]", "paggination=1", "pagesize=0", "pagenum=0"},
        {"paramListStr=[1]", "paggination=1", "pagesize=0", "pagenum=0", "calculatedTotalRows=3"},
        {"paramListStr=[1]", "paggination=1", "pagesize=5", "pagenum=-1"},
        {"paramListStr=[1]", "paggination=1", "pagesize=-5", "pagenum=-2"},
        {"paramListStr=[1]", "paggination=1", "pagesize=-5", "pagenum=1", "calculatedTotalRows=9"},
        {"paramListStr=[1]", "paggination=7", "pagesize=100", "pagenum=0"},
        {"paramListStr=[1]", "paggination=1", "pagesize=2147483647", "pagenum=2147483647"},
    };
    for (const QByteArrayList &p : odd)
        QTest::addRow("breaks, %s", p.join(' ').constData()) << "breaks" << p;

    // The lists include quoted ids, a hole, a duplicate, an unknown id, an empty list, and
    // parameters 6 and 7, which the joins drop.
    for (const char *ids : {"[1]", "[2]", "[1,2,3,4]", "[4,3,2,1]", "[1,2,3,4,6,7]", "[7,1]", "[6]", "[1,1,2]",
                            "['01', 2, '-0']", "[99]", "[3,,4]", "[]"}) {
        QTest::addRow("mixed %s, paging off", ids) << "mixed" << QByteArrayList{QByteArray("paramListStr=") + ids};
        for (int page = 0; page < 4; ++page) {
            QTest::addRow("mixed %s, page %d of 3, total asked", ids, page)
                << "mixed"
                << QByteArrayList{QByteArray("paramListStr=") + ids, "paggination=1", "pagesize=3",
                                  "pagenum=" + QByteArray::number(page), "calculatedTotalRows=-1"};
            QTest::addRow("mixed %s, page %d of 3, total known", ids, page)
                << "mixed"
                << QByteArrayList{QByteArray("paramListStr=") + ids, "paggination=1", "pagesize=3",
                                  "pagenum=" + QByteArray::number(page), "calculatedTotalRows=8"};
        }
    }
    for (const char *ids : {"[-5]", "[-5,1]", "[1,-5]", "[-5,-7]", "['-05',1,-5]"}) {
        QTest::addRow("negative %s, paging off", ids)
            << "negative" << QByteArrayList{QByteArray("paramListStr=") + ids};
        for (int page = 0; page < 4; ++page) {
            QTest::addRow("negative %s, page %d of 3, total asked", ids, page)
                << "negative"
                << QByteArrayList{QByteArray("paramListStr=") + ids, "paggination=1", "pagesize=3",
                                  "pagenum=" + QByteArray::number(page), "calculatedTotalRows=-1"};
        }
    }
    // "5" evaluates to a number, not an array, so the list error is expected.
    QTest::newRow("mixed, not a list") << "mixed" << QByteArrayList{"paramListStr=5"};
    QTest::newRow("mixed, empty range")
        << "mixed"
        << QByteArrayList{"paramListStr=[1,2]", "paggination=1", "pagesize=3", "pagenum=0", "startDate=2025-01-01",
                          "startTime=00:00:00", "endDate=2025-01-02", "endTime=00:00:00"};
    QTest::newRow("empty archive, total asked")
        << "empty" << QByteArrayList{"paramListStr=[1,2]", "paggination=1", "pagesize=3", "pagenum=0"};
    QTest::newRow("empty archive, page 2, total known")
        << "empty"
        << QByteArrayList{"paramListStr=[1,2]", "paggination=1", "pagesize=3", "pagenum=2", "calculatedTotalRows=8"};
    QTest::newRow("empty archive, paging off") << "empty" << QByteArrayList{"paramListStr=[1]"};
}

void tst_ArchiveEquivalence::grid()
{
    QFETCH(QString, archive);
    QFETCH(QByteArrayList, params);
    useArchive(archive);
    const t_GetArray p = request(params);
    // The expected bytes are computed first, through the reference's own connection.
    const QByteArray expected = referenceGrid(p);
    ArchiveManager manager;
    QCOMPARE(gridOf(manager, p), expected);
}

void tst_ArchiveEquivalence::report_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QByteArrayList>("params");

    for (const char *archive : {"breaks", "mixed", "empty"}) {
        for (const char *ids : {"[1]", "[2,1]", "[1,2,3,4,6,7]", "[1,1]", "[99]", "[]"}) {
            for (const char *grouping : {"minutes", "hours", "days", "weeks"}) {
                QTest::addRow("%s %s by %s", archive, ids, grouping)
                    << archive
                    << QByteArrayList{QByteArray("paramListStr=") + ids, QByteArray("groupingType=") + grouping,
                                      "groupingMinutesVal=7"};
            }
        }
        // Here startDate and endDate carry times, which the report uses as given.
        QTest::addRow("%s, bounded, by minutes of 3", archive)
            << archive
            << QByteArrayList{"paramListStr=[1,2,3]", "groupingType=minutes", "groupingMinutesVal=3",
                              "startDate=2024-03-30 22:04:00", "endDate=2024-03-31 01:06:00"};
        QTest::addRow("%s, end only", archive)
            << archive << QByteArrayList{"paramListStr=[2,3]", "groupingType=hours", "endDate=2024-03-31 01:03:00"};
        QTest::addRow("%s, empty range", archive)
            << archive
            << QByteArrayList{"paramListStr=[1]", "groupingType=hours", "startDate=2030-01-01", "endDate=2030-01-02"};
        // "months" is not a known grouping, so the grouping type error is expected.
        QTest::addRow("%s, unknown grouping", archive)
            << archive << QByteArrayList{"paramListStr=[1]", "groupingType=months"};
    }
    for (const char *ids : {"[-5]", "[1,-5]", "[-5,-5,-7]"}) {
        for (const char *grouping : {"minutes", "hours"}) {
            QTest::addRow("negative %s by %s", ids, grouping)
                << "negative"
                << QByteArrayList{QByteArray("paramListStr=") + ids, QByteArray("groupingType=") + grouping,
                                  "groupingMinutesVal=3"};
        }
    }
}

void tst_ArchiveEquivalence::report()
{
    QFETCH(QString, archive);
    QFETCH(QByteArrayList, params);
    useArchive(archive);
    const t_GetArray p = request(params);
    const QByteArray expected = referenceReport(p);
    ArchiveManager manager;
    QCOMPARE(reportOf(manager, p), expected);
}

void tst_ArchiveEquivalence::csv_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QByteArrayList>("params");

    for (const char *archive : {"breaks", "mixed", "empty"}) {
        for (const char *ids : {"[1]", "[2,1]", "[1,2,3,4,6,7]", "[1,1]", "[99]", "[]", "x"}) {
            QTest::addRow("%s %s", archive, ids)
                << archive << QByteArrayList{QByteArray("paramListStr=") + ids, "colNamesStr=Time;A;B"};
            QTest::addRow("%s %s, decimal comma, tab", archive, ids)
                << archive
                << QByteArrayList{QByteArray("paramListStr=") + ids, "colNamesStr=T", "colSep=\t", "decSep=;"};
        }
        QTest::addRow("%s, bounded", archive)
            << archive
            << QByteArrayList{"paramListStr=[1,2,3]", "startDate=2024-03-30", "startTime=22:04:30",
                              "endDate=2024-03-31", "endTime=01:04:00", "decSep=."};
        QTest::addRow("%s, empty range", archive)
            << archive << QByteArrayList{"paramListStr=[1]", "startDate=2030-01-01", "startTime=00:00:00"};
    }
    for (const char *ids : {"[-5,1]", "[1,-5,-7]"}) {
        QTest::addRow("negative %s", ids)
            << "negative" << QByteArrayList{QByteArray("paramListStr=") + ids, "colNamesStr=Time;A;B"};
        QTest::addRow("negative %s, decimal comma, tab", ids)
            << "negative"
            << QByteArrayList{QByteArray("paramListStr=") + ids, "colNamesStr=T", "colSep=\t", "decSep=;"};
    }
}

void tst_ArchiveEquivalence::csv()
{
    QFETCH(QString, archive);
    QFETCH(QByteArrayList, params);
    useArchive(archive);
    const t_GetArray p = request(params);
    const QByteArray expected = referenceCsv(p);
    ArchiveManager manager;
    const QByteArray reply = csvOf(manager, p);
    // A refused request answers with the error bytes instead of writing a file.
    if (expected.startsWith("{\"error\"")) {
        QCOMPARE(reply, expected);
        return;
    }
    // Otherwise the reply only signals success, and the text is read back from the file the
    // manager opens.
    QCOMPARE(reply, QByteArray("{\"success\":true}"));
    std::unique_ptr<QFile> file = manager.openCsvFile();
    QVERIFY(file);
    QCOMPARE(file->readAll(), expected);
}

// The replies' numbers are written without a text of their own; they read as the archive's.
void tst_ArchiveEquivalence::numberText()
{
    // The fixed values cover signed zeros, the boundaries where 'g' switches to exponent form,
    // subnormals, the largest double, the non-finite values and a classic rounding case.
    std::vector<double> values{0.0, -0.0, 1, -1, 10, 100000, 1e6, 1200000, 12e6, 1e15, 1e16, 1.5e16, 1e21,
                               123456789012345680000.0, 281474976710656.0, 4294967295.0, 0.1, 0.0001, 1e-5,
                               1.25e-5, 0.000125, 2.5e-7, 1e-300, 5e-324, 1.7976931348623157e308,
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), 0.30000000000000004, 1e100, 1e-100};
    // The fixed seed gives the same 600000 random values on every run.
    std::mt19937_64 random(38);
    for (int i = 0; i < 200000; ++i) {
        const quint64 bits = random();
        double v;
        // Raw 64-bit patterns are reinterpreted as doubles, reaching NaNs, infinities, subnormals
        // and every exponent.
        memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        // Decimals from -10000000 to 10000000 are divided by 10^0 through 10^11.
        values.push_back(double(qint64(random() % 20000001) - 10000000) / std::pow(10.0, int(random() % 12)));
        // 56-bit integers are scaled by 10^-10 through 10^19.
        values.push_back(double(qint64(random() >> 8)) * std::pow(10.0, int(random() % 30) - 10));
    }
    for (const double v : values) {
        char buffer[ArchiveText::kNumberBytes];
        // formatNumber fills the buffer and returns how many of its bytes hold the text.
        const int length = ArchiveText::formatNumber(v, buffer);
        const QByteArray got(buffer, length);
        const QByteArray expected = referenceNumber(v).toLatin1();
        if (got != expected)
            QFAIL(qPrintable(QStringLiteral("%1: %2 instead of %3")
                                 .arg(v, 0, 'g', 17)
                                 .arg(QString::fromLatin1(got), QString::fromLatin1(expected))));
    }
}

void tst_ArchiveEquivalence::replyBound_data()
{
    QTest::addColumn<QByteArrayList>("params");
    QTest::addColumn<QString>("details");

    QTest::newRow("grid, whole archive")
        << QByteArrayList{"paramListStr=[1,2]", "call=grid"}
        << QStringLiteral("The readings from the archive's start to the archive's end make a reply of more than "
                          "2000 bytes; choose a shorter range or fewer parameters.");
    QTest::newRow("grid, one page too large")
        << QByteArrayList{"paramListStr=[1,2]", "call=grid", "paggination=1", "pagesize=100", "pagenum=0",
                          "startDate=2024-03-30", "startTime=22:00:00"}
        << QStringLiteral("The readings from 2024-03-30 22:00:00 to the archive's end make a reply of more than "
                          "2000 bytes; choose a shorter range or fewer parameters.");
    QTest::newRow("report by minutes")
        << QByteArrayList{"paramListStr=[1,2]", "call=report", "groupingType=minutes", "groupingMinutesVal=1",
                          "endDate=2024-03-31 00:00:00"}
        << QStringLiteral("The readings from the archive's start to 2024-03-31 00:00:00 make a reply of more than "
                          "2000 bytes; choose a shorter range or fewer parameters.");
}

void tst_ArchiveEquivalence::replyBound()
{
    QFETCH(QByteArrayList, params);
    QFETCH(QString, details);
    useArchive(QStringLiteral("breaks"));
    t_GetArray p = request(params);
    // The "call" pair picks grid or report and is removed, so the read never sees it as a request
    // parameter.
    const QByteArray call = p.take("call");
    ArchiveManager manager;
    // The expected details name the range, using the archive's start or end where the request sets
    // no bound.
    manager.setReplyLimit(2000);
    const QByteArray reply = call == "grid" ? gridOf(manager, p) : reportOf(manager, p);
    QCOMPARE(reply, referenceError(QStringLiteral("Reply too large"), details));

    // Within the bound the same request is answered, and a page that fits is never refused.
    manager.setReplyLimit(1 << 20);
    QVERIFY(!gridOf(manager, p).startsWith("{\"error\""));
    manager.setReplyLimit(2000);
    // A five-row page with no pagenum (page 0) fits under 2000 bytes and is answered even with the
    // small bound.
    QVERIFY(!gridOf(manager, request({"paramListStr=[1,2]", "paggination=1", "pagesize=5"}))
                 .startsWith("{\"error\""));
}

QTEST_GUILESS_MAIN(tst_ArchiveEquivalence)

#include "tst_ArchiveEquivalence.moc"
