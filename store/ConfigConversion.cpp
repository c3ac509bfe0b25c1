#include "ConfigConversion.h"

#include "Database.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"

#include <QList>
#include <QPair>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

QByteArray ConfigConversion::convert(const QSqlDatabase &db)
{
    QSqlQuery query(db);
    auto failed = [&query](const QString &message) {
        return buildErrorJson(message, Database::errorText(query.lastError()));
    };
    // A new table and its default row come together or not at all: a table left empty by a
    // failed insert would be taken as present by the next call.
    QSqlQuery savepoint(db);
    auto tableWithRow = [&](const QString &table, const QString &insert) {
        if (!savepoint.exec(QStringLiteral("SAVEPOINT newTable")))
            return false;
        const bool made = query.exec(SchemaCatalogue::schemaStatementOf(table)) && query.exec(insert);
        if (!made)
            savepoint.exec(QStringLiteral("ROLLBACK TO newTable"));
        return savepoint.exec(QStringLiteral("RELEASE newTable")) && made;
    };
    // Column names, like table names, are matched as the engine matches them.
    QStringList columns;

    if (!SchemaCatalogue::columnNames(query, QStringLiteral("Devices"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    if (!SchemaCatalogue::hasColumn(columns, QStringLiteral("ModbusReadFunction")) &&
        !query.exec(QStringLiteral("ALTER TABLE Devices ADD COLUMN ModbusReadFunction SMALLINT DEFAULT 3;")))
        return failed(QStringLiteral("ALTER Devices error"));
    // Databases from before MQTT devices lack these; adding a device would fail on them.
    static const QList<QPair<QString, QString>> mqttColumns = {
        {QStringLiteral("MqttTopic"), QStringLiteral("VARCHAR(500)")},
        {QStringLiteral("MqttFormat"), QStringLiteral("VARCHAR(20)")},
        {QStringLiteral("MqttMapping"), QStringLiteral("VARCHAR(50000)")},
    };
    for (const auto &column : mqttColumns) {
        if (!SchemaCatalogue::hasColumn(columns, column.first) &&
            !query.exec(QStringLiteral("ALTER TABLE Devices ADD COLUMN ") + column.first + QLatin1Char(' ') +
                        column.second + QStringLiteral(" DEFAULT (null);")))
            return failed(QStringLiteral("ALTER Devices error"));
    }

    if (!SchemaCatalogue::columnNames(query, QStringLiteral("ReadIterations"), &columns))
        return failed(QStringLiteral("PRAGMA error2"));
    if (!SchemaCatalogue::hasColumn(columns, QStringLiteral("ModbusReadFunction")) &&
        !query.exec(QStringLiteral("ALTER TABLE ReadIterations ADD COLUMN ModbusReadFunction SMALLINT DEFAULT 3;")))
        return failed(QStringLiteral("ALTER ReadIterations error"));

    bool exists = false;
    if (!SchemaCatalogue::tableExists(query, QStringLiteral("Users"), &exists))
        return failed(QStringLiteral("SELECT error"));
    if (!exists && !tableWithRow(QStringLiteral("Users"), SchemaCatalogue::defaultAdminInsert()))
        return failed(QStringLiteral("INSERT error"));
    if (!SchemaCatalogue::tableExists(query, QStringLiteral("SMTP"), &exists))
        return failed(QStringLiteral("SELECT error"));
    if (!exists && !tableWithRow(QStringLiteral("SMTP"), SchemaCatalogue::defaultSmtpInsert()))
        return failed(QStringLiteral("INSERT error"));

    if (!SchemaCatalogue::columnNames(query, QStringLiteral("Alarms"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    // A step that failed half way (a full disk) goes on where it stopped at the next call.
    const QString recipients = QStringLiteral("ALTER TABLE Alarms ADD COLUMN mailRecipients VARCHAR(500) NULL;");
    const QString subject = QStringLiteral("ALTER TABLE Alarms ADD COLUMN mailSubject VARCHAR(500) NULL;");
    if (!SchemaCatalogue::hasColumn(columns, QStringLiteral("sedMailCond"))) {
        if (!query.exec(QStringLiteral("ALTER TABLE Alarms ADD COLUMN sedMailCond INTEGER DEFAULT 0;")) ||
            (!SchemaCatalogue::hasColumn(columns, QStringLiteral("mailRecipients")) && !query.exec(recipients)) ||
            !query.exec(subject))
            return failed(QStringLiteral("ALTER Alarms error"));
    } else if ((!SchemaCatalogue::hasColumn(columns, QStringLiteral("mailRecipients")) && !query.exec(recipients)) ||
               (!SchemaCatalogue::hasColumn(columns, QStringLiteral("mailSubject")) && !query.exec(subject))) {
        return failed(QStringLiteral("ALTER Alarms error"));
    }

    if (!SchemaCatalogue::columnNames(query, QStringLiteral("Settings"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    const QString appState = QStringLiteral("ALTER TABLE Settings ADD COLUMN defaultAppState SMALLINT NULL;");
    if (!SchemaCatalogue::hasColumn(columns, QStringLiteral("sessionEnabled"))) {
        if (!query.exec(QStringLiteral("ALTER TABLE Settings ADD COLUMN sessionEnabled BOOL DEFAULT 0;")) ||
            !query.exec(appState))
            return failed(QStringLiteral("ALTER Settings error"));
    } else if (!SchemaCatalogue::hasColumn(columns, QStringLiteral("defaultAppState")) && !query.exec(appState)) {
        return failed(QStringLiteral("ALTER Settings error"));
    }

    // The archive queries of an old database need the same indexes as a new one. A database
    // without an archive table (or with one that has no time column) has nothing to index and
    // converts all the same; an index that cannot be made (a full disk) fails the conversion,
    // or every grid read would go through the whole archive.
    if (!SchemaCatalogue::columnNames(query, QStringLiteral("ArchiveData"), &columns))
        return failed(QStringLiteral("PRAGMA error"));
    if (SchemaCatalogue::hasColumn(columns, QStringLiteral("dateTime"))) {
        for (const QString &statement : SchemaCatalogue::indexStatements()) {
            if (!query.exec(statement))
                return failed(QStringLiteral("CREATE INDEX error"));
        }
    }

    if (!query.exec(QStringLiteral("UPDATE Settings SET archiveVersion = '") + SchemaCatalogue::archiveVersion() +
                    QStringLiteral("' WHERE idSettings = 1;")))
        return failed(QStringLiteral("Unable to update version"));
    return plainSuccessJson();
}
