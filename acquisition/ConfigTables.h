#pragma once

#include "RequestParams.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>

class QSqlQuery;

// What the configuration calls of connections, devices and views share: reading the request as
// the browser pages send it, and the tables of the schema.
namespace ConfigTables {

// A text parameter, never null: an absent name without a fallback binds '' and not SQL NULL. A
// name given twice with different values sets *refused, never cleared here: either would be a guess.
QString text(const t_GetArray &params, const QByteArray &name, const QString &fallback, bool *refused);
// An integer parameter read exactly at full 32-bit width: the fallback when absent, 0 for a text
// that holds no number ("", "abc"). A number that cannot be read exactly ("12.7", "1e3", "0x10",
// NaN, beyond 32 bits) sets *refused, which is never cleared here, and gives 0: the call then
// stores nothing rather than a value that nobody sent.
int integer(const t_GetArray &params, const QByteArray &name, int fallback, bool *refused);
// A 16-bit integer: -32768 to 65535, held as its 16 bits read as signed (65535 -> -1); beyond
// that range refused as above.
int integer16(const t_GetArray &params, const QByteArray &name, int fallback, bool *refused);
// A TCP port, 0 to 65535, refused beyond that as above: the poller holds it in 16 bits, where
// 65538 would reach port 2.
int port(const t_GetArray &params, const QByteArray &name, int fallback, bool *refused);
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
