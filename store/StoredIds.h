#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QVariant>

// The ids that the configuration calls and the acquisition hold in 32 bits: the connections, the
// devices and what refers to them, the parameters and the alarms. Users, views and the archive
// are named at 64 bits and have no bound here.
//
// One rule in both directions: an uploaded configuration (script or database file) is taken only
// when every such id lies in 32 bits, and no call makes one beyond them, so every export of a
// state that the calls reach is taken back, and every id that is taken can be named by a call.
class StoredIds
{
public:
    // The refusal of a configuration on db whose ids the calls could not name, or empty.
    static QByteArray refusal(const QSqlDatabase &db);
    // Whether an id that the engine gave a new row can be named by the calls.
    static bool nameable(const QVariant &id);
    // The reply of a call whose table has no id left in 32 bits; nothing of it stays.
    static QByteArray exhausted();
};
