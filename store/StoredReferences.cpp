/*
 * Reports the first broken reference among a configuration's exported tables. The engine's foreign
 * key check gives the table, row and number of the reference. That table's key list turns the
 * number into its child and parent columns, and one more query reads the offending value by rowid
 * so the refusal can quote it. The same query object serves all three steps and is finished
 * between them.
 */
#include "StoredReferences.h"

#include "ConfigScript.h"
#include "Database.h"
#include "JsonReply.h"

#include <QSqlQuery>
#include <QVariant>

QByteArray StoredReferences::refusal(const QSqlDatabase &db, const QString &kind)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    const auto queryError = [&query] {
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    };
    // The engine's own check, whatever the switch of its enforcement: one row per broken
    // reference (table, row, parent table, number of the reference in the table). Only the
    // tables that a script carries: the archive of a parameter removed long ago is history.
    bool broken = false;
    for (const QString &carried : ConfigScript::exportedTables()) {
        if (!query.exec(QStringLiteral("PRAGMA foreign_key_check(") + carried + QLatin1Char(')')))
            return queryError();
        // The loop stops on the check's first row, which stays current so the values below are
        // read from it.
        if ((broken = query.next()))
            break;
    }
    if (!broken)
        return QByteArray();
    const QString table = query.value(0).toString();
    const QVariant row = query.value(1);
    const QString parent = query.value(2).toString();
    const int reference = query.value(3).toInt();
    query.finish();
    QString column;
    QString parentColumn;
    if (!query.exec(QStringLiteral("PRAGMA foreign_key_list(") + ConfigScript::identifier(table) + QLatin1Char(')')))
        return queryError();
    // A key of several columns lists one row per column under the same number, and the first match
    // is kept.
    while (query.next()) {
        if (query.value(0).toInt() == reference) {
            column = query.value(3).toString();
            // The parent column is NULL when the key names the parent's primary key; it then reads
            // as empty, and the message says "its key".
            parentColumn = query.value(4).toString();
            break;
        }
    }
    query.finish();
    QVariant value;
    query.prepare(QStringLiteral("SELECT ") + ConfigScript::identifier(column) + QStringLiteral(" FROM ") +
                  ConfigScript::identifier(table) + QStringLiteral(" WHERE rowid = ?"));
    query.addBindValue(row);
    if (!query.exec())
        return queryError();
    // With no row found, value stays an invalid QVariant when it is passed to valueText.
    if (query.next())
        value = query.value(0);
    return buildErrorJson(QStringLiteral("Imported file is invalid"),
                          QStringLiteral("The %1 refers to a row that it does not hold: table %2, column %3, value %4 "
                                         "(no row of %5 has it as %6).")
                              .arg(kind, table, column, ConfigScript::valueText(value), parent,
                                   parentColumn.isEmpty() ? QStringLiteral("its key") : parentColumn));
}
