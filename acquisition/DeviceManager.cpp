/*
 * Serves the configuration calls for devices (with their read blocks and parameters) and for
 * views. Each call opens a Database scope, runs bound statements on its connection and returns a
 * JSON reply body as bytes. The device listing writes rows straight into UTF-8 through appendRows
 * and appendCell; the view listing builds each object field by field with viewNumber and
 * widgetsJson. Device writes run inside Transaction, so any early return after begin rolls the
 * whole device back. List texts are parsed by readList and narrowed by numberField, which shares
 * one refusal flag across all of a device's fields.
 */
#include "DeviceManager.h"

#include "ConfigTables.h"
#include "Database.h"
#include "JsonReply.h"
#include "ScriptLiteral.h"
#include "StoredIds.h"
#include "StrictJson.h"
#include "ValueText.h"

#include <QDateTime>
#include <QDebug>
#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariantList>
#include <QVariantMap>

#include <charconv>

namespace {

// Used both for database failures and, without driver text, for an unreadable read-block list in
// addNewDevice or parameter list in editDevice.
const QString kQueryError = QStringLiteral("Query error");

QByteArray queryError(const QSqlError &error) { return buildErrorJson(kQueryError, Database::errorText(error)); }

using ConfigTables::run;

// A transaction whose begin and commit are checked; it rolls back unless committed.
class Transaction
{
public:
    // Holds a copy of the connection handle; m_open records whether the destructor still owes a
    // rollback.
    explicit Transaction(QSqlDatabase db) : m_db(db) {}
    ~Transaction()
    {
        // Callers rely on this: every return between begin and commit discards the statements run
        // so far.
        if (m_open)
            m_db.rollback();
    }
    bool begin()
    {
        // When begin fails, m_open stays false, so the destructor issues no rollback for a
        // transaction that never opened.
        m_open = m_db.transaction();
        if (!m_open)
            m_error = m_db.lastError();
        return m_open;
    }
    bool commit()
    {
        // Cleared before committing, so the destructor never adds a second rollback after the
        // explicit one below.
        m_open = false;
        if (m_db.commit())
            return true;
        // A failed COMMIT leaves the transaction open in SQLite: nothing of it may stay.
        m_error = m_db.lastError();
        m_db.rollback();
        return false;
    }
    QSqlError error() const { return m_error; }

private:
    QSqlDatabase m_db;
    bool m_open = false;
    QSqlError m_error;
};

// The elements of a list text; holes are no properties of the array and are passed over.
bool readList(const QString &text, QList<QVariantMap> *elements)
{
    QVariantList list;
    // On a parse failure the output list is left as it was; it is cleared only after a successful
    // parse.
    if (!ScriptLiteral::parseArray(text, &list))
        return false;
    elements->clear();
    for (const QVariant &element : list) {
        // For example, two objects with a hole between them give two elements, not three.
        if (!element.isValid())
            continue;
        elements->append(element.toMap()); // a primitive has none of the fields
    }
    return true;
}

// A number field as the script's integer conversion gives it, a fraction cut toward zero and no
// number 0. A number beyond 32 bits (infinity too) sets *refused: held as 32 bits it would wrap
// onto another register, count or code.
QVariant numberField(const QVariantMap &object, const QString &field, bool *refused)
{
    qint32 number = 0;
    // The flag is only ever set, never cleared. The caller checks it after each element and
    // returns on the first refusal.
    if (!ScriptLiteral::toInt32Unwrapped(object.value(field), &number))
        *refused = true;
    return number;
}
QVariant textField(const QVariantMap &object, const QString &field)
{
    // Every text field is passed through ConfigTables::boundText before it is bound.
    return ConfigTables::boundText(ScriptLiteral::toText(object.value(field)));
}

QVariantList readBlockValues(const QVariantMap &block, int idDevice, bool *refused)
{
    // The order follows the columns of kReadBlockInsert, with idDevice in sixth place.
    return {numberField(block, QStringLiteral("regAddr"), refused),
            numberField(block, QStringLiteral("valuesCnt"), refused),
            numberField(block, QStringLiteral("regType"), refused),
            numberField(block, QStringLiteral("regSize"), refused),
            numberField(block, QStringLiteral("valSize"), refused),
            idDevice,
            numberField(block, QStringLiteral("ModbusReadFunction"), refused)};
}

// userDescription, nameId, regAddr, unit, archInterval, regType, regSize, valSize.
QVariantList parameterFields(const QVariantMap &p, bool *refused)
{
    // The order follows kParameterInsert after idDevice, and also the SET list of the parameter
    // UPDATE in editDevice. Index 2, regAddr, is the key that editDevice matches on.
    return {textField(p, QStringLiteral("userDescription")), textField(p, QStringLiteral("nameId")),
            numberField(p, QStringLiteral("regAddr"), refused), textField(p, QStringLiteral("unit")),
            numberField(p, QStringLiteral("archInterval"), refused), numberField(p, QStringLiteral("regType"), refused),
            numberField(p, QStringLiteral("regSize"), refused), numberField(p, QStringLiteral("valSize"), refused)};
}

const QString kReadBlockInsert = QStringLiteral(
    "INSERT INTO ReadIterations (regAddr, valuesCnt, regType, regSize, valSize, idDevice, ModbusReadFunction) "
    "VALUES (?,?,?,?,?,?,?)");
const QString kParameterInsert = QStringLiteral(
    "INSERT INTO ConfiguredParameters (idDevice, userDescription, nameId, regAddr, unit, archInterval, regType, "
    "regSize, valSize) VALUES (?,?,?,?,?,?,?,?,?)");

// Appends the text as UTF-8 escaped for a JSON string. Most cells are plain ASCII and are copied
// straight into the reply; anything else takes the general escape.
void appendEscaped(QByteArray &out, const QString &text)
{
    const int n = text.size();
    const QChar *chars = text.constData();
    const int at = out.size();
    // Grows the output optimistically by one byte per UTF-16 unit; this is exact only while every
    // unit is printable ASCII.
    out.resize(at + n);
    // The pointer stays valid because the output is not resized again until the loop bails out.
    char *to = out.data() + at;
    for (int i = 0; i < n; ++i) {
        const ushort u = chars[i].unicode();
        // On the first unit that needs escaping, for example the quote in a"b, the bytes copied so
        // far are dropped and the whole text goes through JsonReply::escape.
        if (u >= 0x7f || u < 0x20 || u == '"' || u == '\\') {
            out.resize(at);
            out += JsonReply::escape(text).toUtf8();
            return;
        }
        to[i] = char(u);
    }
}

void appendInteger(QByteArray &out, qlonglong value)
{
    // 24 bytes hold any 64-bit value in decimal, sign included (at most 20 characters).
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, int(end - digits));
}

void appendCell(QByteArray &out, const QVariant &value)
{
    // A NULL cell writes nothing, so it appears as an empty string between the quotes that
    // appendRows supplies.
    if (value.isNull())
        return;
    switch (value.userType()) {
    case QMetaType::LongLong: appendInteger(out, value.toLongLong()); break;
    case QMetaType::Int: appendInteger(out, value.toInt()); break;
    case QMetaType::Double: out += ValueText::fromDouble(value.toDouble()).toUtf8(); break;
    // Any type that is not an integer or a double is written as its string form, escaped.
    default: appendEscaped(out, value.toString());
    }
}

// Every row as {"column":"value",...}, leaving out one column by name. Written as UTF-8 bytes
// directly: the listing of a large configuration is megabytes.
void appendRows(QByteArray &out, QSqlQuery &query, const QString &leftOut = QString())
{
    const QSqlRecord record = query.record();
    QVector<int> columns;
    QVector<QByteArray> keys;
    // Each key prefix is built once per query. The first kept column gets "name":" and later ones
    // get ,"name":" ; the size test runs after the push, so the first column sees size 1.
    for (int i = 0; i < record.count(); ++i) {
        // A column is matched by exact name; with the default argument, no column is normally left
        // out.
        if (record.fieldName(i) == leftOut)
            continue;
        columns << i;
        keys << (QByteArray(columns.size() > 1 ? ",\"" : "\"") + JsonReply::escape(record.fieldName(i)).toUtf8() +
                 QByteArray("\":\""));
    }
    out += '[';
    bool first = true;
    // For example, two rows with columns a and b give [{"a":"1","b":"x"},{"a":"2","b":""}]. Every
    // value is quoted, so numbers arrive as strings.
    while (query.next()) {
        out += first ? "{" : ",{";
        first = false;
        for (int k = 0; k < columns.size(); ++k) {
            out += keys.at(k);
            appendCell(out, query.value(columns.at(k)));
            out += '"';
        }
        out += '}';
    }
    out += ']';
}

// A decimal integer (surrounding blanks allowed), nothing else.
bool decimal(const QString &text, qlonglong *value)
{
    bool ok = false;
    *value = text.toLongLong(&ok, 10);
    return ok;
}

// A view's number column: NULL or anything that is no number is written as null.
QString viewNumber(const QVariant &value)
{
    if (value.isNull())
        return QStringLiteral("null");
    switch (value.userType()) {
    case QMetaType::LongLong: return QString::number(value.toLongLong());
    case QMetaType::Int: return QString::number(value.toInt());
    case QMetaType::Double: return JsonReply::number(value.toDouble());
    default: break;
    }
    // Covers text columns that hold a number. For example, "12" gives 12, while "12a" gives null.
    qlonglong integer = 0;
    if (decimal(value.toString(), &integer))
        return QString::number(integer);
    return QStringLiteral("null");
}

// The stored widget layout when it is exactly one JSON value, else null: the listing always
// parses and a stored text can never add members or views of its own.
QString widgetsJson(const QVariant &value)
{
    if (value.isNull())
        return QStringLiteral("null");
    // By the standard grammar: a browser's reader refuses what a lenient one lets through ("1.").
    const QString text = value.toString();
    return StrictJson::isOneValue(text) ? text : QStringLiteral("null");
}

} // namespace

// Creates the Devices table when the open database lacks it.
DeviceManager::DeviceManager(QObject *parent) : QObject(parent) { createTablesIfMissing(); }

DeviceManager::~DeviceManager() = default;

bool DeviceManager::createDevicesTable()
{
    Database scope;
    return ConfigTables::createTable(scope.handle(), QStringLiteral("Devices"));
}

bool DeviceManager::createTablesIfMissing()
{
    {
        // The inner block closes this Database scope before createDevicesTable opens its own.
        Database scope;
        if (ConfigTables::tableExists(scope.handle(), QStringLiteral("Devices")))
            return true;
    }
    return createDevicesTable();
}

QByteArray DeviceManager::getDevCfg()
{
    Database scope;
    QSqlQuery query(scope.handle());
    // Rows are read once, front to back, so the driver need not keep earlier ones.
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT * FROM Devices;")))
        return queryError(query.lastError());
    QByteArray reply;
    reply.reserve(64 * 1024);
    reply += "{\"devices\":";
    // MqttMapping is left out of the device rows.
    appendRows(reply, query, QStringLiteral("MqttMapping"));
    // The query is reused. The devices result was fully read by appendRows; on failure the partial
    // reply is dropped and only the error is returned.
    if (!query.exec(QStringLiteral("SELECT * FROM ConfiguredParameters;")))
        return queryError(query.lastError());
    reply += ",\"parameters\":";
    appendRows(reply, query);
    reply += '}';
    return reply;
}

QByteArray DeviceManager::addNewDevice(const Device &fields)
{
    // A request that could not be read is answered with its refusal before any database work.
    if (!fields.refusal.isEmpty())
        return fields.refusal;
    const QString &blocksText = fields.readIterations;
    const QString &parametersText = fields.parameters;
    bool refused = false;
    // Stored as paramModTimestamp, in milliseconds since the epoch.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Database scope;
    QSqlDatabase db = scope.handle();
    Transaction transaction(db);
    if (!transaction.begin())
        return queryError(transaction.error());
    QSqlQuery query(db);
    // The nine leading values, followed by now and isActive, fill the eleven placeholders in
    // order.
    if (!run(query,
             QStringLiteral("INSERT INTO Devices (name,type,ModbusId,ModbusReadFunction,MqttTopic,MqttFormat,"
                            "MqttMapping,connectionType,idOfConnection,paramModTimestamp,isActive) "
                            "VALUES(?,?,?,?,?,?,?,?,?,?,?)"),
             QVariantList(fields.leading) << now << fields.isActive))
        return queryError(query.lastError());
    // The acquisition holds device ids in 32 bits, as the calls read them.
    if (!StoredIds::nameable(query.lastInsertId()))
        return StoredIds::exhausted(); // rolled back
    // Taken only after nameable accepted the id, so the conversion to int cannot wrap.
    const int idDevice = query.lastInsertId().toInt();

    QList<QVariantMap> blocks;
    // The lists are parsed after the device insert, so a malformed text rolls that insert back
    // through the Transaction destructor.
    if (!readList(blocksText, &blocks))
        return buildErrorJson(kQueryError); // the last statement, the insert, succeeded: no database text
    for (const QVariantMap &block : blocks) {
        const QVariantList values = readBlockValues(block, idDevice, &refused);
        if (refused)
            return ConfigTables::parametersError(); // rolled back: nothing of the device stays
        if (!run(query, kReadBlockInsert, values))
            return queryError(query.lastError());
    }
    QList<QVariantMap> parameters;
    if (!readList(parametersText, &parameters))
        return buildErrorJson(QStringLiteral("Invalid parameters value"));
    for (const QVariantMap &parameter : parameters) {
        const QVariantList values = parameterFields(parameter, &refused);
        if (refused)
            return ConfigTables::parametersError();
        if (!run(query, kParameterInsert, QVariantList{idDevice} + values))
            return queryError(query.lastError());
        if (!StoredIds::nameable(query.lastInsertId()))
            return StoredIds::exhausted();
    }
    // Tells the driver no more data will be fetched from this statement before the commit.
    query.finish();
    if (!transaction.commit())
        return queryError(transaction.error());
    return plainSuccessJson();
}

QByteArray DeviceManager::editDevice(const Device &fields)
{
    if (!fields.refusal.isEmpty())
        return fields.refusal;
    const int id = fields.id;
    const int parametersChanged = fields.parametersChanged;
    const QString &blocksText = fields.readIterations;
    const QString &parametersText = fields.parameters;
    bool refused = false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Database scope;
    QSqlDatabase db = scope.handle();
    QSqlQuery query(db);
    {
        Transaction transaction(db);
        if (!transaction.begin())
            return queryError(transaction.error());
        // paramModTimestamp is moved to now only when the parameters changed; otherwise it keeps
        // its stored value.
        const bool ok =
            parametersChanged != 0
                ? run(query,
                      QStringLiteral("UPDATE Devices SET name=?,type=?,ModbusId=?,ModbusReadFunction=?,MqttTopic=?,"
                                     "MqttFormat=?,MqttMapping=?,connectionType=?,idOfConnection=?,"
                                     "paramModTimestamp=?,isActive=? WHERE idDevices=?"),
                      QVariantList(fields.leading) << now << fields.isActive << id)
                : run(query,
                      QStringLiteral("UPDATE Devices SET name=?,type=?,ModbusId=?,ModbusReadFunction=?,MqttTopic=?,"
                                     "MqttFormat=?,MqttMapping=?,connectionType=?,idOfConnection=?,isActive=? "
                                     "WHERE idDevices=?"),
                      QVariantList(fields.leading) << fields.isActive << id);
        if (!ok)
            return queryError(query.lastError());
        // Read blocks are replaced wholesale: all are deleted and the listed ones reinserted. An
        // empty list leaves the device with none.
        if (!run(query, QStringLiteral("DELETE FROM ReadIterations WHERE idDevice = ?"), {id}))
            return queryError(query.lastError());
        QList<QVariantMap> blocks;
        if (!readList(blocksText, &blocks))
            return buildErrorJson(QStringLiteral("Invalid read iterations"));
        for (const QVariantMap &block : blocks) {
            const QVariantList values = readBlockValues(block, id, &refused);
            if (refused)
                return ConfigTables::parametersError(); // rolled back: the device stays as it was
            if (!run(query, kReadBlockInsert, values))
                return queryError(query.lastError());
        }
        // Without parameter changes, the parameter text is never read and the stored parameters
        // stay untouched.
        if (parametersChanged == 0) {
            query.finish();
            if (!transaction.commit())
                return queryError(transaction.error());
            return plainSuccessJson();
        }

        if (!run(query, QStringLiteral("SELECT idParameters, regAddr FROM ConfiguredParameters WHERE idDevice = ?"),
                 {id}))
            return queryError(query.lastError());
        // Maps every stored parameter id to false until a listed parameter claims it. QMap keeps
        // the deletes below in ascending id order.
        QMap<qlonglong, bool> kept;
        QHash<qlonglong, qlonglong> byAddress;
        while (query.next()) {
            const qlonglong idParameter = query.value(0).toLongLong();
            kept.insert(idParameter, false);
            // If two stored parameters share one regAddr, only the one read later can be matched;
            // the other stays unclaimed and is deleted.
            byAddress.insert(query.value(1).toLongLong(), idParameter); // a later one wins
        }
        query.finish();
        QList<QVariantMap> parameters;
        if (!readList(parametersText, &parameters))
            return buildErrorJson(kQueryError); // the last statement, the look-up, succeeded
        for (const QVariantMap &parameter : parameters) {
            const QVariantList values = parameterFields(parameter, &refused);
            if (refused)
                return ConfigTables::parametersError();
            // Matching is by register address. A listed parameter whose address changed gets a new
            // row, and its old row is deleted along with that row's archive rows.
            const auto found = byAddress.constFind(values.at(2).toLongLong());
            if (found != byAddress.constEnd()) {
                if (!run(query,
                         QStringLiteral("UPDATE ConfiguredParameters SET userDescription = ?, nameId = ?, "
                                        "regAddr = ?, unit = ?, archInterval = ?,regType = ?,regSize = ?,"
                                        "valSize = ? WHERE idParameters = ?"),
                         QVariantList(values) << found.value()))
                    return queryError(query.lastError());
                // Two listed parameters at the same address both update the same row, and the
                // later one's fields remain.
                kept[found.value()] = true;
            } else if (!run(query, kParameterInsert, QVariantList{id} + values)) {
                return queryError(query.lastError());
            } else if (!StoredIds::nameable(query.lastInsertId())) {
                return StoredIds::exhausted(); // rolled back: the device stays as it was
            }
        }
        query.finish();
        // Updates and inserts commit before the deletes start. If the delete transaction fails,
        // they stay, and the unlisted parameters stay too.
        if (!transaction.commit())
            return queryError(transaction.error());

        // The deletes cascade to the parameters' archive rows (every connection has foreign keys on).
        Transaction deletes(db);
        if (!deletes.begin())
            return queryError(deletes.error());
        for (auto it = kept.constBegin(); it != kept.constEnd(); ++it) {
            if (it.value())
                continue;
            if (!run(query, QStringLiteral("DELETE FROM ConfiguredParameters WHERE idParameters = ?"), {it.key()}))
                return queryError(query.lastError());
        }
        query.finish();
        if (!deletes.commit())
            return queryError(deletes.error());
    }
    return plainSuccessJson();
}

QByteArray DeviceManager::removeDevice(const Device &device)
{
    if (!device.refusal.isEmpty())
        return device.refusal;
    const int id = device.id;
    Database scope;
    QSqlQuery query(scope.handle());
    // The delete cascades to the read blocks, the parameters and their archive rows.
    if (!run(query, QStringLiteral("DELETE FROM Devices WHERE idDevices = ?"), {id}))
        return queryError(query.lastError());
    return plainSuccessJson();
}

QByteArray DeviceManager::getViewsCfg()
{
    Database scope;
    QSqlQuery query(scope.handle());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT * FROM Views;")))
        return queryError(query.lastError());
    // Each object is followed by a comma; the last comma is turned into the closing bracket below.
    QString text = QStringLiteral("[");
    while (query.next()) {
        // Columns are taken by position from SELECT *: id, name, width, height, showTime,
        // widgetsCfg. Only name is quoted as a string.
        text += QStringLiteral("{\"id\":") + viewNumber(query.value(0)) + QStringLiteral(",\"name\":") +
                JsonReply::quoted(query.value(1).toString()) + QStringLiteral(",\"width\":") +
                viewNumber(query.value(2)) + QStringLiteral(",\"height\":") + viewNumber(query.value(3)) +
                QStringLiteral(",\"showTime\":") + viewNumber(query.value(4)) + QStringLiteral(",\"widgetsCfg\":") +
                widgetsJson(query.value(5)) + QStringLiteral("},");
    }
    // No rows gives "[]".
    if (text.size() == 1)
        text += QLatin1Char(']');
    else
        text[text.size() - 1] = QLatin1Char(']');
    return text.toUtf8();
}

QByteArray DeviceManager::addNewView(const View &view)
{
    if (!view.refusal.isEmpty())
        return view.refusal;
    Database scope;
    QSqlQuery query(scope.handle());
    if (!run(query, QStringLiteral("SELECT COUNT(*) FROM views WHERE name = ?"), {view.name}))
        return queryError(query.lastError());
    // If the count query returns no row, the insert goes ahead.
    if (query.next() && query.value(0).toLongLong() > 0)
        return buildErrorJson(QStringLiteral("View name not unique"));
    // Releases the count's result before the query object runs the insert.
    query.finish();
    // A new view starts with showTime 10.
    if (!run(query, QStringLiteral("INSERT INTO Views (name,width,height,showTime,widgetsCfg) VALUES(?,?,?,?,?)"),
             {view.name, view.width, view.height, 10, view.widgets}))
        return queryError(query.lastError());
    return QStringLiteral("{\"success\":true,\"newViewId\": %1}").arg(query.lastInsertId().toLongLong()).toLatin1();
}

QByteArray DeviceManager::editView(const View &view)
{
    if (!view.refusal.isEmpty())
        return view.refusal;
    Database scope;
    QSqlQuery query(scope.handle());
    // showTime is not changed here, and no uniqueness check runs. An id that matches no row still
    // returns success, because the UPDATE succeeds on zero rows.
    if (!run(query, QStringLiteral("UPDATE Views SET name=?, width=?, height=?, widgetsCfg=? WHERE idViews=?"),
             {view.name, view.width, view.height, view.widgets, view.id}))
        return queryError(query.lastError());
    return plainSuccessJson();
}

QByteArray DeviceManager::removeView(const View &view)
{
    if (!view.refusal.isEmpty())
        return view.refusal;
    Database scope;
    QSqlQuery query(scope.handle());
    if (!run(query, QStringLiteral("DELETE FROM Views WHERE idViews = ?"), {view.id}))
        return queryError(query.lastError());
    return plainSuccessJson();
}

QByteArray DeviceManager::viewNameExists(const View &view)
{
    if (!view.refusal.isEmpty())
        return view.refusal;
    Database scope;
    QSqlQuery query(scope.handle());
    if (!run(query, QStringLiteral("SELECT COUNT(*) FROM views WHERE name = ?"), {view.name}))
        return queryError(query.lastError());
    const bool exists = query.next() && query.value(0).toLongLong() > 0;
    return exists ? QByteArrayLiteral("{\"exists\":true}") : QByteArrayLiteral("{\"exists\":false}");
}

QByteArray DeviceManager::updateViewsTimes(const ViewsTimes &request)
{
    const QByteArray &raw = request.times;
    // Logs the raw text before the refusal check, so refused requests are logged too.
    qDebug() << "viewsTimes: " << raw;
    if (!request.refusal.isEmpty())
        return request.refusal;
    const QJsonObject times = StrictJson::read(raw).object();
    // A text that is not an object, and the empty object {}, both answer "false".
    if (times.isEmpty())
        return QByteArrayLiteral("false");

    // One statement covers all views. For example, {"3":"20","5":"30"} builds CASE idViews WHEN ?
    // THEN ? WHEN ? THEN ? ELSE showTime END WHERE idViews IN(?,?) and binds 3,20,5,30,3,5.
    QString sql = QStringLiteral("UPDATE Views SET showTime = CASE idViews ");
    QVariantList cases;
    QVariantList ids;
    for (auto it = times.constBegin(); it != times.constEnd(); ++it) {
        qlonglong id = 0;
        qlonglong showTime = 0;
        // Times must be strings that hold decimals, so a bare JSON number such as 20 refuses the
        // whole request, before any database work.
        if (!decimal(it.key(), &id) || !it.value().isString() || !decimal(it.value().toString(), &showTime))
            return QByteArrayLiteral("false");
        sql += QStringLiteral("WHEN ? THEN ? ");
        cases << id << showTime;
        ids << id;
    }
    sql += QStringLiteral("ELSE showTime END WHERE idViews IN(");
    for (int i = 0; i < ids.size(); ++i)
        sql += i == 0 ? QStringLiteral("?") : QStringLiteral(",?");
    sql += QStringLiteral(");");

    Database scope;
    QSqlQuery query(scope.handle());
    // The case pairs come before the ids, matching the placeholder order. A database failure
    // answers "false" with no error text.
    if (!run(query, sql, cases + ids))
        return QByteArrayLiteral("false");
    return QByteArrayLiteral("true");
}
