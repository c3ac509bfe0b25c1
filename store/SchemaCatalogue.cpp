#include "SchemaCatalogue.h"

#include "JsonReply.h"
#include "UsersManager.h"

#include <QSqlQuery>
#include <QVariant>

QString SchemaCatalogue::archiveVersion()
{
    // Only the first two parts of this text decide which stored versions isArchiveVersionSupported
    // accepts; the third part is never compared.
    return QStringLiteral("0.1.2");
}

const QStringList &SchemaCatalogue::schemaStatements()
{
    // Each table named by a foreign key is listed before the tables that reference it: Devices
    // before ReadIterations and ConfiguredParameters, and ConfiguredParameters before ArchiveData.
    static const QStringList statements = {
        QStringLiteral(
            "CREATE TABLE Devices (idDevices integer PRIMARY KEY DEFAULT (null), name VARCHAR(50) DEFAULT (null), "
            "type VARCHAR(20) DEFAULT (null), ModbusId SMALLINT DEFAULT (null), ModbusReadFunction SMALLINT DEFAULT 3, "
            "MqttTopic VARCHAR(500) DEFAULT (null), MqttFormat VARCHAR(20) DEFAULT (null), "
            "MqttMapping VARCHAR(50000) DEFAULT (null), connectionType VARCHAR(15) DEFAULT (null), "
            "idOfConnection int DEFAULT (null), paramModTimestamp timestamp DEFAULT (null), isActive BOOL DEFAULT 1)"),
        QStringLiteral("CREATE TABLE ReadIterations (idReadIterations INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
                       "regAddr SMALLINT NOT NULL, valuesCnt SMALLINT NOT NULL, regType SMALLINT NOT NULL, "
                       "regSize SMALLINT NOT NULL, valSize SMALLINT NOT NULL, idDevice INTEGER NOT NULL, "
                       "ModbusReadFunction SMALLINT DEFAULT 3, "
                       "FOREIGN KEY(idDevice) REFERENCES Devices(idDevices) ON DELETE CASCADE ON UPDATE CASCADE)"),
        QStringLiteral("CREATE TABLE ConfiguredParameters (idParameters INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
                       "idDevice INTEGER NOT NULL, userDescription VARCHAR(80), nameId VARCHAR(45) DEFAULT (null), "
                       "regAddr SMALLINT, unit VARCHAR(10), archInterval integer DEFAULT 0, regType SMALLINT, "
                       "regSize SMALLINT, valSize SMALLINT, "
                       "FOREIGN KEY(idDevice) REFERENCES Devices(idDevices) ON DELETE CASCADE ON UPDATE CASCADE)"),
        QStringLiteral(
            "CREATE TABLE ArchiveData (idArchiveData integer PRIMARY KEY, idParameter INTEGER, value DOUBLE, "
            "flag SMALLINT, dateTime DATETIME, FOREIGN KEY(idParameter) REFERENCES "
            "ConfiguredParameters(idParameters) ON DELETE CASCADE ON UPDATE CASCADE)"),
        QStringLiteral(
            "CREATE TABLE Views (idViews integer PRIMARY KEY AUTOINCREMENT NOT NULL, name varchar(80) NOT NULL, "
            "width integer, height integer, showTime integer, "
            "widgetsCfg TEXT NOT NULL check(typeof(\"widgetsCfg\") = 'text'))"),
        QStringLiteral(
            "CREATE TABLE TCPConnections (idTCPConnections integer primary key, name VARCHAR(50), ip VARCHAR(25), "
            "portTCP integer, timeout integer)"),
        QStringLiteral("CREATE TABLE MQTTConnections (idMQTTConnections integer primary key, name VARCHAR(50), "
                       "ip VARCHAR(25), port integer, clientid VARCHAR(25))"),
        QStringLiteral("CREATE TABLE SerialConnections (idSerialConnections integer PRIMARY KEY DEFAULT (null), "
                       "name VARCHAR(50), serialPort CHAR(5), baudRate integer, parity CHAR(1), stopBits integer, "
                       "timeout integer)"),
        QStringLiteral("CREATE TABLE Logs (idLogs INTEGER PRIMARY KEY, type VARCHAR(20), message VARCHAR(400), "
                       "'dateTime' DATETIME DEFAULT (DATETIME(CURRENT_TIMESTAMP, 'LOCALTIME')))"),
        QStringLiteral("CREATE TABLE Alarms (idAlarms INTEGER PRIMARY KEY NOT NULL, name VARCHAR(50) NULL, "
                       "desc VARCHAR(200) NULL, priority INTEGER NULL, exp_on VARCHAR(500) NULL, "
                       "exp_off VARCHAR(500) NULL, sedMailCond INTEGER DEFAULT 0, mailRecipients VARCHAR(500) NULL, "
                       "mailSubject VARCHAR(500) NULL)"),
        QStringLiteral(
            "CREATE TABLE Settings (idSettings INTEGER PRIMARY KEY NOT NULL, archiveVersion VARCHAR(10) NULL, "
            "modbusPollInterval INTEGER NULL, modbusIterDelay INTEGER NULL, sessionEnabled BOOL NULL, "
            "defaultAppState SMALLINT NULL)"),
        QStringLiteral(
            "CREATE TABLE Users (idUsers INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, username VARCHAR(50) UNIQUE, "
            "password VARCHAR(50) NULL, permissions INTEGER NULL)"),
        QStringLiteral(
            "CREATE TABLE SMTP (idSMTP INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, serverName VARCHAR(100) NULL, "
            "port INTEGER NULL, security INTEGER NULL, username VARCHAR(100) NULL, password VARCHAR(100) NULL, "
            "sourceEmailAddress VARCHAR(100) NULL)"),
    };
    return statements;
}

const QStringList &SchemaCatalogue::indexStatements()
{
    // The grid, report and CSV reads are bounded by date and grouped by time stamp: without
    // this index each of them reads the whole archive and sorts it.
    static const QStringList statements = {
        QStringLiteral("CREATE INDEX IF NOT EXISTS ArchiveData_dateTime ON ArchiveData (dateTime)"),
    };
    return statements;
}

// Matches letter case exactly, with a space required after the name. So "Log" does not find the
// Logs statement, and "logs" finds nothing either, unlike tableExists.
QString SchemaCatalogue::schemaStatementOf(const QString &table)
{
    const QString prefix = QStringLiteral("CREATE TABLE ") + table + QLatin1Char(' ');
    for (const QString &statement : SchemaCatalogue::schemaStatements()) {
        if (statement.startsWith(prefix))
            return statement;
    }
    return QString();
}

// The hash text is pasted between single quotes in the statement, so it must hold no quote of its
// own. The row always takes id 1 and permissions 255.
QString SchemaCatalogue::defaultAdminInsert()
{
    return QStringLiteral("INSERT INTO Users (idUsers, username, password, permissions) VALUES (1, 'Admin', '") +
           defaultAdminPasswordHash() + QStringLiteral("', 255)");
}

// Port 587 and security 1 are the only settings with content; the text columns hold '' rather than
// NULL.
QString SchemaCatalogue::defaultSmtpInsert()
{
    return QStringLiteral("INSERT INTO SMTP (idSMTP, serverName, port, security, username, password, "
                          "sourceEmailAddress) VALUES (1, '', 587, 1, '', '', '')");
}

// The names that "PRAGMA table_info" reports (column 1 of each row); false when the pragma fails.
bool SchemaCatalogue::columnNames(QSqlQuery &query, const QString &table, QStringList *names)
{
    names->clear();
    if (!query.exec(QStringLiteral("PRAGMA table_info(") + table + QStringLiteral(");")))
        return false;
    while (query.next())
        names->append(query.value(1).toString());
    return true;
}

// A table exists when the lookup's first row names it; false when the lookup fails.
bool SchemaCatalogue::tableExists(QSqlQuery &query, const QString &table, bool *exists)
{
    // The engine takes "devices" for Devices: a lookup in one letter case would have the table
    // made twice.
    query.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name=? COLLATE NOCASE;"));
    query.addBindValue(table);
    // On failure *exists is not written, and the caller's flag keeps whatever it held.
    if (!query.exec())
        return false;
    *exists = query.next() && !query.value(0).toString().isEmpty();
    return true;
}

// Two names match when they have the same length and every code unit is equal after A to Z are
// lowered. For example "IDDEVICE" matches "idDevice", while "É" and "é" stay different. When names
// holds duplicates, the first position wins.
int SchemaCatalogue::indexOfName(const QStringList &names, const QString &name)
{
    // Unicode folds more than the engine does: "ſ" (U+017F) would be taken for "s", and a column
    // that the engine does not know by that name for one that it does.
    const auto folded = [](QChar c) {
        const ushort u = c.unicode();
        return u >= 'A' && u <= 'Z' ? ushort(u + ('a' - 'A')) : u;
    };
    for (int i = 0; i < names.size(); ++i) {
        const QString &candidate = names.at(i);
        if (candidate.size() != name.size())
            continue;
        int k = 0;
        while (k < name.size() && folded(candidate.at(k)) == folded(name.at(k)))
            ++k;
        if (k == name.size())
            return i;
    }
    return -1;
}

bool SchemaCatalogue::isArchiveVersionSupported(const QString &version)
{
    // The shortest accepted form, such as "0.1.2", has five characters; anything shorter is
    // refused before splitting.
    if (version.size() < 5)
        return false;
    const QStringList parts = version.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QStringList own = archiveVersion().split(QLatin1Char('.'));
    return parts.size() == 3 && parts.at(0) == own.at(0) && parts.at(1) == own.at(1);
}

QByteArray SchemaCatalogue::invalidVersion(const QString &version)
{
    // The version is quoted back in the message exactly as given, even when it is empty.
    return buildErrorJson(QStringLiteral("Invalid archive version. (") + version + QLatin1Char(')'));
}

bool SchemaCatalogue::createSchema(QSqlQuery &query)
{
    const QStringList statements =
        QStringList{QStringLiteral("PRAGMA foreign_keys = ON;")} + schemaStatements() + indexStatements();
    for (const QString &statement : statements) {
        if (!query.exec(statement))
            return false;
    }
    return true;
}
