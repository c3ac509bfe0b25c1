#include "ModbusEngine.h"

#include "ConfigTables.h"
#include "ConnectionManager.h"
#include "JsonReply.h"
#include "ModbusSerialLine.h"
#include "ModbusTCPLine.h"

#include <limits>

namespace {

// The numbers of a test are read exactly or refuse the test: a number that cannot be read exactly
// would name a unit, a rate or a port that nobody typed, and a request would go there. The
// time-out is clamped later; here it only has to be a number read exactly.
bool timeoutReadable(const t_GetArray &params)
{
    qint64 value = 0;
    return RequestParams::exactInteger(params, "timeout", 0, &value);
}

QByteArray identify(ModbusLine &line, const QString &noConnectionMessage)
{
    if (line.connectLine() != ModbusLine::Success)
        return buildErrorJson(noConnectionMessage);
    int slaveId = 0;
    const int code = line.reportSlaveId(&slaveId, false);
    line.disconnectLine();
    if (code == ModbusLine::Success)
        return buildSuccessJson(QString::number(slaveId));
    if (code == ModbusLine::Timeout)
        return buildErrorJson(QStringLiteral("Device didn't respond in allowed time."));
    return buildErrorJson(QStringLiteral("Invalid response."), QString::number(code));
}

} // namespace

ModbusEngine::ModbusEngine(QObject *parent) : QObject(parent) {}

ModbusEngine::~ModbusEngine() = default;

int ModbusEngine::requestTimeout(const t_GetArray &params)
{
    // The same reader as the check, so that what passed it is what is used.
    qint64 value = 0;
    if (!RequestParams::exactInteger(params, "timeout", 0, &value))
        return 0;
    return int(qBound<qint64>(0, value, MaxTimeoutMs));
}

QByteArray ModbusEngine::pingDevice(const t_GetArray &params)
{
    bool twice = false;
    const QByteArray type = RequestParams::raw(params, "type", &twice);
    if (twice)
        return ConfigTables::parametersError(); // a serial line or a TCP unit: a guess either way
    if (type == "serial")
        return pingSerialDevice(params);
    return pingTcpDevice(params);
}

QByteArray ModbusEngine::pingSerialDevice(const t_GetArray &params)
{
    bool refused = false;
    const int id = ConfigTables::integer(params, "ModbusId", 0, &refused);
    const int baudRate = ConfigTables::integer(params, "baudRate", 0, &refused);
    const QString serialPort = RequestParams::text(params, "serialPort", QString(), &refused);
    const QByteArray parity = RequestParams::raw(params, "parity", &refused);
    qint64 stopBits = 0;
    if (refused ||
        !RequestParams::exactInteger(params, "stopBits", 0, std::numeric_limits<char>::min(),
                                     std::numeric_limits<char>::max(), &stopBits) ||
        !timeoutReadable(params))
        return ConfigTables::parametersError();
    ConnectionManager::SerialConnectionCfg cfg;
    cfg.id = id;
    cfg.serialPort = serialPort;
    cfg.baudRate = baudRate;
    cfg.parity = parity.isEmpty() ? '\0' : parity.at(0);
    cfg.stopBits = char(stopBits);
    cfg.timeout = requestTimeout(params);
    // The line belongs to this call and this thread alone: no parent, released on return.
    ModbusSerialLine line(cfg);
    return identify(line, QStringLiteral("Unable to connect with serial port."));
}

QByteArray ModbusEngine::pingTcpDevice(const t_GetArray &params)
{
    bool refused = false;
    const int id = ConfigTables::integer(params, "ModbusId", 0, &refused);
    const int port = ConfigTables::port(params, "portTCP", 0, &refused);
    const QString ip = RequestParams::text(params, "ip", QString(), &refused);
    if (refused || !timeoutReadable(params))
        return ConfigTables::parametersError();
    ConnectionManager::TCPConnectionCfg cfg;
    cfg.id = id;
    cfg.ip = ip;
    cfg.portTCP = quint16(port);
    cfg.timeout = requestTimeout(params);
    ModbusTCPLine line(cfg);
    return identify(line, QStringLiteral("Unable to connect to host."));
}
