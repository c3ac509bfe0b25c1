/*
 * Checks each CallReader reader, which turns the "name=value" pairs of a call into a typed request
 * or into the exact reply that refuses it. Every test is data-driven: its _data slot lists rows of
 * pairs with the expected bytes, and the slot of the same name runs once per row. Each reader's
 * result carries a refusal. When that refusal is non-empty it alone is compared. Otherwise the
 * fields are flattened into one compact string, so that a single expected column covers both
 * outcomes. The refusal texts are compared byte for byte, so any change in their wording or
 * spacing fails these rows.
 */
#include "CallReader.h"
#include "RequestPairs.h"

#include <QtTest>

// The call table's readers: honest forms read into the typed request, each refusal with the
// call's exact reply, a parameter given twice.
class tst_CallReader : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls each *_data slot first to fill the rows, then runs the matching slot once per
    // row; removalsAndViewsTimes has no data slot and checks its few cases inline.
    void logs_data();
    void logs();
    void settings_data();
    void settings();
    void alarms_data();
    void alarms();
    void connection_data();
    void connection();
    void device_data();
    void device();
    void view_data();
    void view();
    void removalsAndViewsTimes();
    void deviceTest_data();
    void deviceTest();
    void alarmConfirmation_data();
    void alarmConfirmation();
    void smtp_data();
    void smtp();
    void user_data();
    void user();
};

namespace {

// Rows give their parameters as "name=value" byte strings; requestPairs builds from them the
// t_GetArray that every CallReader function takes, so the tests never spell out the container.
t_GetArray params(const QByteArrayList &pairs) { return requestPairs(pairs); }

// Shared refusal bodies. Logs, alarms and the view's id refusals use the query error, while most
// other readers answer a missing, malformed or contradictory value with the parameters error
// below.
const QByteArray kQueryError = "{\"error\":true,\"message\":\"Query error\"}";
const QByteArray kParametersError = "{\"error\":true,\"message\":\"Parameters error\"}";

} // namespace

// "startDate startTime|endDate endTime|type|descContains", or the refusal.
void tst_CallReader::logs_data()
{
    // "pairs" is the input; "read" holds either the flattened selection or the refusal bytes, and
    // the test slot decides which to compare by whether the reader set a refusal.
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    // With no pairs both dates and times are empty, so the format yields a space between empty
    // date and time, "|" separators, type 0 and an empty text: " | |0|".
    QTest::newRow("nothing: no bounds, type 0") << QByteArrayList{} << QByteArray(" | |0|");
    QTest::newRow("a whole selection")
        << QByteArrayList{"startDate=2024-01-01", "startTime=10:00", "endDate=2024-01-02", "endTime=11:00",
                          "eventsType=10", "descContains=pump"}
        << QByteArray("2024-01-01 10:00|2024-01-02 11:00|10|pump");
    // A parameter repeated with the same value is accepted; only differing repeats, as in the
    // bound and text rows below, are refused.
    QTest::newRow("a type given twice alike") << QByteArrayList{"eventsType=3", "eventsType=3"} << QByteArray(" | |3|");
    // A fraction and a 20-digit number, beyond the 64-bit range, are refused with the query error,
    // while plain text that is no number reads as type 0 instead of being refused.
    QTest::newRow("a type with a fraction") << QByteArrayList{"eventsType=1.5"} << kQueryError;
    QTest::newRow("a type past 64 bits") << QByteArrayList{"eventsType=99999999999999999999"} << kQueryError;
    QTest::newRow("a text that is no type reads 0") << QByteArrayList{"eventsType=abc"} << QByteArray(" | |0|");
    QTest::newRow("a bound given twice differently")
        << QByteArrayList{"startDate=2024-01-01", "startDate=2024-01-02"} << kQueryError;
    QTest::newRow("the text given twice differently") << QByteArrayList{"descContains=a", "descContains=b"} << kQueryError;
}

void tst_CallReader::logs()
{
    // QFETCH takes its names from the columns declared in the data slot; a mismatch in name or
    // type fails the row at run time.
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    // A refusal wins over the fields: when it is set the fields are not compared at all, which is
    // why the slot returns early.
    const Logs::Selection s = CallReader::logs(params(pairs));
    if (!s.refusal.isEmpty()) {
        QCOMPARE(s.refusal, read);
        return;
    }
    // Rebuilds "startDate startTime|endDate endTime|type|descContains", matching the form given
    // above the data slot.
    const QString got = s.startDate + QLatin1Char(' ') + s.startTime + QLatin1Char('|') + s.endDate + QLatin1Char(' ') +
                        s.endTime + QLatin1Char('|') + QString::number(s.eventsType) + QLatin1Char('|') + s.descContains;
    QCOMPARE(got.toUtf8(), read);
}

// "interval delay session appState", or the refusal.
void tst_CallReader::settings_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    // Both polling numbers are required; the two flags are optional and read 0 when absent, as the
    // next row shows.
    const QByteArrayList honest{"modbusPollInterval=5000", "modbusIterDelay=10", "sessionEnabled=1",
                                "defaultAppState=0"};
    QTest::newRow("honest") << honest << QByteArray("5000 10 1 0");
    QTest::newRow("the flags absent") << QByteArrayList{"modbusPollInterval=200", "modbusIterDelay=0"}
                                      << QByteArray("200 0 0 0");
    // Blanks around a number are trimmed before it is read, so " 200 " reads as 200.
    QTest::newRow("blanks around the numbers of polling")
        << QByteArrayList{"modbusPollInterval= 200 ", "modbusIterDelay=0"} << QByteArray("200 0 0 0");
    // -32768 is the bottom of a signed 16-bit value and is accepted; 65536, in the row further
    // down, is past 16 bits and refused.
    QTest::newRow("a flag at the end of 16 bits")
        << QByteArrayList{"modbusPollInterval=1", "modbusIterDelay=0", "sessionEnabled=-32768"}
        << QByteArray("1 0 -32768 0");
    QTest::newRow("the interval absent") << QByteArrayList{"modbusIterDelay=10"} << kParametersError;
    QTest::newRow("the pause absent") << QByteArrayList{"modbusPollInterval=10"} << kParametersError;
    QTest::newRow("the interval given twice differently")
        << QByteArrayList{"modbusPollInterval=10", "modbusPollInterval=20", "modbusIterDelay=0"} << kParametersError;
    // "1e3" is not taken as a number. The delay "x" is bad too, but only the interval is named in
    // the details, so the interval is checked first and its refusal returned.
    QTest::newRow("the interval no number")
        << QByteArrayList{"modbusPollInterval=1e3", "modbusIterDelay=x"}
        << QByteArray("{\"error\":true,\"message\":\"Settings save error\",\"details\":\"modbusPollInterval is not a "
                      "number: 1e3\"}");
    // An empty value is also "not a number", and the details end with the empty text after the
    // colon.
    QTest::newRow("the pause no number")
        << QByteArrayList{"modbusPollInterval=0", "modbusIterDelay="}
        << QByteArray("{\"error\":true,\"message\":\"Settings save error\",\"details\":\"modbusIterDelay is not a "
                      "number: \"}");
    // The interval must be above 0, while a delay of 0 is accepted and only a negative delay is
    // refused.
    QTest::newRow("an interval of 0") << QByteArrayList{"modbusPollInterval=0", "modbusIterDelay=0"}
                                      << kParametersError;
    QTest::newRow("a negative pause") << QByteArrayList{"modbusPollInterval=5", "modbusIterDelay=-1"}
                                      << kParametersError;
    QTest::newRow("a flag past 16 bits")
        << QByteArrayList{"modbusPollInterval=5", "modbusIterDelay=1", "sessionEnabled=65536"} << kParametersError;
    QTest::newRow("a flag given twice differently")
        << QByteArrayList{"modbusPollInterval=5", "modbusIterDelay=1", "defaultAppState=0", "defaultAppState=1"}
        << kParametersError;
}

void tst_CallReader::settings()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const SettingsManager::Saved s = CallReader::settings(params(pairs));
    if (!s.refusal.isEmpty()) {
        QCOMPARE(s.refusal, read);
        return;
    }
    // The four numbers are joined by single spaces, e.g. "5000 10 1 0" for the honest row.
    QCOMPARE(QByteArray::number(s.modbusPollInterval) + ' ' + QByteArray::number(s.modbusIterDelay) + ' ' +
                 QByteArray::number(s.sessionEnabled) + ' ' + QByteArray::number(s.defaultAppState),
             read);
}

void tst_CallReader::alarms_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    // The list is passed through as raw text, not parsed: "[{name:'a'}]" comes back unchanged, and
    // an absent list reads as empty text without a refusal.
    QTest::newRow("a list") << QByteArrayList{"cfg=[{name:'a'}]"} << QByteArray("[{name:'a'}]");
    QTest::newRow("no list reads empty") << QByteArrayList{} << QByteArray("");
    QTest::newRow("a list given twice alike") << QByteArrayList{"cfg=[]", "cfg=[]"} << QByteArray("[]");
    QTest::newRow("two lists") << QByteArrayList{"cfg=[]", "cfg=[1]"}
                               << kQueryError;
}

void tst_CallReader::alarms()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const AlarmsManager::Saved s = CallReader::alarms(params(pairs));
    // Either the list text as UTF-8 or the refusal is compared, in one expression.
    QCOMPARE(s.refusal.isEmpty() ? s.cfg.toUtf8() : s.refusal, read);
}

// The values as "id|v1|v2|...", texts quoted, or the refusal.
QByteArray describe(int id, const QVariantList &values)
{
    // Flattens an entry as "id|v1|v2|...". Strings are wrapped in single quotes and other values
    // use QVariant::toByteArray, so id 0 with "connection" and 9600 gives "0|'connection'|9600".
    // An empty string still shows as '' while an invalid QVariant shows as nothing, which is how
    // rows tell an empty address from a null one.
    QByteArray out = QByteArray::number(id);
    for (const QVariant &v : values)
        out += '|' + (v.type() == QVariant::String ? '\'' + v.toString().toUtf8() + '\'' : v.toByteArray());
    return out;
}

void tst_CallReader::connection_data()
{
    // The kind is carried as an int because QTest columns need a registered type; the test slot
    // casts it back to CallReader::Connection.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("withId");
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    const int serial = int(CallReader::Connection::Serial);
    const int tcp = int(CallReader::Connection::Tcp);
    const int mqtt = int(CallReader::Connection::Mqtt);
    // Serial values come in the order id, name, port, rate, parity, stop bits, timeout, as the
    // edit row below maps them.
    QTest::newRow("serial defaults") << serial << false << QByteArrayList{}
                                     << QByteArray("0|'connection'|'COM1'|9600|'N'|2|1000");
    QTest::newRow("tcp defaults: an empty address, never null") << tcp << false << QByteArrayList{}
                                                                << QByteArray("0|'connection'|''|502|1000");
    QTest::newRow("mqtt defaults") << mqtt << false << QByteArrayList{}
                                   << QByteArray("0|'connection'|''|1887|'example'");
    // Stop bits of 65535 are accepted as 16 bits but read back as -1, the signed 16-bit value of
    // the same bits.
    QTest::newRow("serial edit") << serial << true
                                 << QByteArrayList{"id=4", "name=s", "serialPort=P2", "baudRate=19200", "parity=E",
                                                   "stopBits=65535", "timeout=300"}
                                 << QByteArray("4|'s'|'P2'|19200|'E'|-1|300");
    QTest::newRow("a port at its end") << tcp << false << QByteArrayList{"portTCP=65535"}
                                       << QByteArray("0|'connection'|''|65535|1000");
    // 65538 is past unsigned 16 bits and refused, while 65535 in the row above is accepted; the
    // rate row uses 4294967297, 2^32 + 1, one past 32 bits.
    QTest::newRow("a port past 16 bits") << tcp << false << QByteArrayList{"portTCP=65538"} << kParametersError;
    QTest::newRow("stop bits past 16 bits") << serial << false << QByteArrayList{"stopBits=65536"} << kParametersError;
    QTest::newRow("a rate past 32 bits") << serial << false << QByteArrayList{"baudRate=4294967297"}
                                         << kParametersError;
    // The id is read only for an edit (withId true); for an add it is not read at all, so even
    // "x1.5" leaves the id 0 without a refusal.
    QTest::newRow("an id with a fraction") << mqtt << true << QByteArrayList{"id=1.5"} << kParametersError;
    QTest::newRow("a name given twice") << mqtt << false << QByteArrayList{"name=a", "name=b"} << kParametersError;
    QTest::newRow("an id of an add is not read") << tcp << false << QByteArrayList{"id=x1.5"}
                                                 << QByteArray("0|'connection'|''|502|1000");
}

void tst_CallReader::connection()
{
    QFETCH(int, kind);
    QFETCH(bool, withId);
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    // withId selects between an edit, which reads the id, and an add, which does not.
    const ConnectionManager::Entry e =
        CallReader::connection(params(pairs), CallReader::Connection(kind), withId);
    QCOMPARE(e.refusal.isEmpty() ? describe(e.id, e.values) : e.refusal, read);
}

void tst_CallReader::device_data()
{
    QTest::addColumn<bool>("withId");
    QTest::addColumn<QByteArrayList>("pairs");
    // The leading values run id, name, type, Modbus id, read function, topic, format, mapping,
    // connection type and connection id; the two flags and the two quoted list texts follow.
    QTest::addColumn<QByteArray>("read"); // describe() of the leading values, then isActive and parametersChanged

    // An add defaults to active (1) and an edit to inactive (0); otherwise the defaults agree:
    // name 'new', Modbus id 1, read function 3, empty texts and connection id 0.
    QTest::newRow("add defaults: active") << false << QByteArrayList{}
                                          << QByteArray("0|'new'|''|1|3|''|''|''|''|0 1 0 '' ''");
    QTest::newRow("edit defaults: inactive") << true << QByteArrayList{"id=3"}
                                             << QByteArray("3|'new'|''|1|3|''|''|''|''|0 0 0 '' ''");
    QTest::newRow("a whole device")
        << true
        << QByteArrayList{"id=3", "name=pump", "type=P", "ModbusId=65535", "ModbusReadFunction=4", "MqttTopic=t",
                          "MqttFormat=JSON", "MqttMapping={\"a\":1}", "connectionType=tcp", "idOfConnection=2",
                          "isActive=1", "parametersChanged=1", "readIterations=[]", "parameters=[{regAddr:1}]"}
        << QByteArray("3|'pump'|'P'|-1|4|'t'|'JSON'|'{\"a\":1}'|'tcp'|2 1 1 '[]' '[{regAddr:1}]'");
    // A mapping that repeats a key gets its own message naming the key, and it is returned even
    // though "ModbusId=1.5" would also be refused, so the mapping is checked first.
    QTest::newRow("a mapping that repeats a name, before any other refusal")
        << false << QByteArrayList{"MqttMapping={\"a\":1,\"a\":2}", "ModbusId=1.5"}
        << QByteArray("{\"error\":true,\"message\":\"MQTT mapping repeats a name\",\"details\":\"a\"}");
    // Two differing mappings get the plain parameters error, not the repeated-name message.
    QTest::newRow("a mapping given twice") << false << QByteArrayList{"MqttMapping={}", "MqttMapping=[]"}
                                           << kParametersError;
    QTest::newRow("a unit id past 16 bits") << false << QByteArrayList{"ModbusId=65536"} << kParametersError;
    // "1e0" is refused for a flag rather than read as 1.
    QTest::newRow("a flag of change with an exponent") << true << QByteArrayList{"parametersChanged=1e0"}
                                                       << kParametersError;
    QTest::newRow("the lists given twice") << false << QByteArrayList{"parameters=[]", "parameters=[1]"}
                                           << kParametersError;
}

void tst_CallReader::device()
{
    QFETCH(bool, withId);
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const DeviceManager::Device d = CallReader::device(params(pairs), withId);
    if (!d.refusal.isEmpty()) {
        QCOMPARE(d.refusal, read);
        return;
    }
    // Formats as describe() of the leading values, then the two flags and the two lists each in
    // single quotes.
    QCOMPARE(describe(d.id, d.leading) + ' ' + QByteArray::number(d.isActive) + ' ' +
                 QByteArray::number(d.parametersChanged) + " '" + d.readIterations.toUtf8() + "' '" +
                 d.parameters.toUtf8() + '\'',
             read);
}

void tst_CallReader::view_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read"); // "id|name|width|height|widgets", or the refusal

    // The call kind decides which fields are read: a removal reads only the id, a name check only
    // the name, as rows below show.
    const int add = int(CallReader::ViewCall::Add);
    const int edit = int(CallReader::ViewCall::Edit);
    const int remove = int(CallReader::ViewCall::Remove);
    const int check = int(CallReader::ViewCall::NameCheck);
    // An add reads no id, so the id is 0, the name defaults to "new" and the sizes to 0.
    QTest::newRow("add defaults") << add << QByteArrayList{} << QByteArray("0|new|0|0|");
    QTest::newRow("edit") << edit << QByteArrayList{"id= 7 ", "name=hall", "width=5", "height=4", "widgets=[]"}
                          << QByteArray("7|hall|5|4|[]");
    // An edit without an id is refused with the query error and empty details after "Invalid view
    // id: ".
    QTest::newRow("edit without an id")
        << edit << QByteArrayList{"name=hall"}
        << QByteArray("{\"error\":true,\"message\":\"Query error\",\"details\":\"Invalid view id: \"}");
    QTest::newRow("an id given twice") << remove << QByteArrayList{"id=1", "id=2"} << kParametersError;
    // The id is checked before the width: "x.5" is no width either, but only the id is named.
    QTest::newRow("an id that is no integer, before a width that is none")
        << edit << QByteArrayList{"id=1.5", "width=x.5"}
        << QByteArray("{\"error\":true,\"message\":\"Query error\",\"details\":\"Invalid view id: 1.5\"}");
    // A width of 1.5 would be refused, but a removal never reads it, so the row succeeds with an
    // empty name and zero sizes.
    QTest::newRow("a removal reads the id alone") << remove << QByteArrayList{"id=3", "width=1.5"}
                                                  << QByteArray("3||0|0|");
    QTest::newRow("the name check reads the name alone") << check << QByteArrayList{"name=a", "width=1.5"}
                                                         << QByteArray("0|a|0|0|");
    // 2147483648 is 2^31, one past the signed 32-bit range.
    QTest::newRow("a width past 32 bits") << add << QByteArrayList{"width=2147483648"} << kParametersError;
    QTest::newRow("a name given twice") << check << QByteArrayList{"name=a", "name=b"} << kParametersError;
}

void tst_CallReader::view()
{
    QFETCH(int, call);
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const DeviceManager::View v = CallReader::view(params(pairs), CallReader::ViewCall(call));
    // The name and widget list are printed bare, without quotes, unlike the describe() form.
    QCOMPARE(v.refusal.isEmpty() ? QByteArray::number(v.id) + '|' + v.name.toUtf8() + '|' + QByteArray::number(v.width) +
                                       '|' + QByteArray::number(v.height) + '|' + v.widgets.toUtf8()
                                 : v.refusal,
             read);
}

void tst_CallReader::removalsAndViewsTimes()
{
    // The removals of a connection and of a device read the id alone.
    QCOMPARE(CallReader::removal(params({"id=4", "name=a", "name=b"})).id, 4);
    // A device removal reads only the id, so an invalid Modbus id beside it causes no refusal.
    QCOMPARE(CallReader::deviceRemoval(params({"id=4", "ModbusId=1.5"})).id, 4);
    // A fractional id is refused with the parameters error, as are two differing ids in the next
    // check.
    QCOMPARE(CallReader::removal(params({"id=1.5"})).refusal, kParametersError);
    QCOMPARE(CallReader::deviceRemoval(params({"id=1", "id=2"})).refusal, kParametersError);

    // The views times are kept as the raw text given.
    QCOMPARE(CallReader::viewsTimes(params({"viewsTimes={\"1\":\"5\"}"})).times, QByteArray("{\"1\":\"5\"}"));
    QVERIFY(CallReader::viewsTimes(params({})).refusal.isEmpty());
    // Two differing views-times values are refused with the bare body "false", not a JSON error
    // object.
    QCOMPARE(CallReader::viewsTimes(params({"viewsTimes={}", "viewsTimes=[]"})).refusal, QByteArray("false"));
}

void tst_CallReader::deviceTest_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read"); // "serial id port rate parity stop timeout" or "tcp id ip port timeout"

    // The expected text is "tcp id ip port timeout" or "serial id port rate parity stop timeout",
    // built in the test slot.
    QTest::newRow("tcp") << QByteArrayList{"ip=127.0.0.1", "portTCP=1502", "ModbusId=3", "timeout=250"}
                         << QByteArray("tcp 3 127.0.0.1 1502 250");
    // Any type other than "serial" makes a TCP test. The empty address leaves two spaces, and
    // absent numbers read 0.
    QTest::newRow("any other type is tcp") << QByteArrayList{"type=rtu"} << QByteArray("tcp 0  0 0");
    // The parity text "Odd" reads as the character 'O', and the absent timeout reads 0.
    QTest::newRow("serial") << QByteArrayList{"type=serial", "serialPort=/dev/x", "baudRate=9600", "parity=Odd",
                                              "stopBits=2", "ModbusId=5"}
                            << QByteArray("serial 5 /dev/x 9600 O 2 0");
    // The timeout is clamped rather than refused: 9999999 becomes 60000 and -5 becomes 0. A
    // fraction is still refused.
    QTest::newRow("a time-out held to a minute") << QByteArrayList{"timeout=9999999"} << QByteArray("tcp 0  0 60000");
    QTest::newRow("a negative time-out held to 0") << QByteArrayList{"timeout=-5"} << QByteArray("tcp 0  0 0");
    QTest::newRow("a time-out with a fraction") << QByteArrayList{"timeout=1.5"} << kParametersError;
    QTest::newRow("a type given twice") << QByteArrayList{"type=serial", "type=tcp"} << kParametersError;
    // 128 is one past the largest signed char, 127, so these stop bits are refused.
    QTest::newRow("stop bits past a char") << QByteArrayList{"type=serial", "stopBits=128"} << kParametersError;
    QTest::newRow("a port past 16 bits") << QByteArrayList{"portTCP=65536"} << kParametersError;
    // A TCP test never reads the serial fields, so stop bits of 1.5 cause no refusal.
    QTest::newRow("the serial fields of a tcp test are not read") << QByteArrayList{"stopBits=1.5"}
                                                                  << QByteArray("tcp 0  0 0");
}

void tst_CallReader::deviceTest()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const ModbusEngine::Test t = CallReader::deviceTest(params(pairs));
    if (!t.refusal.isEmpty()) {
        QCOMPARE(t.refusal, read);
        return;
    }
    // The result holds both a serial and a TCP configuration; t.serial picks which one is printed.
    const ConnectionManager::SerialConnectionCfg &s = t.serialLine;
    const ConnectionManager::TCPConnectionCfg &c = t.tcpLine;
    const QString got =
        t.serial ? QStringLiteral("serial %1 %2 %3 %4 %5 %6")
                       .arg(s.id)
                       .arg(s.serialPort)
                       .arg(s.baudRate)
                       .arg(QChar::fromLatin1(s.parity))
                       .arg(int(s.stopBits))
                       .arg(s.timeout)
                 : QStringLiteral("tcp %1 %2 %3 %4").arg(c.id).arg(c.ip).arg(c.portTCP).arg(c.timeout);
    QCOMPARE(got.toUtf8(), read);
}

void tst_CallReader::alarmConfirmation_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    // Every failure of an alarm confirmation gives this one reply, whatever went wrong with the
    // id.
    const QByteArray notFound = "{\"error\":true,\"message\":\"Didn't found alarm id\"}";
    QTest::newRow("an id") << QByteArrayList{"id=7"} << QByteArray("7");
    // No id reads as 0 rather than being refused.
    QTest::newRow("no id is 0") << QByteArrayList{} << QByteArray("0");
    // "1e3" is refused and not read as 1000; the 20-digit id is past 64 bits.
    QTest::newRow("an exponent") << QByteArrayList{"id=1e3"} << notFound;
    QTest::newRow("past 64 bits") << QByteArrayList{"id=99999999999999999999"} << notFound;
    QTest::newRow("given twice") << QByteArrayList{"id=1", "id=2"} << notFound;
}

void tst_CallReader::alarmConfirmation()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const Alarms::Confirmation c = CallReader::alarmConfirmation(params(pairs));
    QCOMPARE(c.refusal.isEmpty() ? QByteArray::number(c.id) : c.refusal, read);
}

void tst_CallReader::smtp_data()
{
    QTest::addColumn<bool>("testMail");
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read"); // "server port security user password from to"

    // Order: server, port, security, user, password, sender, recipient. With nothing given, the
    // empty texts leave only spaces around the two zeros: " 0 0    ".
    QTest::newRow("absent: port and security 0") << false << QByteArrayList{} << QByteArray(" 0 0    ");
    QTest::newRow("a whole test mail")
        << true
        << QByteArrayList{"serverName=h", "port=2525", "security=-2", "username=u", "password=p",
                          "sourceEmailAddress=a@b", "testEmailAddress=c@d"}
        << QByteArray("h 2525 -2 u p a@b c@d");
    // Only a test mail reads the recipient: here the differing pair is ignored, while the next row
    // refuses it.
    QTest::newRow("a save does not read the recipient") << false
                                                         << QByteArrayList{"testEmailAddress=a", "testEmailAddress=b"}
                                                         << QByteArray(" 0 0    ");
    QTest::newRow("a test mail does") << true << QByteArrayList{"testEmailAddress=a", "testEmailAddress=b"}
                                      << kParametersError;
    QTest::newRow("a port past 16 bits") << false << QByteArrayList{"port=65536"} << kParametersError;
    // 32768 is one past the signed 16-bit top, while -2 in the test-mail row is accepted.
    QTest::newRow("a security number past 16 bits") << true << QByteArrayList{"security=32768"} << kParametersError;
    QTest::newRow("a password given twice") << false << QByteArrayList{"password=a", "password=b"}
                                            << kParametersError;
}

void tst_CallReader::smtp()
{
    QFETCH(bool, testMail);
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    // testMail decides whether the recipient is read into p.testEmailAddress.
    const SMTPManager::Posted p = CallReader::smtp(params(pairs), testMail);
    if (!p.refusal.isEmpty()) {
        QCOMPARE(p.refusal, read);
        return;
    }
    const SMTPManager::SMTPSettings &s = p.settings;
    // The four-string overload of arg fills %4 to %7 in a single pass, after the three numbered
    // fields have been filled one by one.
    QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                 .arg(s.serverName)
                 .arg(s.port)
                 .arg(s.security)
                 .arg(s.username, s.password, s.sourceEmailAddress, p.testEmailAddress)
                 .toUtf8(),
             read);
}

// "id|username|permissions|password", or the refusal.
void tst_CallReader::user_data()
{
    QTest::addColumn<int>("call");
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("read");

    const int add = int(CallReader::UserCall::Add);
    const int edit = int(CallReader::UserCall::Edit);
    const int password = int(CallReader::UserCall::Password);
    const int remove = int(CallReader::UserCall::Remove);
    // Builds the error body with a details field; additions use "User save error", edits and
    // passwords "Edit error", and removals "Query error" directly.
    const auto error = [](const char *message, const QByteArray &details) {
        return "{\"error\":true,\"message\":\"" + QByteArray(message) + "\",\"details\":\"" + details + "\"}";
    };
    const auto saveError = [&](const QByteArray &details) { return error("User save error", details); };
    const auto editError = [&](const QByteArray &details) { return error("Edit error", details); };

    // An addition: both fields present, the permissions a decimal integer of 16 bits as typed.
    QTest::newRow("add") << add << QByteArrayList{"username=operator", "permissions=1"} << QByteArray("0|operator|1|");
    // Quotes and a "%2" inside the name are kept verbatim; the name is not escaped or substituted.
    QTest::newRow("add: a name with quotes as it stands")
        << add << QByteArrayList{"username=O'Brien \"%2\"", "permissions=255"} << QByteArray("0|O'Brien \"%2\"|255|");
    QTest::newRow("add: permissions at the top of 16 bits") << add << QByteArrayList{"username=o", "permissions=65535"}
                                                             << QByteArray("0|o|65535|");
    QTest::newRow("add: permissions at the bottom of 16 bits")
        << add << QByteArrayList{"username=o", "permissions=-32768"} << QByteArray("0|o|-32768|");
    QTest::newRow("add: an empty name is a name") << add << QByteArrayList{"username=", "permissions=1"}
                                                  << QByteArray("0||1|");
    // A missing field gives the plain parameters error, while a present but invalid value gives
    // the save error that quotes it.
    QTest::newRow("add: permissions missing") << add << QByteArrayList{"username=operator"} << kParametersError;
    QTest::newRow("add: the name missing") << add << QByteArrayList{"permissions=1"} << kParametersError;
    QTest::newRow("add: empty permissions") << add << QByteArrayList{"username=operator", "permissions="}
                                            << saveError("Invalid permissions: ");
    QTest::newRow("add: permissions not a number") << add << QByteArrayList{"username=operator", "permissions=abc"}
                                                   << saveError("Invalid permissions: abc");
    QTest::newRow("add: permissions carrying SQL")
        << add << QByteArrayList{"username=operator", "permissions=1); DELETE FROM Users; --"}
        << saveError("Invalid permissions: 1); DELETE FROM Users; --");
    // Rights are read as 16 bits at login: these would log in as someone else than typed.
    QTest::newRow("add: permissions past 16 bits, the administrator at login")
        << add << QByteArrayList{"username=operator", "permissions=65791"} << saveError("Invalid permissions: 65791");
    QTest::newRow("add: permissions below 16 bits") << add << QByteArrayList{"username=operator", "permissions=-32769"}
                                                    << saveError("Invalid permissions: -32769");
    // 4294967297 is 2^32 + 1; cut to 32 bits it would read 1.
    QTest::newRow("add: permissions past 2^32") << add << QByteArrayList{"username=operator", "permissions=4294967297"}
                                                << saveError("Invalid permissions: 4294967297");
    // Both fields are repeated, but only the permissions are named, so they are checked before the
    // name.
    QTest::newRow("add: permissions given twice, before the name")
        << add << QByteArrayList{"username=a", "username=b", "permissions=1", "permissions=2"}
        << saveError("Invalid permissions: given twice with different values");
    QTest::newRow("add: the name given twice") << add << QByteArrayList{"username=a", "username=b", "permissions=1"}
                                               << saveError("Invalid username: given twice with different values");
    QTest::newRow("add: given twice alike") << add << QByteArrayList{"username=a", "username=a", "permissions=1", "permissions=1"}
                                            << QByteArray("0|a|1|");

    // An edit: the id first, then the permissions read exactly, then the name.
    QTest::newRow("edit") << edit << QByteArrayList{"id=2", "username=reader", "permissions=1"}
                          << QByteArray("2|reader|1|");
    // In an edit, text with no number at all reads as 0, while every form in the loop below,
    // partly numeric or out of range, is refused.
    QTest::newRow("edit: no number at all is 0") << edit << QByteArrayList{"id=2", "username=r", "permissions=abc"}
                                                 << QByteArray("2|r|0|");
    // The id " 3 " is trimmed; absent permissions read 0 and an absent name reads empty.
    QTest::newRow("edit: permissions absent are 0, the name absent empty") << edit << QByteArrayList{"id= 3 "}
                                                                           << QByteArray("3||0|");
    QTest::newRow("edit: blanks around the permissions") << edit << QByteArrayList{"id=2", "permissions= 255 "}
                                                         << QByteArray("2||255|");
    QTest::newRow("edit: permissions at the top of 16 bits") << edit << QByteArrayList{"id=2", "permissions=65535"}
                                                             << QByteArray("2||65535|");
    // Read as 0 or cut down, these would give the user rights that nobody typed.
    for (const char *permissions : {"65791", "-32769", "4294967297", "0xff", "1e0", "1.5", "NaN", "255x"})
        QTest::addRow("edit: permissions %s", permissions)
            << edit << QByteArrayList{"id=2", "username=viewer", "permissions=" + QByteArray(permissions)}
            << editError("Invalid permissions: " + QByteArray(permissions));
    // Unlike an addition, an edit with two differing permissions quotes the last value instead of
    // saying "given twice".
    QTest::newRow("edit: permissions given twice name the last")
        << edit << QByteArrayList{"id=2", "permissions=1", "permissions=2"} << editError("Invalid permissions: 2");
    QTest::newRow("edit: the name given twice") << edit << QByteArrayList{"id=2", "username=a", "username=b"}
                                                << editError("Invalid username: given twice with different values");
    QTest::newRow("edit: no id") << edit << QByteArrayList{"username=x", "permissions=1"} << editError("Invalid id: ");
    // The id comes last in the request, yet its refusal wins over the invalid permissions, so the
    // id is checked first whatever the order of the pairs.
    QTest::newRow("edit: an id with SQL, before permissions that are none")
        << edit << QByteArrayList{"username=x", "permissions=1.5", "id=1 OR 1=1"} << editError("Invalid id: 1 OR 1=1");
    QTest::newRow("edit: an id given twice") << edit << QByteArrayList{"id=1", "id=2"}
                                             << editError("Invalid id: given twice with different values");

    // A password: the id, then the password; none is the empty one.
    QTest::newRow("password") << password << QByteArrayList{"id=5", "password=pa'ss"} << QByteArray("5||0|pa'ss");
    QTest::newRow("password: none") << password << QByteArrayList{"id=5"} << QByteArray("5||0|");
    QTest::newRow("password: an id with SQL") << password << QByteArrayList{"password=p", "id=1 OR 1=1"}
                                              << editError("Invalid id: 1 OR 1=1");
    QTest::newRow("password: given twice") << password << QByteArrayList{"id=1", "password=a", "password=b"}
                                           << editError("Invalid password: given twice with different values");

    // A removal: the id alone.
    QTest::newRow("remove") << remove << QByteArrayList{"id=2", "username=a", "username=b"} << QByteArray("2||0|");
    // A removal refuses a bad id with "Query error", not with the edit's "Edit error".
    QTest::newRow("remove: an id with SQL") << remove << QByteArrayList{"id=1 OR 1=1"}
                                            << error("Query error", "Invalid id: 1 OR 1=1");
    QTest::newRow("remove: no id") << remove << QByteArrayList{} << error("Query error", "Invalid id: ");
    QTest::newRow("remove: an id past 64 bits") << remove << QByteArrayList{"id=99999999999999999999"}
                                                << error("Query error", "Invalid id: 99999999999999999999");
}

void tst_CallReader::user()
{
    QFETCH(int, call);
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, read);
    const UsersManager::Edit e = CallReader::user(params(pairs), CallReader::UserCall(call));
    // Formats "id|username|permissions|password" with texts bare, e.g. "2|reader|1|" for an edit
    // without a password.
    QCOMPARE(e.refusal.isEmpty() ? QByteArray::number(e.id) + '|' + e.username.toUtf8() + '|' +
                                       QByteArray::number(e.permissions) + '|' + e.password.toUtf8()
                                 : e.refusal,
             read);
}

// QTEST_GUILESS_MAIN builds a main with a QCoreApplication, so the tests run without a GUI.
QTEST_GUILESS_MAIN(tst_CallReader)

#include "tst_CallReader.moc"
