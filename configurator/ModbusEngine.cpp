/*
 * Turns web request parameters into Modbus reads, writes and slave identification through
 * ModbusClient, and answers each with a JSON or plain list text. connectModbus picks serial or
 * TCP; connectSerial and connectTcp keep the context in m_pModbus, set m_connected and m_connType
 * (0 serial, 1 TCP), and save the chosen settings in the default QSettings store. Each later
 * request reads the slave id, and for TCP the address, back from that store. For TCP, every
 * request opens the connection through startTcpRequest and closes it through endTcpRequest. A
 * failed transfer goes to retryOrFail, which calls the same request again with a higher attempt
 * number until mayRetry refuses, then builds the error reply.
 */
#include "ModbusEngine.h"

#include "JsonReply.h"
#include "ModbusClient.h"
#include "ScriptLiteral.h"
#include "SerialPortList.h"

#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>
#include <QVector>

#include <cmath>
#include <cstring>
#include <limits>

namespace vexo {

namespace {

// Names and speeds pair up by index, and the client chooses a speed by sending that index as
// baudRate.
const char *const g_baudRateNames[] = {"1200",  "2400",  "4800",   "9600",   "19200",  "38400",
                                       "57600", "115200", "230400", "256000", "1000000"};
const int g_baudRateValues[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 256000, 1000000};
constexpr unsigned kBaudRates = sizeof g_baudRateValues / sizeof g_baudRateValues[0];
// Index i matches mode i in modeBits; any number past 2 falls to 8N1, listed last here.
const char *const g_modeNames[] = {"RTU 8N2", "RTU 8E1", "RTU 8O1", "RTU 8N1"};

// Keys into m_errorsMap, which holds the reply text for each.
const char ERR_NOT_CONNECTED[] = "ERR_NOT_CONNECTED";
const char ERR_INPUT_PARAMS[] = "ERR_INPUT_PARAMS";
const char ERR_TOO_MANY_REGS[] = "ERR_TOO_MANY_REGS";
const char ERR_TIMEOUT[] = "ERR_TIMEOUT";
const char ERR_SOCKET_CONN[] = "ERR_SOCKET_CONN";
const char ERR_REG_NUMB_NO_MATCH[] = "ERR_REG_NUMB_NO_MATCH";
const char ERR_INVALID_COM[] = "ERR_INVALID_COM";

// Always 8 data bits (set by the callers). Mode 0 gives no parity and 2 stop bits, mode 1 even
// parity, mode 2 odd parity, and every other value, negatives included, no parity with 1 stop bit.
void modeBits(qint16 mode, char *parity, int *stopBits)
{
    switch (mode) {
    case 0: *parity = 'N'; *stopBits = 2; break;
    case 1: *parity = 'E'; *stopBits = 1; break;
    case 2: *parity = 'O'; *stopBits = 1; break;
    default: *parity = 'N'; *stopBits = 1; break;
    }
}

// The first listed port whose name is or holds the text; an empty text matches none.
bool findPort(const QString &text, QString *found)
{
    if (text.isEmpty())
        return false;
    const QList<SerialPortList::Port> ports = SerialPortList::getPorts();
    for (const SerialPortList::Port &port : ports) {
        // A substring match lets the short name find the full one, for example USB0 finding
        // /dev/ttyUSB0. List order decides when several ports contain the text.
        if (port.portName == text || port.portName.contains(text)) {
            *found = port.portName;
            return true;
        }
    }
    return false;
}

// A saved number; a value that is no integer counts as absent, so a hand-edited store never
// puts text where the replies put numbers.
int savedInt(const QSettings &settings, const QString &key, int fallback)
{
    bool ok = false;
    // Also used for numbers sent to the client, so a bad stored value cannot break the JSON.
    const int value = settings.value(key).toInt(&ok);
    return ok ? value : fallback;
}

bool needsTwoRegisters(const QString &type)
{
    // These types take 32 bits, so they need two 16-bit registers or one 32-bit register per
    // value.
    return type == QLatin1String("float4321") || type == QLatin1String("float1234") || type == QLatin1String("long");
}

float floatOf(quint32 bits)
{
    float f;
    // memcpy moves the bit pattern unchanged, without the aliasing trouble of a pointer cast.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

quint32 bitsOf(float f)
{
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// The number a register value stands for: a number, or a text that reads as one. A hole (or
// undefined) keeps its place as 0; anything else that is no number (NaN, infinity, a text such as
// "x", null, true, a list) answers false.
bool elementNumber(const QVariant &element, double *number)
{
    // An invalid QVariant is how the parsed list marks a hole.
    if (!element.isValid()) {
        *number = 0;
        return true;
    }
    switch (element.userType()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::LongLong:
        *number = element.toDouble();
        break;
    case QMetaType::QString:
        // A blank text is refused rather than read as 0.
        if (element.toString().trimmed().isEmpty())
            return false;
        *number = ScriptLiteral::stringToNumber(element.toString());
        break;
    default:
        return false;
    }
    // Also refuses a text that reads as NaN or infinity.
    return std::isfinite(*number);
}

// Example: 0x12345678 becomes 0x56781234.
quint32 swapHalves(quint32 word) { return (word << 16) | (word >> 16); }

// Fixed-point with the given decimals; null for a value that is not finite.
QString formF(float value, int precision)
{
    if (!std::isfinite(value))
        return QStringLiteral("null");
    return QString::number(double(value), 'f', precision);
}

// Six significant digits, the shorter notation; 1.0e8 itself goes to fixed-point.
QString formG(float value, int precision)
{
    if (!std::isfinite(value))
        return QStringLiteral("null");
    if (double(value) == 1.0e8)
        return formF(value, precision);
    // The 'g' form always uses six significant digits, so the precision is not used here.
    return QString::number(double(value), 'g', 6);
}

} // namespace

// A pause before each read and write, shared by every engine and changeable from another thread.
std::atomic<int> ModbusEngine::s_requestPauseMs{100};

// The least magnitude that rounds to an infinite single: the largest single plus half of its
// last step, 2^128 - 2^103. A tie rounds to even, and the largest single's last bit is odd.
constexpr double kSingleOverflow = 0x1p128 - 0x1p103;
// Checks at compile time that the constant is exactly half a step past the largest single.
static_assert(kSingleOverflow == double(std::numeric_limits<float>::max()) + 0x1p103, "half a step past it");

// One read or write request as parseBlock checked it: where it starts, how many values it moves
// and how they are laid out.
struct ModbusEngine::Block
{
    int address = 0;
    // Values the client asked for; registers counts what goes over the wire.
    int values = 0;
    int registers = 0;
    // Bits per register and bits per value; each is 16 or 32.
    int regSize = 16;
    int valSize = 16;
    int precision = 2;
    QString type;
    QByteArray valuesText; // of a write: the percent-encoded list as it came
    // Words of 16 bits in the buffer: two per 32-bit register or per two-register value.
    int words() const { return (regSize == 32 || valSize == 32) ? 2 * values : values; }
};

// A negative index cast to unsigned becomes very large and also gives -1.
int baudRateFromIndex(unsigned index)
{
    return index < kBaudRates ? g_baudRateValues[index] : -1;
}

// The messages that error() returns, by name.
ModbusEngine::ModbusEngine(QObject *parent) : QObject(parent)
{
    m_errorsMap.insert(ERR_NOT_CONNECTED, "{\"error\":\"Not connected\"}");
    m_errorsMap.insert(ERR_INPUT_PARAMS, "{\"error\":\"Input parameters error!\"}");
    m_errorsMap.insert(ERR_TOO_MANY_REGS, "{\"error\":\"Too many registers\"}");
    m_errorsMap.insert(ERR_TIMEOUT, "{\"error\":\"I/O error: did not receive any data from slave.\"}");
    m_errorsMap.insert(ERR_SOCKET_CONN, "{\"error\":\"Unable to connect with TCP socket.\"}");
    m_errorsMap.insert(ERR_REG_NUMB_NO_MATCH, "{\"error\":\"Number of registers returned does not match!\"}");
    m_errorsMap.insert(ERR_INVALID_COM, "{\"error\":\"Invalid port!\"}");
}

ModbusEngine::~ModbusEngine() { releaseContext(); }

// A name not in the map gives an empty reply.
QByteArray ModbusEngine::error(const char *name) const { return m_errorsMap.value(name); }

// Safe to call with no context; afterwards m_pModbus is empty and every request answers not
// connected.
void ModbusEngine::releaseContext()
{
    if (m_pModbus) {
        m_pModbus->close();
        m_pModbus.reset();
    }
}

// Escapes one character for the inside of a JSON string. The slash is escaped as well, and any
// other char passes through as Latin-1.
QString ModbusEngine::jsonEscape(char c)
{
    switch (c) {
    case '\b': return QStringLiteral("\\b");
    case '\t': return QStringLiteral("\\t");
    case '\n': return QStringLiteral("\\n");
    case '\f': return QStringLiteral("\\f");
    case '\r': return QStringLiteral("\\r");
    case '"': return QStringLiteral("\\\"");
    case '/': return QStringLiteral("\\/");
    case '\\': return QStringLiteral("\\\\");
    default: return QString(QLatin1Char(c));
    }
}

// Example: COM12 gives 12, /dev/ttyUSB0 gives 0, and a name with no trailing ASCII digits gives 0.
// The ASCII check is needed because isDigit also accepts digits of other scripts.
QString ModbusEngine::loaderPortNumber(const QString &portText)
{
    if (portText.startsWith(QLatin1String("COM")))
        return portText.mid(3);
    int digits = portText.size();
    while (digits > 0 && portText.at(digits - 1).isDigit() && portText.at(digits - 1).unicode() < 128)
        --digits;
    const QString tail = portText.mid(digits);
    return tail.isEmpty() ? QStringLiteral("0") : tail;
}

// Builds the JSON the settings page is filled from: the ports found now, the speed and mode tables
// by index, the saved choices with their defaults, and whether a connection is open.
QByteArray ModbusEngine::getPortSettings()
{
    QString out = QStringLiteral("{\"ports\":{");
    const QList<SerialPortList::Port> ports = SerialPortList::getPorts();
    for (int i = 0; i < ports.size(); ++i) {
        QString name = ports.at(i).portName;
        // A device path such as \\.\COM12 is shown by its last five characters, COM12.
        if (name.contains(QLatin1String("\\.")))
            name = name.right(5);
        if (i > 0)
            out += QLatin1Char(',');
        out += QStringLiteral("\"%1\":{\"portName\":%2,\"friendName\":%3}")
                   .arg(i)
                   .arg(JsonReply::quoted(name), JsonReply::quoted(ports.at(i).friendName));
    }
    out += QStringLiteral("},\"baudRate\":{");
    for (unsigned i = 0; i < kBaudRates; ++i)
        out += QStringLiteral("%1\"%2\":\"%3\"").arg(i ? QStringLiteral(",") : QString()).arg(i).arg(
            QLatin1String(g_baudRateNames[i]));
    out += QStringLiteral("},\"mode\":{");
    for (int i = 0; i < 4; ++i)
        out += QStringLiteral("%1\"%2\":\"%3\"").arg(i ? QStringLiteral(",") : QString()).arg(i).arg(
            QLatin1String(g_modeNames[i]));
    const QSettings settings;
    out += QStringLiteral("},\"userSettings\":{\"port\":") +
           JsonReply::quoted(settings.value(QStringLiteral("portName"), QStringLiteral("0")).toString()) +
           QStringLiteral(",\"slaveID\":%1,\"baudRate\":%2,\"mode\":%3,\"timeout\":%4,\"tcpIp\":")
               .arg(savedInt(settings, QStringLiteral("slaveID"), 1))
               .arg(savedInt(settings, QStringLiteral("baudRate"), 0))
               .arg(savedInt(settings, QStringLiteral("mode"), 3))
               .arg(savedInt(settings, QStringLiteral("timeout"), 1000)) +
           JsonReply::quoted(settings.value(QStringLiteral("tcpIp"), QStringLiteral("192.168.1.100")).toString()) +
           QStringLiteral(",\"tcpPort\":%1,\"connectionType\":\"%2\",\"isConnected\":%3}}")
               .arg(savedInt(settings, QStringLiteral("tcpPort"), 502))
               .arg(m_connType != 0 ? QStringLiteral("tcp") : QStringLiteral("serial"))
               .arg(m_connected ? QStringLiteral("true") : QStringLiteral("false"));
    return out.toUtf8();
}

QByteArray ModbusEngine::connectModbus(const t_GetArray &params)
{
    bool twice = false;
    const QByteArray type = RequestParams::raw(params, "connType", &twice);
    // connType must appear exactly once.
    if (!RequestParams::has(params, "connType") || twice)
        return error(ERR_INPUT_PARAMS);
    // Only "serial" picks the serial link; any other value, empty included, goes to TCP.
    if (type == "serial")
        return connectSerial(params);
    return connectTcp(params);
}

void ModbusEngine::applyResponseTimeout(int timeoutMs)
{
    // Below 1 ms the library's own default stays.
    if (!m_pModbus || timeoutMs < 1)
        return;
    // Split into seconds and microseconds. Example: 2500 ms gives (2, 500000).
    const qint64 ms = qMin(timeoutMs, MaxTimeoutMs);
    m_pModbus->setTimeoutBegin(ms / 1000, (ms % 1000) * 1000);
}

QByteArray ModbusEngine::connectSerial(const t_GetArray &params)
{
    // More than five parameters are needed, beyond the five named below.
    if (params.size() <= 5)
        return error(ERR_INPUT_PARAMS);
    for (const char *name : {"portSelect", "slaveID", "baudRate", "mode", "timeout"})
        if (!RequestParams::has(params, name))
            return error(ERR_INPUT_PARAMS);
    bool twice = false;
    const QString portText = RequestParams::text(params, "portSelect", QString(), &twice);
    if (twice)
        return error(ERR_INPUT_PARAMS);
    qint64 slave = 0;
    qint64 baudNumber = 0;
    qint64 modeNumber = 0;
    qint64 timeout = 0;
    // Every number read exactly before anything is saved: one past its range is refused, never
    // cut to a slave, a speed or a mode that nobody chose.
    if (!RequestParams::exactInteger(params, "slaveID", 0, -32768, 32767, &slave) ||
        !RequestParams::exactInteger(params, "baudRate", 0, std::numeric_limits<int>::min(),
                                     std::numeric_limits<int>::max(), &baudNumber) ||
        !RequestParams::exactInteger(params, "mode", 0, -32768, 32767, &modeNumber) ||
        !RequestParams::exactInteger(params, "timeout", 0, 1, std::numeric_limits<int>::max(), &timeout) ||
        portText.isEmpty())
        return error(ERR_INPUT_PARAMS);
    const qint16 mode = qint16(modeNumber);

    QSettings settings;
    // Saved before the port is looked up, so it stays even when this connect fails below.
    settings.setValue(QStringLiteral("Selected_Port"), loaderPortNumber(portText));
    QString found;
    if (!findPort(portText, &found))
        return QByteArrayLiteral("{\"error\":\"Selected serial port not found.\"}");
    // A port found under an LPT name is a printer port, not a serial one.
    if (found.startsWith(QLatin1String("LPT")))
        return error(ERR_INVALID_COM);
    // The speed comes as an index into the table above; for example, 3 gives 9600.
    const int baud = baudNumber < 0 || baudNumber >= kBaudRates ? -1 : baudRateFromIndex(unsigned(baudNumber));
    if (baud < 0)
        return QByteArrayLiteral("{\"error\":\"Baud rate error!\"}");
    char parity = 'N';
    int stopBits = 1;
    modeBits(mode, &parity, &stopBits);

    std::unique_ptr<ModbusClient> context = ModbusClient::newRtu(QFile::encodeName(found), baud, parity, 8, stopBits);
    // A slave id the library refuses would leave the requests going to the previous one.
    if (context && context->setSlave(int(slave)) != 0)
        return error(ERR_INPUT_PARAMS);
    // From here on, any failure leaves no connection at all.
    releaseContext();
    m_connected = false;
    if (!context || context->connect() == -1)
        return QByteArrayLiteral("{\"error\":\"Could not connect to serial port!\"}");
    m_pModbus = std::move(context);

    // Saved only after the port has opened, so the store keeps the last settings that worked.
    settings.setValue(QStringLiteral("portName"), portText);
    settings.setValue(QStringLiteral("slaveID"), qint16(slave));
    settings.setValue(QStringLiteral("baudRate"), int(baudNumber));
    settings.setValue(QStringLiteral("mode"), mode);
    settings.setValue(QStringLiteral("timeout"), int(timeout));
    m_connected = true;
    m_connType = 0;
    // Applied after m_pModbus is set, because applyResponseTimeout needs a context.
    applyResponseTimeout(int(timeout));
    return QByteArrayLiteral("{\"ok\":\"Connected with serial port.\"}");
}

QByteArray ModbusEngine::connectTcp(const t_GetArray &params)
{
    for (const char *name : {"ipAddres_tcp", "slaveID", "port_tcp", "timeout"})
        if (!RequestParams::has(params, name))
            return error(ERR_INPUT_PARAMS);
    bool twice = false;
    const QString address = RequestParams::text(params, "ipAddres_tcp", QString(), &twice);
    if (twice)
        return error(ERR_INPUT_PARAMS);
    qint64 slave = 0;
    qint64 port = 0;
    qint64 timeout = 0;
    // A port outside the 16-bit range would be cut down to another port and saved as it came.
    if (!RequestParams::exactInteger(params, "slaveID", 0, -32768, 32767, &slave) ||
        !RequestParams::exactInteger(params, "port_tcp", 0, 1, 65535, &port) ||
        !RequestParams::exactInteger(params, "timeout", 0, 1, std::numeric_limits<int>::max(), &timeout))
        return error(ERR_INPUT_PARAMS);

    std::unique_ptr<ModbusClient> context = ModbusClient::newTcp(address.toUtf8(), quint16(port));
    // As in connectSerial, a refused slave id keeps the previous connection.
    if (context && context->setSlave(int(slave)) != 0)
        return error(ERR_INPUT_PARAMS);
    releaseContext();
    m_pModbus = std::move(context);

    // Written and synced before the probe, because reconnectTcp reads the address, port and
    // timeout back from the store.
    QSettings settings;
    settings.setValue(QStringLiteral("tcpIp"), address);
    settings.setValue(QStringLiteral("slaveID"), qint16(slave));
    settings.setValue(QStringLiteral("tcpPort"), int(port));
    settings.setValue(QStringLiteral("timeout"), int(timeout));
    settings.sync();

    // The connection is closed again once it is known to work, and each request reopens it through
    // startTcpRequest.
    if (m_pModbus && reconnectTcp()) {
        m_pModbus->close();
        m_connType = 1;
        m_connected = true;
        return QByteArrayLiteral("{\"ok\":\"Connected with Modbus TCP.\"}");
    }
    // A failed probe drops the new context, so requests answer not connected.
    m_pModbus.reset();
    m_connected = false;
    return QByteArrayLiteral("{\"error\":\"Could not connect to Modbus TCP!\"}");
}

QByteArray ModbusEngine::disconnectModbus()
{
    releaseContext();
    m_connected = false;
    return QByteArrayLiteral("{\"ok\":\"Disconnected\"}");
}

bool ModbusEngine::reconnectTcp() { return reconnectTcp(QSettings()); }

bool ModbusEngine::reconnectTcp(const QSettings &settings)
{
    const QString address = settings.value(QStringLiteral("tcpIp")).toString();
    const quint16 port = quint16(savedInt(settings, QStringLiteral("tcpPort"), 0));
    // A missing or zero stored timeout becomes 1 ms, and a large one is cut to MaxTimeoutMs.
    const int timeout = qBound(1, savedInt(settings, QStringLiteral("timeout"), 0), MaxTimeoutMs);
    bool connected = false;
    {
        QTcpSocket probe;
        // A plain socket tests that the host answers within the timeout, and only then is the
        // Modbus context connected.
        probe.connectToHost(address, port, QIODevice::ReadWrite);
        connected = probe.waitForConnected(timeout);
        if (connected)
            probe.close();
    }
    if (connected && m_pModbus)
        m_pModbus->connect();
    // The result is the probe's.
    return connected;
}

bool ModbusEngine::reconnectSerial()
{
    const QSettings settings;
    const QString portText = settings.value(QStringLiteral("portName")).toString();
    // A stored speed index outside the table gives -1, and the reconnect fails.
    const int baud = baudRateFromIndex(unsigned(savedInt(settings, QStringLiteral("baudRate"), 0)));
    const qint16 mode = qint16(savedInt(settings, QStringLiteral("mode"), 0));
    const int timeout = savedInt(settings, QStringLiteral("timeout"), 0);
    QString found;
    if (!findPort(portText, &found) || baud < 0)
        return false;
    char parity = 'N';
    int stopBits = 1;
    modeBits(mode, &parity, &stopBits);
    // The old context is dropped first, so a failure below leaves none.
    releaseContext();
    std::unique_ptr<ModbusClient> context = ModbusClient::newRtu(QFile::encodeName(found), baud, parity, 8, stopBits);
    // A context that did not connect is not kept: the next call answers "not connected".
    if (!context || context->connect() == -1)
        return false;
    m_pModbus = std::move(context);
    m_connected = true;
    applyResponseTimeout(timeout);
    return true;
}

// Always serial; mayRetry calls it only when the link is not TCP.
bool ModbusEngine::reconnect()
{
    disconnectModbus();
    return reconnectSerial();
}

// The slave id comes from the store, not from the request. The caller must have checked m_pModbus
// first.
bool ModbusEngine::applySavedSlave(const QSettings &settings)
{
    return m_pModbus->setSlave(savedInt(settings, QStringLiteral("slaveID"), 0)) == 0;
}

// Serial links stay open, so only TCP needs a new connection per request.
bool ModbusEngine::startTcpRequest(const QSettings &settings) { return m_connType != 1 || reconnectTcp(settings); }

void ModbusEngine::endTcpRequest()
{
    if (m_connType == 1 && m_pModbus)
        m_pModbus->close();
}

// Attempts past MaxRetryAttempt stop. TCP may always try again, because the next request
// reconnects anyway. Serial tries again only when it was connected and reopening the port works.
bool ModbusEngine::mayRetry(unsigned attempt)
{
    if (attempt > MaxRetryAttempt)
        return false;
    if (m_connType == 1)
        return true;
    return m_connected && reconnect();
}

// Returns an empty array when the block is valid; otherwise returns the error reply to send as it
// is.
QByteArray ModbusEngine::parseBlock(const t_GetArray &params, bool forWrite, Block *block) const
{
    if (!RequestParams::has(params, "regAddr") || !RequestParams::has(params, "valuesCnt") ||
        (forWrite && !RequestParams::has(params, "regVals")))
        return error(ERR_INPUT_PARAMS);
    // Read at 64 bits, so that a number past any register's range is refused and never wraps onto
    // a register of the device.
    qint64 address = 0;
    qint64 values = 0;
    // The count has no upper bound here and is checked against MaxValues further down.
    if (!RequestParams::exactInteger(params, "regAddr", 0, 0, 65535, &address) ||
        !RequestParams::exactInteger(params, "valuesCnt", 0, &values) || values < 1)
        return error(ERR_INPUT_PARAMS);
    block->address = int(address);
    // Given twice, the type or the values would be a guess: a float's bits sent as an integer.
    bool twice = false;
    // int is the type when regType is absent.
    block->type = RequestParams::text(params, "regType", QStringLiteral("int"), &twice);
    if (forWrite)
        block->valuesText = RequestParams::raw(params, "regVals", &twice);
    if (twice)
        return error(ERR_INPUT_PARAMS);
    qint64 size = 0;
    // A missing size defaults to 16 bits.
    if (!RequestParams::exactInteger(params, "regSize", 16, &size) || (size != 16 && size != 32))
        return QByteArrayLiteral("{\"error\":\"Invalid registers size!\"}");
    block->regSize = int(size);
    if (!RequestParams::exactInteger(params, "valSize", 16, &size) || (size != 16 && size != 32))
        return QByteArrayLiteral("{\"error\":\"Invalid value size!\"}");
    block->valSize = int(size);
    // Precision only matters for formatting read values.
    if (!forWrite) {
        qint64 precision = 0;
        if (!RequestParams::exactInteger(params, "floatPrec", 2, 0, MaxPrecision, &precision))
            return QByteArrayLiteral("{\"error\":\"Invalid float precision!\"}");
        block->precision = int(precision);
    }
    if (block->regSize == 32 && block->valSize == 16)
        return QByteArrayLiteral("{\"error\":\"Invalid one value size!\"}");
    // A two-register type in one register would reach past the words moved.
    if (block->valSize == 16 && needsTwoRegisters(block->type))
        return QByteArrayLiteral("{\"error\":\"Invalid value size!\"}");
    if (values > MaxValues)
        return error(ERR_TOO_MANY_REGS);
    block->values = int(values);
    // Example: 3 values of 32 bits in 16-bit registers need 6 registers; 32-bit registers need one
    // each.
    block->registers = (block->regSize == 16 && block->valSize == 32) ? 2 * block->values : block->values;
    // The last register must stay within 0..65535. Example: address 65534 with 3 registers is
    // refused.
    if (block->address + block->registers > 65536)
        return error(ERR_INPUT_PARAMS);
    return QByteArray();
}

int ModbusEngine::readBlock(const Block &block, quint16 *dest)
{
    // With 32-bit registers the count is of registers. Otherwise the client is told how many
    // 16-bit words make one value.
    if (block.regSize == 32)
        return m_pModbus->readRegisters32(block.address, block.registers, dest);
    return m_pModbus->readRegistersAligned(block.address, block.registers, dest, block.valSize / 16);
}

int ModbusEngine::writeBlock(const Block &block, const quint16 *src)
{
    if (block.regSize == 32)
        return m_pModbus->writeRegisters32(block.address, block.registers, src);
    return m_pModbus->writeRegistersAligned(block.address, block.registers, src, block.valSize / 16);
}

QByteArray ModbusEngine::readRegisters(const t_GetArray &params, unsigned attempt)
{
    // The pause comes first, even when the request is refused.
    if (s_requestPauseMs > 0)
        QThread::msleep(ulong(s_requestPauseMs));
    if (!m_pModbus)
        return error(ERR_NOT_CONNECTED);
    Block block;
    const QByteArray refused = parseBlock(params, false, &block);
    if (!refused.isEmpty())
        return refused;
    // One snapshot of the store serves both the TCP reconnect and the slave id.
    const QSettings settings;
    if (!startTcpRequest(settings))
        return error(ERR_SOCKET_CONN);
    if (!applySavedSlave(settings)) {
        // Closes a TCP connection opened just above before returning.
        endTcpRequest();
        return error(ERR_INPUT_PARAMS);
    }
    QVector<quint16> buffer(block.words(), 0);
    const int rc = readBlock(block, buffer.data());
    // Read before the connection is closed, so the reported error is the one of the transfer.
    const int err = m_pModbus->lastErrno();
    endTcpRequest();
    // A count other than the requested registers, or a negative failure, goes to retryOrFail.
    if (rc != block.registers)
        return retryOrFail(Op::Read, rc, err, attempt, params);

    const quint16 *reg = buffer.constData();
    // The lower 16 bits come first in the buffer. Example: reg[0]=0x1234 and reg[1]=0x5678 give
    // 0x56781234.
    auto word = [reg](int i) { return quint32(reg[2 * i]) | quint32(reg[2 * i + 1]) << 16; };
    const QString &type = block.type;
    const bool r16 = block.regSize == 16;
    QString out = QStringLiteral("[");
    // float4321 swaps halves on 16-bit registers and float1234 on 32-bit ones; the other case
    // keeps the word as read. Floats read from 16-bit registers print with six significant digits
    // and the others with the chosen precision. long on 16-bit registers also swaps. int is signed
    // and uint 32 unsigned; anything else prints the raw 16-bit register.
    for (int i = 0; i < block.values; ++i) {
        if (i > 0)
            out += QLatin1Char(',');
        if (type == QLatin1String("float4321") && r16)
            out += formG(floatOf(swapHalves(word(i))), block.precision);
        else if (type == QLatin1String("float4321"))
            out += formF(floatOf(word(i)), block.precision);
        else if (type == QLatin1String("float1234") && !r16)
            out += formG(floatOf(swapHalves(word(i))), block.precision);
        else if (type == QLatin1String("float1234"))
            out += formF(floatOf(word(i)), block.precision);
        else if (type == QLatin1String("long") && r16)
            out += QString::number(swapHalves(word(i)));
        else if (type == QLatin1String("long"))
            out += QString::number(word(i)); // one 32-bit register is one value, no halves to order
        else if (type == QLatin1String("int") && block.valSize == 16)
            out += QString::number(qint16(reg[i]));
        else if (type == QLatin1String("int"))
            out += QString::number(qint32(word(i)));
        else if (type == QLatin1String("uint") && block.valSize == 32)
            out += QString::number(word(i));
        else
            out += QString::number(reg[i]);
    }
    out += QLatin1Char(']');
    // Every character written is ASCII, so Latin-1 loses nothing.
    return out.toLatin1();
}

QByteArray ModbusEngine::writeRegisters(const t_GetArray &params, unsigned attempt)
{
    if (!m_pModbus)
        return error(ERR_NOT_CONNECTED);
    if (s_requestPauseMs > 0)
        QThread::msleep(ulong(s_requestPauseMs));
    Block block;
    const QByteArray refused = parseBlock(params, true, &block);
    if (!refused.isEmpty())
        return refused;
    const QSettings settings;
    // Checked before TCP is opened, so no connection needs closing here.
    if (!applySavedSlave(settings))
        return error(ERR_INPUT_PARAMS);

    const QByteArray valuesError = QByteArrayLiteral("{\"error\":\"Registers values error!\"}");
    // Holes keep their places: [1,,3] is three values for three registers, the second undefined.
    QVariant parsed;
    const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(block.valuesText));
    // The values must form a list; any other value, a single number included, is refused.
    if (!ScriptLiteral::parse(text, &parsed) || parsed.userType() != QMetaType::QVariantList)
        return valuesError;
    const QVariantList values = parsed.toList();
    // The list must hold exactly valuesCnt entries, holes included.
    if (values.size() != block.values)
        return valuesError;
    const QString &type = block.type;
    const bool r16 = block.regSize == 16;
    const bool isFloat = type == QLatin1String("float4321") || type == QLatin1String("float1234");
    // A 32-bit value of a type that has no 32-bit encoding would leave half of each word unset.
    if (block.valSize == 32 && !isFloat && type != QLatin1String("int") && type != QLatin1String("uint"))
        return valuesError;
    QVector<quint16> buffer(block.words(), 0);
    quint16 *reg = buffer.data();
    // Mirrors the word lambda of readRegisters: the lower 16 bits go in first.
    auto setWord = [reg](int i, quint32 w) {
        reg[2 * i] = quint16(w);
        reg[2 * i + 1] = quint16(w >> 16);
    };
    for (int i = 0; i < block.values; ++i) {
        const QVariant &element = values.at(i);
        double number = 0;
        // A value that is no number, or that the register cannot hold, is never sent as another one.
        if (!elementNumber(element, &number))
            return valuesError;
        if (isFloat) {
            // A value rounds to the nearest single, the largest one included: what lies within
            // half a step of it (3.4028235e38, as other languages print it) is that single, and
            // only what rounds to infinity is refused.
            const double largest = double(std::numeric_limits<float>::max());
            if (std::fabs(number) >= kSingleOverflow)
                return valuesError;
            // The clamp keeps values between the largest single and the overflow limit on the
            // largest single instead of infinity.
            const quint32 bits = bitsOf(float(qBound(-largest, number, largest)));
            // Swapped for float4321 on 16-bit registers or float1234 on 32-bit ones, matching how
            // readRegisters decodes them.
            const bool swapped = (type == QLatin1String("float4321")) == r16;
            setWord(i, swapped ? swapHalves(bits) : bits);
            continue;
        }
        // A fraction is cut toward zero; what is left must fit the value's bits, read as signed
        // or unsigned (-1 and 65535 are the same 16 bits).
        const double whole = std::trunc(number);
        const double top = block.valSize == 32 ? 4294967296.0 : 65536.0;
        // Example for 16 bits: -32768 to 65535 are taken, while -32769 and 65536 are refused.
        if (whole < -top / 2 || whole >= top)
            return valuesError;
        const qint64 integer = qint64(whole);
        if (block.valSize == 32)
            setWord(i, quint32(integer));
        else
            reg[i] = quint16(integer);
    }

    // TCP is opened only after every value has been encoded, so bad values never open a
    // connection.
    if (!startTcpRequest(settings))
        return error(ERR_SOCKET_CONN);
    const int rc = writeBlock(block, buffer.constData());
    const int err = m_pModbus->lastErrno();
    endTcpRequest();
    if (rc == block.registers)
        return QByteArrayLiteral("{\"ok\":\"Values successfully sent.\"}");
    return retryOrFail(Op::Write, rc, err, attempt, params);
}

QByteArray ModbusEngine::identifySlave(unsigned attempt)
{
    if (!m_pModbus)
        return error(ERR_NOT_CONNECTED);
    const QSettings settings;
    if (!startTcpRequest(settings))
        return error(ERR_SOCKET_CONN);
    if (!applySavedSlave(settings)) {
        endTcpRequest();
        return error(ERR_INPUT_PARAMS);
    }
    // ReportSlaveIdBufferSize bytes, zeroed, with the size passed so the client stays within them.
    quint8 bytes[ModbusClient::ReportSlaveIdBufferSize] = {};
    const int n = m_pModbus->reportSlaveId(bytes, int(sizeof bytes));
    const int err = m_pModbus->lastErrno();
    endTcpRequest();
    if (n < 1 || n > 254)
        return retryOrFail(Op::Identify, n == 0 || n > 254 ? 0 : n, err, attempt, t_GetArray());

    QString descArray = QStringLiteral("[");
    QString desc;
    // descArray lists every byte. desc keeps only printable bytes from the third one on, escaped
    // for JSON. Example: bytes 5, 255, 65, 66 give id 5, desc AB and descArray [5,255,65,66].
    for (int i = 0; i < n; ++i) {
        descArray += QString::number(bytes[i]) + QLatin1Char(',');
        if (i >= 2 && bytes[i] >= 32 && bytes[i] <= 125)
            desc += jsonEscape(char(bytes[i]));
    }
    // n is at least 1, so there is always a trailing comma to turn into the closing bracket.
    descArray[descArray.size() - 1] = QLatin1Char(']');
    // The first byte, the id, is saved.
    QSettings().setValue(QStringLiteral("Tarsek_ID"), QString::number(bytes[0]));
    return (QStringLiteral("{\"id\":%1,\"desc\":\"%2\",\"descArray\":%3}").arg(bytes[0]).arg(desc, descArray))
        .toLatin1();
}

QByteArray ModbusEngine::retryOrFail(Op op, int result, int err, unsigned attempt, const t_GetArray &params)
{
    // A timeout is answered at once and never retried.
    if (result < 0 && ModbusClient::isTimeoutErrno(err))
        return error(ERR_TIMEOUT);
    // The row is chosen by int(op). The first column is for a failed call (negative result) and
    // the second for a wrong count.
    static const char *const lines[3][2] = {
        {"CRC retransmission attempt number : ", "Reg numb retransmission attempt number : "},
        {"write CRC retransmission attempt number : ", "write Reg numb retransmission attempt number : "},
        {"identify crc retransmission attempt number : ", "identify unknow retransmission attempt number : "}};
    // Each retry is a fresh call of the same request with attempt + 1, so the depth is bounded by
    // MaxRetryAttempt.
    if (mayRetry(attempt)) {
        qDebug("%s%u", lines[int(op)][result < 0 ? 0 : 1], attempt + 1);
        switch (op) {
        case Op::Read: return readRegisters(params, attempt + 1);
        case Op::Write: return writeRegisters(params, attempt + 1);
        case Op::Identify: return identifySlave(attempt + 1);
        }
    }
    if (result < 0)
        return ("{\"error\":\"Protocol error! " + JsonReply::escape(ModbusClient::strerror(err)) + "\"}").toLatin1();
    return op == Op::Identify ? QByteArrayLiteral("{\"error\":\"Unknown error!\"}") : error(ERR_REG_NUMB_NO_MATCH);
}

} // namespace vexo
