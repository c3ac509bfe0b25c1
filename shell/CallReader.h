#pragma once

#include "AlarmsManager.h"
#include "Logs.h"
#include "RequestParams.h"
#include "SettingsManager.h"

// The readers of the call table's rows: each turns a call's parameters into the call's typed
// request, by the one rule of RequestReader, or into the call's own error reply, exactly as the
// call answers it (the archive's calls have ArchiveRequestReader).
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
};
