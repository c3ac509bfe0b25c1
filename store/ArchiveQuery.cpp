/*
 * Builds the SQL text and ordered bind values of each archive read, and runs them. Parameter ids
 * enter the text as column names and filter terms. Date bounds go through appendDateBounds as
 * bound values, so each "?" of a statement matches one entry of binds, in order. plan resolves the
 * requested list against the configuration once with configured(); its distinct ids and first
 * position then feed rows, timeStampCount and timeStampAt, which share appendWhere. pivot and
 * report still group in the engine, and literal writes the binds into the text.
 */
#include "ArchiveQuery.h"

#include "SqlValueOrder.h"

#include <QSet>
#include <QSqlQuery>
#include <QVariantList>

// Joining the configuration and the devices keeps only rows whose parameter is configured on an
// existing device; the trailing blank lets a WHERE follow directly.
static const QString kFromJoined = QStringLiteral(
    "FROM"
    "   ArchiveData JOIN ConfiguredParameters ON ArchiveData.idParameter = ConfiguredParameters.idParameters"
    "   JOIN Devices ON ConfiguredParameters.idDevice = Devices.idDevices ");

bool ArchiveQuery::run(QSqlQuery &query, const Statement &statement, const QVariant &extra)
{
    // Forward only is set before the prepare so rows already read need not be buffered. Values
    // bind in placeholder order: the statement's binds first, then extra, as with rows() under
    // After::Bound, whose rowid follows the start and end.
    query.setForwardOnly(true);
    if (!query.prepare(statement.sql))
        return false;
    for (const QString &value : statement.binds)
        query.addBindValue(value);
    if (extra.isValid())
        query.addBindValue(extra);
    return query.exec();
}

void ArchiveQuery::appendDateBounds(Statement *st, const QString &start, const QString &end, bool hasStart,
                                    bool hasEnd)
{
    // Example: only an end gives "WHERE dateTime <= ? " with binds [end]; both bounds give "WHERE
    // dateTime >= ? AND dateTime <= ? " with binds [start, end].
    if (hasStart) {
        st->sql += QStringLiteral("WHERE dateTime >= ? ");
        st->binds << start;
    }
    if (hasEnd) {
        st->sql += hasStart ? QStringLiteral("AND dateTime <= ? ") : QStringLiteral("WHERE dateTime <= ? ");
        st->binds << end;
    }
}

// The bounds and the id filter that the pivot and the report share; filter is empty for an
// empty id list, which leaves the statement invalid as the callers expect.
static void appendBounds(ArchiveQuery::Statement *st, const QString &start, const QString &end,
                         bool hasStart, bool hasEnd, const QString &filter)
{
    ArchiveQuery::appendDateBounds(st, start, end, hasStart, hasEnd);
    // Without a date bound the filter opens the WHERE; with one it is parenthesised so that its
    // ORs cannot widen the date condition.
    if (!hasStart && !hasEnd)
        st->sql += QStringLiteral("WHERE ") + filter + QLatin1Char(' ');
    else
        st->sql += QStringLiteral("AND (") + filter + QStringLiteral(") ");
    st->sql += QStringLiteral("GROUP BY dateTime ORDER BY dateTime ");
}

ArchiveQuery::Statement ArchiveQuery::pivot(const QStringList &ids, const QString &startDate,
                                            const QString &startTime, const QString &endDate,
                                            const QString &endTime)
{
    Statement st;
    st.sql = QStringLiteral("SELECT   dateTime,");
    QString filter;
    // Example: ids "5" and "7" give the columns '5', '5_flag', '7' and '7_flag', and the filter
    // "idParameters=5 OR idParameters=7 OR ", whose last three characters are chopped.
    for (const QString &id : ids) {
        st.sql += QStringLiteral(" AVG(CASE WHEN idParameters='") + id + QStringLiteral("' THEN value END) AS '") +
                  id + QStringLiteral("',");
        st.sql += QStringLiteral(" AVG(CASE WHEN idParameters='") + id + QStringLiteral("' THEN flag END) AS '") +
                  id + QStringLiteral("_flag',");
        filter += QStringLiteral("idParameters=") + id + QStringLiteral(" OR ");
    }
    // Turns the trailing comma into a blank; for an empty list that is the comma after dateTime.
    st.sql[st.sql.size() - 1] = QLatin1Char(' ');
    filter.chop(3);
    st.sql += kFromJoined;
    appendBounds(&st, startDate + QLatin1Char(' ') + startTime, endDate + QLatin1Char(' ') + endTime,
                 !startDate.isEmpty(), !endDate.isEmpty(), filter);
    return st;
}

ArchiveQuery::Statement ArchiveQuery::report(const QStringList &ids, const QString &startDate,
                                             const QString &endDate)
{
    Statement st;
    // strftime('%s') gives the Unix time of each time stamp, which is what the report groups by.
    st.sql = QStringLiteral("SELECT   strftime('%s', dateTime) AS dateTime, ");
    QString filter = QStringLiteral("(");
    for (const QString &id : ids) {
        st.sql += QStringLiteral(" MIN(CASE WHEN idParameters='") + id + QStringLiteral("' THEN value END) AS '") +
                  id + QStringLiteral("',");
        filter += QStringLiteral("idParameters=") + id + QStringLiteral(" OR ");
    }
    st.sql[st.sql.size() - 1] = QLatin1Char(' ');
    filter.chop(3);
    // The parentheses make flag = 0 hold for every id. For an empty list, chop clears the lone
    // "(", which leaves the statement that the engine refuses.
    filter += QStringLiteral(") AND flag = 0");
    st.sql += kFromJoined;
    appendBounds(&st, startDate, endDate, !startDate.isEmpty(), !endDate.isEmpty(), filter);
    return st;
}

// Joins the ids with commas and no blanks, e.g. {3, -1} gives "3,-1"; an empty vector gives an
// empty text.
static QString idList(const QVector<qint64> &ids)
{
    QString list;
    for (const qint64 id : ids) {
        if (!list.isEmpty())
            list += QLatin1Char(',');
        list += QString::number(id);
    }
    return list;
}

// The bounds, then the rows' own terms.
static void appendWhere(ArchiveQuery::Statement *st, const QString &start, const QString &end, bool hasStart,
                        bool hasEnd, const QString &terms)
{
    ArchiveQuery::appendDateBounds(st, start, end, hasStart, hasEnd);
    // The terms follow the date bounds with AND, or open the WHERE when there is no bound.
    st->sql += (hasStart || hasEnd ? QStringLiteral("AND ") : QStringLiteral("WHERE ")) + terms + QLatin1Char(' ');
}

// A time stamp is a session break when the first parameter's average flag rounds to 6, as
// qRound does: 6 <= average + 0.5 < 7.
static QString notSessionBreak(std::optional<qint64> first)
{
    // Without a configured first id no HAVING is added, so every time stamp counts.
    if (!first)
        return QString();
    const QString average = QStringLiteral("AVG(CASE WHEN idParameter = %1 THEN flag END)").arg(*first);
    // Example: an average flag of 5.6 gives 6.1, which is a break; 6.5 gives 7.0, which is not.
    // Where the first parameter has no row at a time stamp the average is NULL, COALESCE turns the
    // test into 0, and the time stamp stays.
    return QStringLiteral("HAVING NOT COALESCE(") + average + QStringLiteral(" + 0.5 >= 6 AND ") + average +
           QStringLiteral(" + 0.5 < 7, 0) ");
}

// Keeps one optional number per position and a list of unique numbers in first-seen order, so the
// configuration is asked about each id only once.
bool ArchiveQuery::plan(QSqlQuery &query, const QStringList &ids, Plan *plan)
{
    QVector<std::optional<qint64>> numbers;
    numbers.reserve(ids.size());
    QVector<qint64> asked;
    QSet<qint64> seen;
    for (const QString &id : ids) {
        bool ok = false;
        // The pivot compared the text with the integer column: "007" is 7, "-0" is 0, and an id
        // beyond 64 bits matches nothing.
        const qint64 n = id.toLongLong(&ok);
        numbers.append(ok ? std::optional<qint64>(n) : std::nullopt);
        if (ok && !seen.contains(n)) {
            seen.insert(n);
            asked.append(n);
        }
    }
    // A list with no readable id leaves the plan empty and runs no query.
    if (asked.isEmpty())
        return true;
    if (!run(query, configured(asked)))
        return false;
    QSet<qint64> known;
    while (query.next())
        known.insert(query.value(0).toLongLong());
    // Example: ids "7", "9" and "007" with only 7 configured give numbers {7, 9, 7}, asked {7, 9},
    // known {7}, positions {7: [0, 2]}, distinct [7] and first 7.
    for (int k = 0; k < numbers.size(); ++k) {
        if (numbers.at(k) && known.contains(*numbers.at(k)))
            plan->positions[*numbers.at(k)].append(k);
    }
    for (const qint64 n : asked) {
        if (known.contains(n))
            plan->distinct.append(n);
    }
    // first comes only from position 0. If that id is not configured, no time stamp is a session
    // break, even when later ids are configured.
    if (!numbers.isEmpty() && numbers.first() && known.contains(*numbers.first()))
        plan->first = numbers.first();
    return true;
}

ArchiveQuery::Statement ArchiveQuery::configured(const QVector<qint64> &ids)
{
    // The ids travel as one bound JSON array: the statement stays the same size for any list,
    // and the engine reads the array in one pass.
    Statement st;
    // json_each expands the bound array text, e.g. "[7,9]", into one row per element.
    st.sql = QStringLiteral("SELECT idParameters FROM ConfiguredParameters JOIN Devices ON "
                            "ConfiguredParameters.idDevice = Devices.idDevices WHERE idParameters IN "
                            "(SELECT value FROM json_each(?))");
    st.binds << QLatin1Char('[') + idList(ids) + QLatin1Char(']');
    return st;
}

ArchiveQuery::Statement ArchiveQuery::rows(const QVector<qint64> &ids, const QString &start, const QString &end,
                                           bool hasStart, bool hasEnd, After after)
{
    Statement st;
    // Casting value and flag to REAL hands the walk numbers whatever type each cell was stored
    // with.
    st.sql = QStringLiteral("SELECT dateTime, idParameter, CAST(value AS REAL), CAST(flag AS REAL), ") +
             SqlValueOrder::textBytesSql(QStringLiteral("dateTime")) + QStringLiteral(" FROM ArchiveData ");
    appendWhere(&st, start, end, hasStart, hasEnd, QStringLiteral("idParameter IN (") + idList(ids) + QLatin1Char(')'));
    // The bound is the time stamp of a row, named by its rowid: read back as a string and bound
    // again, a text would lose bytes that are no UTF-8 and its encoding.
    if (after == After::Bound)
        st.sql += QStringLiteral("AND dateTime > (SELECT dateTime FROM ArchiveData WHERE rowid = ?) ");
    else if (after == After::Null)
        st.sql += QStringLiteral("AND dateTime IS NOT NULL ");
    // Ordering by dateTime alone keeps the rows of one time stamp together, which lets the caller
    // group them in one pass.
    st.sql += QStringLiteral("ORDER BY dateTime");
    return st;
}

ArchiveQuery::Statement ArchiveQuery::timeStampCount(const QVector<qint64> &ids, std::optional<qint64> first,
                                                     const QString &start, const QString &end, bool hasStart,
                                                     bool hasEnd)
{
    Statement st;
    // Counting the rows of the grouped inner query gives the number of distinct time stamps left
    // after the HAVING.
    st.sql = QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM ArchiveData ");
    appendWhere(&st, start, end, hasStart, hasEnd, QStringLiteral("idParameter IN (") + idList(ids) + QLatin1Char(')'));
    st.sql += QStringLiteral("GROUP BY dateTime ") + notSessionBreak(first) + QLatin1Char(')');
    return st;
}

ArchiveQuery::Statement ArchiveQuery::timeStampAt(const QVector<qint64> &ids, std::optional<qint64> first,
                                                  qint64 skip, const QString &start, const QString &end,
                                                  bool hasStart, bool hasEnd)
{
    Statement st;
    // MIN(rowid) names one row that holds the time stamp, the kind of rowid that rows() binds
    // under After::Bound.
    st.sql = QStringLiteral("SELECT dateTime, MIN(rowid) FROM ArchiveData ");
    appendWhere(&st, start, end, hasStart, hasEnd, QStringLiteral("idParameter IN (") + idList(ids) + QLatin1Char(')'));
    // skip is written into the text as a number: a skip of 50 gives the 51st time stamp that is no
    // session break.
    st.sql += QStringLiteral("GROUP BY dateTime ") + notSessionBreak(first) +
              QStringLiteral("ORDER BY dateTime LIMIT 1 OFFSET ") + QString::number(skip);
    return st;
}

ArchiveQuery::Statement ArchiveQuery::reportRows(const QVector<qint64> &ids, const QString &startDate,
                                                 const QString &endDate, bool byUnixTime)
{
    Statement st;
    // The engine's own Unix time of each time stamp, whatever form it reads (a T or a blank, a
    // fraction, a zone, a julian day number); 0 where it reads none.
    st.sql = QStringLiteral("SELECT COALESCE(CAST(strftime('%s', dateTime) AS INTEGER), 0) AS unixTime, dateTime, "
                            "idParameter, value, ") +
             SqlValueOrder::textBytesSql(QStringLiteral("dateTime")) + QStringLiteral(", ") +
             SqlValueOrder::textBytesSql(QStringLiteral("value")) + QStringLiteral(" FROM ArchiveData ");
    // Only rows with flag 0 are read.
    appendWhere(&st, startDate, endDate, !startDate.isEmpty(), !endDate.isEmpty(),
                QStringLiteral("idParameter IN (") + idList(ids) + QStringLiteral(") AND flag = 0"));
    // Under byUnixTime, dateTime breaks ties, so the rows of one time stamp stay together when two
    // stamps share a second.
    st.sql += byUnixTime ? QStringLiteral("ORDER BY unixTime, dateTime") : QStringLiteral("ORDER BY dateTime");
    return st;
}

QString ArchiveQuery::generalInfoSql()
{
    // Rows with flag 6, the session breaks, take no part in the first and last time stamps or the
    // counts; recordsCnt counts distinct time stamps, and allParamRecordsCnt counts rows.
    return QStringLiteral("SELECT MIN(dateTime) AS firstRecordData, MAX(dateTime) AS lastRecordData, "
                          "COUNT(idArchiveData) AS allParamRecordsCnt, COUNT( distinct dateTime) AS recordsCnt "
                          "FROM ArchiveData WHERE flag!=6");
}

QString ArchiveQuery::parametersSql()
{
    // An empty nameId shows userDescription, or regAddr when that is empty too; otherwise it shows
    // nameId, followed by the description in parentheses when there is one, e.g. "T1 (inlet)".
    // Only parameters with an archive interval above 0 are listed.
    return QStringLiteral("SELECT"
                          "   DISTINCT (idParameters),"
                          "   Devices.name AS devName,"
                          "   idDevices,"
                          "   CASE "
                          "       WHEN nameId == '' "
                          "       THEN "
                          "           CASE "
                          "               WHEN userDescription != ''"
                          "               THEN userDescription"
                          "               ELSE regAddr"
                          "           END"
                          "       ELSE"
                          "           CASE "
                          "               WHEN userDescription != '' "
                          "               THEN (nameId || ' (' || userDescription || ')') "
                          "               ELSE nameId "
                          "           END"
                          "   END AS paramName,"
                          "   unit "
                          "FROM"
                          "   ConfiguredParameters JOIN Devices ON ConfiguredParameters.idDevice = Devices.idDevices"
                          "   WHERE archInterval > 0");
}

// Each "?" takes the next bind, quoted and with its quotes doubled, e.g. it's becomes 'it''s'; a
// "?" beyond the last bind stays as it is.
QString ArchiveQuery::literal(const Statement &statement)
{
    QString out;
    int next = 0;
    for (const QChar c : statement.sql) {
        if (c == QLatin1Char('?') && next < statement.binds.size()) {
            QString value = statement.binds.at(next++);
            value.replace(QLatin1Char('\''), QLatin1String("''"));
            out += QLatin1Char('\'') + value + QLatin1Char('\'');
        } else {
            out += c;
        }
    }
    return out;
}
