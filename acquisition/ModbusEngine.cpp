#include "ModbusEngine.h"

#include "ConnectionManager.h"
#include "JsonReply.h"
#include "ModbusSerialLine.h"
#include "ModbusTCPLine.h"

#include <limits>

namespace {

// A number of the test read exactly within [min, max]; false refuses the test. A number that
// cannot be read exactly would name a unit, a rate or a port that nobody typed, and a request
// would go there.
bool exact(const t_GetArray &params, const QByteArray &name, qint64 min, qint64 max, qint64 *value)
{
    return RequestParams::exactInteger(params, name, 0, min, max, value);
}

constexpr qint64 kIntMin = std::numeric_limits<qint32>::min();
constexpr qint64 kIntMax = std::numeric_limits<qint32>::max();

// The time-out is clamped later; here it only has to be a number read exactly.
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
    if (RequestParams::raw(params, "type") == "serial")
        return pingSerialDevice(params);
    return pingTcpDevice(params);
}

QByteArray ModbusEngine::pingSerialDevice(const t_GetArray &params)
{
    qint64 id = 0;
    qint64 baudRate = 0;
    qint64 stopBits = 0;
    if (!exact(params, "ModbusId", kIntMin, kIntMax, &id) || !exact(params, "baudRate", kIntMin, kIntMax, &baudRate) ||
        !exact(params, "stopBits", std::numeric_limits<char>::min(), std::numeric_limits<char>::max(), &stopBits) ||
        !timeoutReadable(params))
        return buildErrorJson(QStringLiteral("Parameters error"));
    ConnectionManager::SerialConnectionCfg cfg;
    cfg.id = int(id);
    cfg.serialPort = RequestParams::text(params, "serialPort");
    cfg.baudRate = int(baudRate);
    const QByteArray parity = RequestParams::raw(params, "parity");
    cfg.parity = parity.isEmpty() ? '\0' : parity.at(0);
    cfg.stopBits = char(stopBits);
    cfg.timeout = requestTimeout(params);
    // The line belongs to this call and this thread alone: no parent, released on return.
    ModbusSerialLine line(cfg);
    return identify(line, QStringLiteral("Unable to connect with serial port."));
}

QByteArray ModbusEngine::pingTcpDevice(const t_GetArray &params)
{
    qint64 id = 0;
    qint64 port = 0;
    if (!exact(params, "ModbusId", kIntMin, kIntMax, &id) || !exact(params, "portTCP", 0, 65535, &port) ||
        !timeoutReadable(params))
        return buildErrorJson(QStringLiteral("Parameters error"));
    ConnectionManager::TCPConnectionCfg cfg;
    cfg.id = int(id);
    cfg.ip = RequestParams::text(params, "ip");
    cfg.portTCP = quint16(port);
    cfg.timeout = requestTimeout(params);
    ModbusTCPLine line(cfg);
    return identify(line, QStringLiteral("Unable to connect to host."));
}
