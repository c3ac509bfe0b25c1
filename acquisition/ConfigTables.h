#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>

class QSqlQuery;

// What the configuration calls of connections, devices and views share: their refusal of a
// parameter, bound texts and the tables of the schema.
namespace ConfigTables {

// The reply of a call that refuses a parameter.
QByteArray parametersError();
// The value as a bound text: never a null QString.
QVariant boundText(const QString &text);

// Prepares the statement on a forward-only query, binds the values in order and executes it;
// false when the prepare or the execution fails (the query's lastError() tells why).
bool run(QSqlQuery &query, const QString &sql, const QVariantList &values);

// True when the table is listed in sqlite_master (false also when the look-up fails).
bool tableExists(QSqlDatabase db, const QString &table);
// Runs the schema's CREATE TABLE statement of that table; false when it fails or is unknown.
bool createTable(QSqlDatabase db, const QString &table);

} // namespace ConfigTables
