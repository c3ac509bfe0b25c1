/*
 * Keeps the global g_settings in step with the Settings table. loadSettings copies the first row
 * into the atomic members, and getSetting returns that row as JSON text. saveSetting writes a
 * checked request to row 1 and then calls loadSettings, so the members follow each successful
 * write. Each method opens its own Database scope for the length of its query.
 */
#include "SettingsManager.h"

#include "Database.h"
#include "GlobalsOrder.h"
#include "JsonReply.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

SettingsManager g_settings DALVORAN_INIT_ORDER(GlobalsOrder::Settings);

SettingsManager::SettingsManager(QObject *parent) : QObject(parent) {}

void SettingsManager::loadSettings()
{
    Database scope;
    QSqlQuery query(scope.handle());
    // Columns are taken by position in SELECT *, so indexes 2 to 5 follow the table's column
    // order, and only the first row is read; a failed query or an empty table falls through to the
    // fixed values below.
    if (query.exec(QStringLiteral("SELECT * FROM Settings;")) && query.next()) {
        modbusPollInterval = query.value(2).toInt();
        modbusIterDelay = query.value(3).toInt();
        sessionEnabled = loginEnabled(query.value(4));
        defaultAppState = static_cast<qint16>(query.value(5).toInt());
        return;
    }
    modbusPollInterval = 5000;
    modbusIterDelay = 10;
    sessionEnabled = false;
}

bool SettingsManager::loginEnabled(const QVariant &sessionEnabled)
{
    return sessionEnabled.toBool();
}

QByteArray SettingsManager::getSetting()
{
    Database scope;
    QSqlQuery query(scope.handle());
    if (!query.exec(QStringLiteral("SELECT * FROM Settings;")) || query.record().isEmpty())
        return QByteArrayLiteral("{}");
    query.next(); // without a row every member reads as the empty string
    return JsonReply::rowObject(query).toUtf8();
}

QByteArray SettingsManager::saveSetting(const Saved &saved)
{
    // A request that could not be read already carries its reply and reaches no database.
    if (!saved.refusal.isEmpty())
        return saved.refusal;
    {
        Database scope;
        QSqlQuery query(scope.handle());
        query.prepare(QStringLiteral("UPDATE Settings SET modbusPollInterval=?,modbusIterDelay=?,sessionEnabled=?,"
                                     "defaultAppState=? WHERE idSettings=1"));
        query.addBindValue(saved.modbusPollInterval);
        query.addBindValue(saved.modbusIterDelay);
        query.addBindValue(saved.sessionEnabled);
        query.addBindValue(saved.defaultAppState);
        if (!query.exec())
            return buildErrorJson(QStringLiteral("Settings save error"), Database::errorText(query.lastError()));
    }
    // The write's Database scope has ended before loadSettings opens its own, and rereading the
    // row makes the atomics hold what was stored.
    loadSettings();
    return plainSuccessJson();
}
