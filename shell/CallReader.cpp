#include "CallReader.h"

#include "JsonReply.h"
#include "RequestReader.h"

Logs::Selection CallReader::logs(const t_GetArray &params)
{
    Logs::Selection s;
    // A type that cannot be read exactly selects nothing, and deletes nothing, whatever the
    // statement would make of it; so does a bound given twice with different values.
    RequestReader r(params, buildErrorJson(QStringLiteral("Query error")));
    s.startDate = r.text("startDate");
    s.startTime = r.text("startTime");
    s.endDate = r.text("endDate");
    s.endTime = r.text("endTime");
    s.descContains = r.text("descContains");
    s.eventsType = r.integer("eventsType", 0);
    s.refusal = r.refusal();
    return s;
}

// A strict decimal integer: what the statement would have accepted as a number.
static bool decimal(const QString &text, int *value)
{
    bool ok = false;
    *value = text.trimmed().toInt(&ok, 10);
    return ok;
}

SettingsManager::Saved CallReader::settings(const t_GetArray &params)
{
    SettingsManager::Saved s;
    RequestReader r(params, buildErrorJson(QStringLiteral("Parameters error")));
    if (!r.has("modbusPollInterval") || !r.has("modbusIterDelay")) {
        r.refuse();
        s.refusal = r.refusal();
        return s;
    }
    const QString pollText = r.text("modbusPollInterval");
    const QString delayText = r.text("modbusIterDelay");
    if (r.refused()) {
        s.refusal = r.refusal();
        return s;
    }
    if (!decimal(pollText, &s.modbusPollInterval))
        r.refuse(buildErrorJson(QStringLiteral("Settings save error"),
                                QStringLiteral("modbusPollInterval is not a number: ") + pollText));
    if (!decimal(delayText, &s.modbusIterDelay))
        r.refuse(buildErrorJson(QStringLiteral("Settings save error"),
                                QStringLiteral("modbusIterDelay is not a number: ") + delayText));
    // A 0 ms tick would spin the main thread, a negative pause would sleep for weeks.
    if (s.modbusPollInterval <= 0 || s.modbusIterDelay < 0)
        r.refuse();
    // The flags are 16-bit columns: a number beyond them, cut to 16 bits, would switch the login
    // or the start-up polling other than typed (65536 turning the login off).
    s.sessionEnabled = int(r.integer("sessionEnabled", 0, -32768, 32767));
    s.defaultAppState = int(r.integer("defaultAppState", 0, -32768, 32767));
    s.refusal = r.refusal();
    return s;
}

AlarmsManager::Saved CallReader::alarms(const t_GetArray &params)
{
    AlarmsManager::Saved s;
    RequestReader r(params, buildErrorJson(QStringLiteral("Query error"), QString()));
    s.cfg = r.text("cfg");
    s.refusal = r.refusal();
    return s;
}
