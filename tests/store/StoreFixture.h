#pragma once

// Small helpers shared by the data store tests: a fresh database in a temporary folder, reading
// rows back, and the sqlite3 command line tool for building old files and dumping tables.

#include "ConfigManager.h"
#include "Database.h"
#include "TestEnv.h"
#include "UsersManager.h"

#include <QBuffer>
#include <QFileInfo>

#include <QCryptographicHash>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStorageInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace StoreFixture {

// The Settings line of a script, as the export writes it for a fresh database.
inline QString settingsLine()
{
    return QStringLiteral("INSERT INTO Settings (idSettings,archiveVersion,modbusPollInterval,modbusIterDelay,"
                          "sessionEnabled,defaultAppState) VALUES('1','0.1.2','5000','10','0','0');");
}

// The lines that a whole script holds beside its Settings line: the administrator, the mail row.
inline QByteArray adminAndSmtpLines()
{
    return "INSERT INTO Users (idUsers,username,password,permissions) VALUES('1','Admin','" +
           defaultAdminPasswordHash().toUtf8() +
           "','255');\nINSERT INTO SMTP (idSMTP,serverName,port,security,username,password,sourceEmailAddress) "
           "VALUES('1','','587','1','','','');\n";
}

// The manager's import of script, read from memory.
inline QByteArray importScript(ConfigManager &manager, const QByteArray &script)
{
    QBuffer buffer;
    buffer.setData(script);
    buffer.open(QIODevice::ReadOnly);
    return manager.importSqlScript(&buffer);
}

// The manager's scratch file and its journal files; empty when none is there.
inline QStringList scratchFiles(const ConfigManager &manager)
{
    QStringList found;
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        if (QFile::exists(manager.tempDbPath + QLatin1String(suffix)))
            found << QFileInfo(manager.tempDbPath + QLatin1String(suffix)).fileName();
    }
    return found;
}

// Points the manager (and every thread's connection) at files inside dir.
inline void placeIn(ConfigManager &manager, const QTemporaryDir &dir)
{
    manager.dbPath = dir.filePath(QStringLiteral("db.sqlite"));
    manager.tempDbPath = dir.filePath(QStringLiteral("db_temp.sqlite"));
    Database::setLivePath(manager.dbPath);
}

// A first-start database in dir; true when it was built.
inline bool freshDatabase(ConfigManager &manager, const QTemporaryDir &dir)
{
    placeIn(manager, dir);
    return manager.clearDatabase() == QByteArray("{\"success\":true}");
}

// Every row of a query on the live file, values joined by "|", NULL written as <null>.
inline QStringList rows(const QString &sql)
{
    Database scope;
    QSqlQuery query(scope.handle());
    QStringList out;
    if (!query.exec(sql)) {
        out << QStringLiteral("<error %1>").arg(Database::errorText(query.lastError()));
        return out;
    }
    while (query.next()) {
        QStringList values;
        for (int i = 0; i < query.record().count(); ++i)
            values << (query.value(i).isNull() ? QStringLiteral("<null>") : query.value(i).toString());
        out << values.join(QLatin1Char('|'));
    }
    return out;
}

// Runs statements on the live file through this thread's connection; false at the first failure.
inline bool exec(const QStringList &statements)
{
    Database scope;
    QSqlQuery query(scope.handle());
    for (const QString &statement : statements) {
        if (!query.exec(statement)) {
            qWarning("%s: %s", qPrintable(statement), qPrintable(Database::errorText(query.lastError())));
            return false;
        }
    }
    return true;
}

// The sqlite3 tool on a file, with the script on its standard input.
inline QByteArray sqliteCli(const QString &file, const QByteArray &script, int *exitCode = nullptr)
{
    return TestEnv::runTool(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), file}, script, 60000, exitCode);
}

// The tool's .dump of the named tables (schema and rows).
inline QByteArray dump(const QString &file, const QStringList &tables)
{
    return sqliteCli(file, ".dump " + tables.join(QLatin1Char(' ')).toUtf8() + "\n");
}

// Archive rows as the archive writer keeps them, one parameter a minute, as a sqlite3 statement.
inline QByteArray archiveRows(int count)
{
    return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + QByteArray::number(count - 1) +
           ") INSERT INTO ArchiveData (idParameter, value, flag, dateTime) SELECT 1, round(230 + (i % 97) * 0.01, 2), "
           "0, datetime(1735689600 + i * 60, 'unixepoch') FROM n;\n";
}

inline QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

} // namespace StoreFixture
