#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

// The references between the tables of a configuration (a read or a parameter names its device).
// The program's calls keep every one of them whole; an uploaded configuration, script or
// database file alike, is taken only when it does too, or its own export could not be taken
// back. The archive is no part of a configuration: its rows of a parameter that is gone are
// history, as older releases left them, and do not refuse a backup.
class StoredReferences
{
public:
    // The refusal of the configuration on db (kind: "script", "database file") when a row names
    // a row that the configuration does not hold, naming the table, the column and the value;
    // else empty.
    static QByteArray refusal(const QSqlDatabase &db, const QString &kind);
};
