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

// A strict decimal integer: what the statement would have accepted as a number.
static bool decimal(const QString &text, int *value)
{
    bool ok = false;
    *value = text.trimmed().toInt(&ok, 10);
    return ok;
}

QByteArray SettingsManager::saveSetting(const t_GetArray &params)
{
    if (!RequestParams::has(params, "modbusPollInterval") || !RequestParams::has(params, "modbusIterDelay"))
        return buildErrorJson(QStringLiteral("Parameters error"));
    bool twice = false;
    const QString pollText = RequestParams::text(params, "modbusPollInterval", QString(), &twice);
    const QString delayText = RequestParams::text(params, "modbusIterDelay", QString(), &twice);
    if (twice)
        return buildErrorJson(QStringLiteral("Parameters error"));
    int poll = 0;
    int delay = 0;
    if (!decimal(pollText, &poll))
        return buildErrorJson(QStringLiteral("Settings save error"),
                              QStringLiteral("modbusPollInterval is not a number: ") + pollText);
    if (!decimal(delayText, &delay))
        return buildErrorJson(QStringLiteral("Settings save error"),
                              QStringLiteral("modbusIterDelay is not a number: ") + delayText);
    // A 0 ms tick would spin the main thread, a negative pause would sleep for weeks.
    if (poll <= 0 || delay < 0)
        return buildErrorJson(QStringLiteral("Parameters error"));
    // The flags are 16-bit columns: a number beyond them, cut to 16 bits, would switch the login
    // or the start-up polling other than typed (65536 turning the login off).
    qint64 session = 0;
    qint64 appState = 0;
    if (!RequestParams::exactInteger(params, "sessionEnabled", 0, -32768, 32767, &session) ||
        !RequestParams::exactInteger(params, "defaultAppState", 0, -32768, 32767, &appState))
        return buildErrorJson(QStringLiteral("Parameters error"));

    {
        Database scope;
        QSqlQuery query(scope.handle());
        query.prepare(QStringLiteral("UPDATE Settings SET modbusPollInterval=?,modbusIterDelay=?,sessionEnabled=?,"
                                     "defaultAppState=? WHERE idSettings=1"));
        query.addBindValue(poll);
        query.addBindValue(delay);
        query.addBindValue(int(session));
        query.addBindValue(int(appState));
        if (!query.exec())
            return buildErrorJson(QStringLiteral("Settings save error"), Database::errorText(query.lastError()));
    }
    loadSettings();
    return plainSuccessJson();
}
