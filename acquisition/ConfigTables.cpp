#include "ConfigTables.h"

#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"

#include <QSqlQuery>
#include <QStringList>

#include <limits>

namespace ConfigTables {

QString text(const t_GetArray &params, const QByteArray &name, const QString &fallback, bool *refused)
{
    return Database::text(RequestParams::text(params, name, fallback, refused));
}

int integer(const t_GetArray &params, const QByteArray &name, int fallback, bool *refused)
{
    qint64 value = 0;
    if (!RequestParams::exactInteger(params, name, fallback, std::numeric_limits<qint32>::min(),
                                     std::numeric_limits<qint32>::max(), &value)) {
        *refused = true;
        return 0;
    }
    return int(value);
}

int port(const t_GetArray &params, const QByteArray &name, int fallback, bool *refused)
{
    qint64 value = 0;
    if (!RequestParams::exactInteger(params, name, fallback, 0, 65535, &value)) {
        *refused = true;
        return 0;
    }
    return int(value);
}

int integer16(const t_GetArray &params, const QByteArray &name, int fallback, bool *refused)
{
    qint64 value = 0;
    if (!RequestParams::exactInteger(params, name, fallback, -32768, 65535, &value)) {
        *refused = true;
        return 0;
    }
    return int(qint16(quint16(value)));
}

QByteArray parametersError() { return buildErrorJson(QStringLiteral("Parameters error")); }

QVariant boundText(const QString &text) { return Database::text(text); }

bool run(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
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
    return SchemaCatalogue::tableExists(query, table, &exists) && exists;
}

bool createTable(QSqlDatabase db, const QString &table)
{
    // The schema has one copy, that of a fresh database.
    const QString statement = SchemaCatalogue::schemaStatementOf(table);
    QSqlQuery query(db);
    return !statement.isEmpty() && query.exec(statement);
}

} // namespace ConfigTables
