#pragma once

#include <QByteArray>
#include <QSqlDatabase>

// Brings a database of an older 0.1 release up to the current schema in place: each missing
// column, table (with its default row) and index is added only where it is missing, then the
// version is stamped. No transaction of its own: a step that failed half way (a full disk) goes
// on where it stopped at the next call.
class ConfigConversion
{
public:
    // The conversion on db, the live file's connection or an upload's; {"success":true} or the
    // refusal of the first step that failed, with the engine's text.
    static QByteArray convert(const QSqlDatabase &db);
};
