/*
 * Shared helpers for the configuration calls: the parameter refusal, bound texts, running a
 * prepared statement with positional values, and looking up or creating a schema table.
 */
#include "ConfigTables.h"

#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"

#include <QSqlQuery>
#include <QStringList>


namespace ConfigTables {

QByteArray parametersError() { return buildErrorJson(QStringLiteral("Parameters error")); }

QVariant boundText(const QString &text) { return Database::text(text); }

bool run(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
    // Forward-only is enough because callers only step through rows with next().
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        return false;
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec();
}

bool tableExists(QSqlDatabase db, const QString &table)
{
    QSqlQuery query(db);
    bool exists = false;
    // True only when the catalogue look-up itself succeeded and found the table.
    return SchemaCatalogue::tableExists(query, table, &exists) && exists;
}

bool createTable(QSqlDatabase db, const QString &table)
{
    // The schema has one copy, that of a fresh database.
    const QString statement = SchemaCatalogue::schemaStatementOf(table);
    QSqlQuery query(db);
    // An unknown table yields an empty statement, which returns false without running anything.
    return !statement.isEmpty() && query.exec(statement);
}

} // namespace ConfigTables
