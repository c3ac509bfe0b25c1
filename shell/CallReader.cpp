#include "CallReader.h"

#include "ConfigTables.h"
#include "Database.h"
#include "JsonReply.h"
#include "RequestReader.h"
#include "StrictJson.h"

#include <limits>

namespace {

// The readings of the configuration tables' calls.
QString boundText(RequestReader &r, const QByteArray &name, const QString &fallback = QString())
{
    return Database::text(r.text(name, fallback));
}

int integer32(RequestReader &r, const QByteArray &name, int fallback)
{
    return int(r.integer(name, fallback, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

int port(RequestReader &r, const QByteArray &name, int fallback) { return int(r.integer(name, fallback, 0, 65535)); }

int integer16(RequestReader &r, const QByteArray &name, int fallback)
{
    return int(qint16(quint16(r.integer(name, fallback, -32768, 65535))));
}

// A decimal integer (surrounding blanks allowed), nothing else.
bool decimal(const QString &text, qlonglong *value)
{
    bool ok = false;
    *value = text.toLongLong(&ok, 10);
    return ok;
}

} // namespace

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

ConnectionManager::Entry CallReader::connection(const t_GetArray &params, Connection kind, bool withId)
{
    ConnectionManager::Entry e;
    RequestReader r(params, ConfigTables::parametersError());
    if (withId)
        e.id = integer32(r, "id", 0);
    const QString name = boundText(r, "name", QStringLiteral("connection"));
    switch (kind) {
    case Connection::Serial:
        e.values = {name,
                    boundText(r, "serialPort", QStringLiteral("COM1")),
                    integer32(r, "baudRate", 9600),
                    boundText(r, "parity", QStringLiteral("N")),
                    integer16(r, "stopBits", 2),
                    integer32(r, "timeout", 1000)};
        break;
    case Connection::Tcp:
        e.values = {name, boundText(r, "ip"), port(r, "portTCP", 502), integer32(r, "timeout", 1000)};
        break;
    case Connection::Mqtt:
        e.values = {name, boundText(r, "ip"), port(r, "port", 1887), boundText(r, "clientid", QStringLiteral("example"))};
        break;
    }
    e.refusal = r.refusal();
    return e;
}

ConnectionManager::Entry CallReader::removal(const t_GetArray &params)
{
    ConnectionManager::Entry e;
    RequestReader r(params, ConfigTables::parametersError());
    e.id = integer32(r, "id", 0);
    e.refusal = r.refusal();
    return e;
}

DeviceManager::Device CallReader::deviceRemoval(const t_GetArray &params)
{
    const ConnectionManager::Entry e = removal(params);
    DeviceManager::Device d;
    d.id = e.id;
    d.refusal = e.refusal;
    return d;
}

DeviceManager::Device CallReader::device(const t_GetArray &params, bool withId)
{
    DeviceManager::Device d;
    RequestReader r(params, ConfigTables::parametersError());
    // A mapping that names a payload member twice has no one meaning: refused before anything
    // else, with the name. Any other text is stored as it stands.
    const QString mapping = boundText(r, "MqttMapping");
    QString repeated;
    if (!r.refused() && StrictJson::repeatsName(mapping.toUtf8(), &repeated))
        r.refuse(buildErrorJson(QStringLiteral("MQTT mapping repeats a name"), repeated));
    if (withId)
        d.id = integer32(r, "id", 0);
    d.leading = {boundText(r, "name", QStringLiteral("new")),
                 boundText(r, "type"),
                 integer16(r, "ModbusId", 1),
                 integer16(r, "ModbusReadFunction", 3),
                 boundText(r, "MqttTopic"),
                 boundText(r, "MqttFormat"),
                 mapping,
                 boundText(r, "connectionType"),
                 integer32(r, "idOfConnection", 0)};
    d.isActive = integer32(r, "isActive", withId ? 0 : 1);
    if (withId)
        d.parametersChanged = integer32(r, "parametersChanged", 0);
    d.readIterations = boundText(r, "readIterations");
    d.parameters = boundText(r, "parameters");
    d.refusal = r.refusal();
    return d;
}

DeviceManager::View CallReader::view(const t_GetArray &params, ViewCall call)
{
    DeviceManager::View v;
    RequestReader r(params, ConfigTables::parametersError());
    if (call == ViewCall::Edit || call == ViewCall::Remove) {
        const QString id = boundText(r, "id");
        if (!r.refused() && !decimal(id, &v.id))
            r.refuse(buildErrorJson(QStringLiteral("Query error"), QStringLiteral("Invalid view id: ") + id));
        if (call == ViewCall::Remove) {
            v.refusal = r.refusal();
            return v;
        }
    }
    // A new view is "new" unless named.
    v.name = boundText(r, "name", call == ViewCall::Add ? QStringLiteral("new") : QString());
    if (call != ViewCall::NameCheck) {
        v.width = integer32(r, "width", 0);
        v.height = integer32(r, "height", 0);
        v.widgets = boundText(r, "widgets");
    }
    v.refusal = r.refusal();
    return v;
}

DeviceManager::ViewsTimes CallReader::viewsTimes(const t_GetArray &params)
{
    DeviceManager::ViewsTimes t;
    // Two lists of times: which one is meant is a guess.
    RequestReader r(params, QByteArrayLiteral("false"));
    t.times = r.raw("viewsTimes");
    t.refusal = r.refusal();
    return t;
}

ModbusEngine::Test CallReader::deviceTest(const t_GetArray &params)
{
    ModbusEngine::Test t;
    // The numbers of a test are read exactly or refuse the test: a number that cannot be read
    // exactly would name a unit, a rate or a port that nobody typed, and a request would go there.
    RequestReader r(params, ConfigTables::parametersError());
    // A serial line or a TCP unit: a guess either way.
    t.serial = r.raw("type") == "serial";
    if (r.refused()) {
        t.refusal = r.refusal();
        return t;
    }
    if (t.serial) {
        ConnectionManager::SerialConnectionCfg &cfg = t.serialLine;
        cfg.id = integer32(r, "ModbusId", 0);
        cfg.baudRate = integer32(r, "baudRate", 0);
        cfg.serialPort = r.text("serialPort");
        const QByteArray parity = r.raw("parity");
        cfg.parity = parity.isEmpty() ? '\0' : parity.at(0);
        cfg.stopBits = char(r.integer("stopBits", 0, std::numeric_limits<char>::min(), std::numeric_limits<char>::max()));
    } else {
        ConnectionManager::TCPConnectionCfg &cfg = t.tcpLine;
        cfg.id = integer32(r, "ModbusId", 0);
        cfg.portTCP = quint16(port(r, "portTCP", 0));
        cfg.ip = r.text("ip");
    }
    // Clamped later; here it only has to be a number read exactly.
    const int timeout = int(qBound<qint64>(0, r.integer("timeout", 0), ModbusEngine::MaxTimeoutMs));
    t.serialLine.timeout = t.tcpLine.timeout = timeout;
    t.refusal = r.refusal();
    return t;
}

Alarms::Confirmation CallReader::alarmConfirmation(const t_GetArray &params)
{
    Alarms::Confirmation c;
    RequestReader r(params, buildErrorJson(QStringLiteral("Didn't found alarm id")));
    c.id = r.integer("id", 0);
    c.refusal = r.refusal();
    return c;
}

SMTPManager::Posted CallReader::smtp(const t_GetArray &params, bool testMail)
{
    SMTPManager::Posted p;
    RequestReader r(params, buildErrorJson(QStringLiteral("Parameters error")));
    SMTPManager::SMTPSettings &s = p.settings;
    s.port = int(r.integer("port", 0, 0, 65535));
    s.security = int(r.integer("security", 0, std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max()));
    s.serverName = r.text("serverName");
    s.username = r.text("username");
    s.password = r.text("password");
    s.sourceEmailAddress = r.text("sourceEmailAddress");
    if (testMail)
        p.testEmailAddress = r.text("testEmailAddress");
    p.refusal = r.refusal();
    return p;
}

namespace {

// The row a user call names; the refusal under the call's message.
qlonglong userRow(RequestReader &r, const QString &message)
{
    const QString text =
        r.text("id", QString(), buildErrorJson(message, QStringLiteral("Invalid id: given twice with different values")));
    qlonglong id = 0;
    if (!r.refused() && !decimal(text.trimmed(), &id))
        r.refuse(buildErrorJson(message, QStringLiteral("Invalid id: ") + text));
    return id;
}

QString userText(RequestReader &r, const QByteArray &name, const QString &message)
{
    return r.text(name, QString(),
                  buildErrorJson(message, QStringLiteral("Invalid %1: given twice with different values")
                                              .arg(QString::fromLatin1(name))));
}

} // namespace

UsersManager::Edit CallReader::user(const t_GetArray &params, UserCall call)
{
    UsersManager::Edit e;
    const QString message = call == UserCall::Add      ? QStringLiteral("User save error")
                            : call == UserCall::Remove ? QStringLiteral("Query error")
                                                       : QStringLiteral("Edit error");
    RequestReader r(params, buildErrorJson(call == UserCall::Add ? QStringLiteral("Parameters error") : message));
    switch (call) {
    case UserCall::Add: {
        if (!r.has("username") || !r.has("permissions")) {
            r.refuse();
            break;
        }
        // Both fields given, and the permissions a decimal integer of 16 bits as typed: unlike an
        // edit's, a text that holds no number is refused, not read as 0.
        const QString permissions = userText(r, "permissions", message);
        if (!r.refused() && (!decimal(permissions.trimmed(), &e.permissions) ||
                             e.permissions < UsersManager::MinPermissions || e.permissions > UsersManager::MaxPermissions))
            r.refuse(buildErrorJson(message, QStringLiteral("Invalid permissions: ") + permissions));
        e.username = userText(r, "username", message);
        break;
    }
    case UserCall::Edit:
        e.id = userRow(r, message);
        e.permissions = r.integer("permissions", 0, UsersManager::MinPermissions, UsersManager::MaxPermissions,
                                  buildErrorJson(message, QStringLiteral("Invalid permissions: ") +
                                                              RequestParams::text(params, "permissions")));
        e.username = userText(r, "username", message);
        break;
    case UserCall::Password:
        e.id = userRow(r, message);
        e.password = userText(r, "password", message);
        break;
    case UserCall::Remove:
        e.id = userRow(r, message);
        break;
    }
    e.refusal = r.refusal();
    return e;
}
