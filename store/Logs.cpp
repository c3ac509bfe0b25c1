/*
 * Writes event rows into the Logs table and lists or deletes them for a grid. addLog stores the
 * type as a word and the message already escaped by escapeMessage, so getLogsGridData can put a
 * stored message into its JSON without escaping it again. getLogsGridData builds one statement
 * from a Selection's dates, type and text filter through ArchiveQuery, then either deletes the
 * matching rows or lists them newest first as a JSON array.
 */
#include "Logs.h"

#include "ArchiveQuery.h"
#include "Database.h"
#include "JsonReply.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

QString Logs::escapeMessage(const QString &message)
{
    QString out;
    out.reserve(message.size() + 8);
    for (const QChar c : message) {
        const ushort u = c.unicode();
        switch (u) {
        case '\\': out += QLatin1String("\\\\"); break;
        // A slash is written as \/, which JSON reads back as a plain slash.
        case '/': out += QLatin1String("\\/"); break;
        case '"': out += QLatin1String("\\\""); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        default:
            // The remaining control characters would make a listing that holds the row unparsable.
            if (u < 0x20 || u == 0x7f)
                out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QString Logs::typeWord(int type)
{
    switch (type) {
    case Alarm: return QStringLiteral("alarm");
    case Warn: return QStringLiteral("warn");
    case Error: return QStringLiteral("error");
    // Any type without its own word is stored as info.
    default: return QStringLiteral("info");
    }
}

void Logs::addLog(int type, const QString &message)
{
    Database scope;
    QSqlQuery query(scope.handle());
    query.prepare(QStringLiteral("INSERT INTO Logs (type, message) VALUES(?, ?)"));
    query.addBindValue(typeWord(type));
    query.addBindValue(escapeMessage(message));
    query.exec();
}

QByteArray Logs::getLogsGridData(const Selection &selection, bool deleteMode)
{
    // A selection that was already refused goes back unchanged, and no statement runs.
    if (!selection.refusal.isEmpty())
        return selection.refusal;
    ArchiveQuery::Statement st;
    st.sql = deleteMode ? QStringLiteral("DELETE FROM Logs ") : QStringLiteral("SELECT * FROM Logs ");
    ArchiveQuery::appendDateBounds(&st, selection.startDate + QLatin1Char(' ') + selection.startTime,
                                   selection.endDate + QLatin1Char(' ') + selection.endTime,
                                   !selection.startDate.isEmpty(), !selection.endDate.isEmpty());
    // Once either date is set, the statement is taken to hold a WHERE, so later conditions join it
    // with AND.
    bool hasCondition = !selection.startDate.isEmpty() || !selection.endDate.isEmpty();
    // The value 10 selects every type and adds no condition.
    if (selection.eventsType != 10) {
        st.sql += hasCondition ? QStringLiteral(" AND ") : QStringLiteral(" WHERE ");
        hasCondition = true;
        // Any other type leaves the condition unfinished: the statement fails with "Query error".
        if (selection.eventsType >= 1 && selection.eventsType <= 4)
            st.sql += QStringLiteral("type = '") + typeWord(int(selection.eventsType)) + QStringLiteral("' ");
    }
    if (!selection.descContains.isEmpty()) {
        st.sql += hasCondition ? QStringLiteral(" AND message LIKE ? ") : QStringLiteral(" WHERE message LIKE ? ");
        // The text filter is bound as a parameter and never spliced into the statement.
        st.binds << QStringLiteral("%%") + selection.descContains + QStringLiteral("%%");
    }
    if (!deleteMode)
        st.sql += QStringLiteral(" ORDER BY dateTime DESC");

    Database scope;
    QSqlQuery query(scope.handle());
    if (!ArchiveQuery::run(query, st))
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    // A delete answers with plain success and lists no rows.
    if (deleteMode)
        return plainSuccessJson();

    // Messages are stored escaped already; the other columns are escaped here.
    QString text = QStringLiteral("[");
    bool first = true;
    while (query.next()) {
        const QSqlRecord record = query.record();
        text += first ? QStringLiteral("{") : QStringLiteral(",{");
        first = false;
        for (int i = 0; i < record.count(); ++i) {
            const QString name = record.fieldName(i);
            const QVariant value = query.value(i);
            // A null cell goes out as an empty JSON string.
            const QString cell = value.isNull() ? QString() : value.toString();
            if (i > 0)
                text += QLatin1Char(',');
            text += JsonReply::quoted(name) + QLatin1Char(':');
            // A message stored by an older version or a restored database may hold a raw
            // quote or control character: that one is escaped, the others go out as stored.
            const bool storedEscaped = name == QLatin1String("message") && JsonReply::isEscapedText(cell);
            text += storedEscaped ? QLatin1Char('"') + cell + QLatin1Char('"') : JsonReply::quoted(cell);
        }
        text += QLatin1Char('}');
    }
    text += QLatin1Char(']');
    return text.toUtf8();
}
