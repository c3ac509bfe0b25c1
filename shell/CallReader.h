#pragma once

#include "Alarms.h"
#include "AlarmsManager.h"
#include "ConnectionManager.h"
#include "DeviceManager.h"
#include "Logs.h"
#include "ModbusEngine.h"
#include "SMTPManager.h"
#include "RequestParams.h"
#include "SettingsManager.h"
#include "UsersManager.h"

// The readers of the call table's rows: each turns a call's parameters into the call's typed
// request, by the one rule of RequestReader, or into the call's own error reply, exactly as the
// call answers it (the archive's calls have ArchiveRequestReader, the updater's of both programs
// UpdateRequestReader).
class CallReader
{
public:
    // "getLogsGridData", "deleteLogsEnries": any field that cannot be read is a "Query error".
    static Logs::Selection logs(const t_GetArray &params);
    // "cfg_saveSetting": both numbers of polling present, each a decimal int (else "Settings
    // save error" naming it), the interval above 0 and the pause not below; the flags within
    // 16 bits. Any other failure is a "Parameters error".
    static SettingsManager::Saved settings(const t_GetArray &params);
    // "cfg_saveAlarmsCfg": a list given twice is a "Query error".
    static AlarmsManager::Saved alarms(const t_GetArray &params);

    // The configuration calls of connections, devices and views: texts are bound as non-null
    // strings; numbers are read exactly at 32 bits (ids, rates, time-outs), a port 0 to 65535, a
    // 16-bit number -32768 to 65535 held as its 16 bits read as signed. Any field that cannot be
    // read is a "Parameters error".
    enum class Connection { Serial, Tcp, Mqtt };
    // Add (withId false) and edit of a connection.
    static ConnectionManager::Entry connection(const t_GetArray &params, Connection kind, bool withId);
    // The removal of a connection or a device: the id alone.
    static ConnectionManager::Entry removal(const t_GetArray &params);
    static DeviceManager::Device deviceRemoval(const t_GetArray &params);
    // Add (withId false: active unless told) and edit of a device. A mapping that names a payload
    // member twice is refused first, with the name.
    static DeviceManager::Device device(const t_GetArray &params, bool withId);
    // The view calls: an edit or a removal names the view by an id that is a decimal integer
    // ("Query error" naming it otherwise); the name check reads the name alone.
    enum class ViewCall { Add, Edit, Remove, NameCheck };
    static DeviceManager::View view(const t_GetArray &params, ViewCall call);
    // "updateViewsTimes": times given twice answer "false".
    static DeviceManager::ViewsTimes viewsTimes(const t_GetArray &params);
    // "pingDevice": "type" "serial" for the serial test, anything else the TCP test.
    static ModbusEngine::Test deviceTest(const t_GetArray &params);
    // "confirmAlarm": an id that does not read exactly ("1e3", past 64 bits) names no alarm
    // ("Didn't found alarm id"); read as 0 it would confirm alarm 0, which nobody chose.
    static Alarms::Confirmation alarmConfirmation(const t_GetArray &params);
    // "cfg_saveSMTPSetting" and, with testMail, "sendTestEmail": the port 0 to 65535 and the
    // security number within 16 bits, read exactly (a port beyond 16 bits would reach another
    // port; the alarm mail holds the number in 16 bits, where 65536 would be plain text); any
    // field that cannot be read is a "Parameters error".
    static SMTPManager::Posted smtp(const t_GetArray &params, bool testMail);

    // The user calls. A row is named by an id that is a decimal integer, and its refusal names
    // the field: an id, a name, a password or permissions given twice, an id that is none. The
    // permissions of an addition, both given, must be a decimal integer of 16 bits; those of an
    // edit are read exactly (no number at all is 0, as always) within 16 bits.
    enum class UserCall { Add, Edit, Password, Remove };
    static UsersManager::Edit user(const t_GetArray &params, UserCall call);
};
