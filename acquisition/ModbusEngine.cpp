/*
 * Answers a device test. pingDevice returns a ready refusal unchanged; otherwise it builds a
 * serial or TCP line from the test's settings and passes it to identify. identify connects, asks
 * for the slave id, disconnects, and turns the result into a JSON reply.
 */
#include "ModbusEngine.h"

#include "JsonReply.h"
#include "ModbusSerialLine.h"
#include "ModbusTCPLine.h"


namespace {

QByteArray identify(ModbusLine &line, const QString &noConnectionMessage)
{
    if (line.connectLine() != ModbusLine::Success)
        return buildErrorJson(noConnectionMessage);
    int slaveId = 0;
    // The line is closed before the code is checked, so every outcome after a connect leaves it
    // disconnected. Any code other than Success or Timeout becomes "Invalid response." with the
    // number as detail.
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

QByteArray ModbusEngine::pingDevice(const Test &test)
{
    if (!test.refusal.isEmpty())
        return test.refusal;
    // The line belongs to this call and this thread alone: no parent, released on return.
    if (test.serial) {
        ModbusSerialLine line(test.serialLine);
        return identify(line, QStringLiteral("Unable to connect with serial port."));
    }
    ModbusTCPLine line(test.tcpLine);
    return identify(line, QStringLiteral("Unable to connect to host."));
}
