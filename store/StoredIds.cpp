/*
 * Enforces the 32-bit bound on configuration ids. refusal scans each listed column of an uploaded
 * file for a real or an out-of-range integer and reports the first one found. nameable checks an
 * id the engine gave a new row, and exhausted gives the reply when no such id is left. One query
 * object is reused for every table, each statement finished before the next.
 */
#include "StoredIds.h"

#include "Database.h"
#include "JsonReply.h"

#include <QSqlQuery>
#include <QStringList>

#include <limits>

namespace {

struct IdColumn
{
    const char *table;
    const char *column;
};

// Every column that holds such an id, the references included: a device that names a connection
// beyond 32 bits could not be saved again with it.
const IdColumn kColumns[] = {
    {"SerialConnections", "idSerialConnections"},
    {"TCPConnections", "idTCPConnections"},
    {"MQTTConnections", "idMQTTConnections"},
    {"Devices", "idDevices"},
    {"Devices", "idOfConnection"},
    {"ReadIterations", "idDevice"},
    {"ConfiguredParameters", "idParameters"},
    {"ConfiguredParameters", "idDevice"},
    {"Alarms", "idAlarms"},
};

// Table names match without regard to case, as the engine's own names do; a table the file lacks
// is passed over and does not refuse it.
bool tableExists(QSqlQuery &query, const QString &table)
{
    query.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE"));
    query.addBindValue(table);
    return query.exec() && query.next();
}

} // namespace

QByteArray StoredIds::refusal(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    for (const IdColumn &id : kColumns) {
        const QString table = QLatin1String(id.table);
        const QString column = QLatin1String(id.column);
        if (!tableExists(query, table))
            continue;
        // A whole number beyond 32 bits, or a number that is not whole; texts and NULL name no
        // row by number and are left as they are.
        const QString sql = QStringLiteral("SELECT \"%1\" FROM \"%2\" WHERE typeof(\"%1\") = 'real' OR "
                                           "(typeof(\"%1\") = 'integer' AND \"%1\" NOT BETWEEN %3 AND %4) LIMIT 1")
                                .arg(column, table)
                                .arg(std::numeric_limits<qint32>::min())
                                .arg(std::numeric_limits<qint32>::max());
        // A value such as 2.0 stored as a real is refused, as is 2147483648 stored as an integer;
        // -2147483648 and 2147483647 themselves pass.
        if (!query.exec(sql))
            return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
        if (query.next())
            return buildErrorJson(QStringLiteral("Imported file is invalid"),
                                  QStringLiteral("%1.%2 holds %3, beyond the ids from %4 to %5 that the "
                                                 "configuration can name.")
                                      .arg(table, column, query.value(0).toString())
                                      .arg(std::numeric_limits<qint32>::min())
                                      .arg(std::numeric_limits<qint32>::max()));
        // Ends the statement before tableExists prepares the next one on the same query.
        query.finish();
    }
    return QByteArray();
}

bool StoredIds::nameable(const QVariant &id)
{
    bool ok = false;
    // A value toLongLong cannot read gives ok false; 2147483648 reads but lies beyond the bound;
    // both return false.
    const qlonglong value = id.toLongLong(&ok);
    return ok && value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max();
}

QByteArray StoredIds::exhausted()
{
    return buildErrorJson(QStringLiteral("Query error"), QStringLiteral("No id is left within 32 bits."));
}
