/*
 * Backs the browser's configuration calls for the serial, TCP and MQTT connection tables. One Kind
 * per connection type holds that type's SQL, and the shared add, edit and remove helpers run it
 * through the Database scope's connection. Each helper first returns the entry's refusal if it has
 * one, then runs a check query, then writes. A failing statement becomes a "Query error" reply
 * carrying the driver's text. The constructor creates whichever tables are missing.
 */
#include "ConnectionManager.h"

#include "ConfigTables.h"
#include "Database.h"
#include "JsonReply.h"
#include "StoredIds.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>

namespace {

// One kind of connection: its statements (values bound in the order of the templates) and the
// values a request gives it. The key values are those the duplicate check compares.
struct Kind
{
    const char *deviceType;      // connectionType of the devices that use it
    const char *duplicateCheckAdd;
    const char *insert;
    const char *duplicateCheckEdit;
    const char *update;
    const char *inUse;
    const char *remove;
    const char *duplicateMessage;
    // Picks the duplicate-check values by position from the entry's values, which are in the order
    // of the insert statement.
    QVariantList (*keyValues)(const QVariantList &); // the values of the duplicate check
};

// Position 1 is serialPort in the serial value order.
QVariantList serialKey(const QVariantList &v) { return {v.at(1)}; }
// Positions 1 and 2 are the ip and the port for both TCP and MQTT.
QVariantList addressKey(const QVariantList &v) { return {v.at(1), v.at(2)}; }

const Kind kSerial = {
    "serial",
    "SELECT name FROM SerialConnections WHERE serialPort = ?",
    "INSERT INTO SerialConnections (name,serialPort,baudRate,parity,stopBits,timeout) VALUES(?,?,?,?,?,?)",
    "SELECT idSerialConnections FROM SerialConnections WHERE serialPort = ?",
    "UPDATE SerialConnections SET name=?,serialPort=?,baudRate=?,parity=?,stopBits=?,timeout=? WHERE "
    "idSerialConnections=?",
    "SELECT idDevices, name FROM Devices WHERE connectionType = 'serial' AND idOfConnection = ?",
    "DELETE FROM SerialConnections WHERE idSerialConnections=?",
    "Connection to this port already exists.",
    serialKey,
};

const Kind kTcp = {
    "tcp",
    "SELECT name FROM TCPConnections WHERE ip = ? AND portTCP = ?",
    "INSERT INTO TCPConnections (name,ip,portTCP,timeout) VALUES(?,?,?,?)",
    "SELECT idTCPConnections FROM TCPConnections WHERE ip = ? AND portTCP = ?",
    "UPDATE TCPConnections SET name=?,ip=?,portTCP=?,timeout=? WHERE idTCPConnections=?",
    "SELECT idDevices, name FROM Devices WHERE connectionType = 'tcp' AND idOfConnection = ?",
    "DELETE FROM TCPConnections WHERE idTCPConnections=?",
    "Connection to this ip and port already exists.",
    addressKey,
};

const Kind kMqtt = {
    "mqtt",
    "SELECT name FROM MQTTConnections WHERE ip = ? AND port = ?",
    "INSERT INTO MQTTConnections (name,ip,port,clientid) VALUES(?,?,?,?)",
    "SELECT idMQTTConnections FROM MQTTConnections WHERE ip = ? AND port = ?",
    "UPDATE MQTTConnections SET name=?,ip=?,port=?,clientid=? WHERE idMQTTConnections=?",
    "SELECT idDevices, name FROM Devices WHERE connectionType = 'mqtt' AND idOfConnection = ?",
    "DELETE FROM MQTTConnections WHERE idMQTTConnections=?",
    "Connection to this ip and port already exists.",
    addressKey,
};

QByteArray queryError(const QSqlQuery &query)
{
    return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
}

// The templates are Latin-1 literals, converted before the shared prepare-bind-exec.
bool run(QSqlQuery &query, const char *sql, const QVariantList &values)
{
    return ConfigTables::run(query, QString::fromLatin1(sql), values);
}

QByteArray add(const Kind &kind, const ConnectionManager::Entry &entry)
{
    if (!entry.refusal.isEmpty())
        return entry.refusal;
    const QVariantList &values = entry.values;
    Database scope;
    QSqlQuery query(scope.handle());
    // Any existing row with the same key refuses the add before anything is written.
    if (!run(query, kind.duplicateCheckAdd, kind.keyValues(values)))
        return queryError(query);
    if (query.next())
        return buildErrorJson(QString::fromLatin1(kind.duplicateMessage));
    // The check's result set is released before the same query object is reused for the write.
    query.finish();
    if (!run(query, kind.insert, values))
        return queryError(query);
    // The engine gives the next id after the highest; one beyond 32 bits could be neither edited
    // nor removed, nor named by a device, so the row does not stay.
    const QVariant id = query.lastInsertId();
    // An id that cannot be named is deleted again with the kind's remove statement, and the reply
    // reports exhausted ids instead of success.
    if (!StoredIds::nameable(id)) {
        query.finish();
        if (!run(query, kind.remove, {id}))
            return queryError(query);
        return StoredIds::exhausted();
    }
    return plainSuccessJson();
}

QByteArray edit(const Kind &kind, const ConnectionManager::Entry &entry)
{
    if (!entry.refusal.isEmpty())
        return entry.refusal;
    const int id = entry.id;
    const QVariantList &values = entry.values;
    Database scope;
    QSqlQuery query(scope.handle());
    if (!run(query, kind.duplicateCheckEdit, kind.keyValues(values)))
        return queryError(query);
    // Only the first matching row is compared. For example, editing row 3 to a port held by row 5
    // is refused, while a match on row 3 itself lets the update go on.
    if (query.next() && query.value(0).toLongLong() != id)
        return buildErrorJson(QString::fromLatin1(kind.duplicateMessage));
    query.finish();
    // The id is bound last, matching the WHERE placeholder at the end of the update template.
    if (!run(query, kind.update, QVariantList(values) << id))
        return queryError(query);
    return plainSuccessJson();
}

QByteArray remove(const Kind &kind, const ConnectionManager::Entry &entry)
{
    if (!entry.refusal.isEmpty())
        return entry.refusal;
    const int id = entry.id;
    Database scope;
    QSqlQuery query(scope.handle());
    if (!run(query, kind.inUse, {id}))
        return queryError(query);
    // A connection still named by any device of its type is not removed.
    if (query.next())
        return buildErrorJson(QStringLiteral("Foreign key error"));
    query.finish();
    if (!run(query, kind.remove, {id}))
        return queryError(query);
    return plainSuccessJson();
}

} // namespace

ConnectionManager::ConnectionManager(QObject *parent) : QObject(parent) { createTablesIfMissing(); }

QByteArray ConnectionManager::getConfiguredConnection()
{
    Database scope;
    QSqlQuery query(scope.handle());
    query.setForwardOnly(true);
    // Only a failure of the serial table is reported as an error; the other two fall back to empty
    // arrays below.
    if (!query.exec(QStringLiteral("SELECT * FROM SerialConnections;")))
        return queryError(query);
    QByteArray reply = QByteArrayLiteral("{\"serial\":");
    reply += JsonReply::rowArray(query);
    // A failing TCP or MQTT table leaves its array empty; only the serial one is reported.
    reply += ",\"tcp\":";
    // The same query object is reused; exec replaces the previous result set.
    reply += query.exec(QStringLiteral("SELECT * FROM TCPConnections;")) ? JsonReply::rowArray(query) : "[]";
    reply += ",\"mqtt\":";
    reply += query.exec(QStringLiteral("SELECT * FROM MQTTConnections;")) ? JsonReply::rowArray(query) : "[]";
    reply += '}';
    return reply;
}

QByteArray ConnectionManager::addNewSerialConnection(const Entry &entry) { return add(kSerial, entry); }
QByteArray ConnectionManager::editSerialConnection(const Entry &entry) { return edit(kSerial, entry); }
QByteArray ConnectionManager::removeSerialConnection(const Entry &entry) { return remove(kSerial, entry); }
QByteArray ConnectionManager::addNewTcpConnection(const Entry &entry) { return add(kTcp, entry); }
QByteArray ConnectionManager::editTcpConnection(const Entry &entry) { return edit(kTcp, entry); }
QByteArray ConnectionManager::removeTcpConnection(const Entry &entry) { return remove(kTcp, entry); }
QByteArray ConnectionManager::addNewMqttConnection(const Entry &entry) { return add(kMqtt, entry); }
QByteArray ConnectionManager::editMqttConnection(const Entry &entry) { return edit(kMqtt, entry); }
QByteArray ConnectionManager::removeMqttConnection(const Entry &entry) { return remove(kMqtt, entry); }

bool ConnectionManager::createSerialConnectionsTable()
{
    Database scope;
    return ConfigTables::createTable(scope.handle(), QStringLiteral("SerialConnections"));
}

bool ConnectionManager::createTcpConnectionsTable()
{
    Database scope;
    return ConfigTables::createTable(scope.handle(), QStringLiteral("TCPConnections"));
}

bool ConnectionManager::createMqttConnectionsTable()
{
    Database scope;
    return ConfigTables::createTable(scope.handle(), QStringLiteral("MQTTConnections"));
}

bool ConnectionManager::createTablesIfMissing()
{
    Database scope;
    const QSqlDatabase db = scope.handle();
    // Each table is created only when the look-up does not find it, and the first creation that
    // fails stops the remaining ones.
    if (!ConfigTables::tableExists(db, QStringLiteral("SerialConnections")) && !createSerialConnectionsTable())
        return false;
    if (!ConfigTables::tableExists(db, QStringLiteral("TCPConnections")) && !createTcpConnectionsTable())
        return false;
    if (!ConfigTables::tableExists(db, QStringLiteral("MQTTConnections")) && !createMqttConnectionsTable())
        return false;
    return true;
}
