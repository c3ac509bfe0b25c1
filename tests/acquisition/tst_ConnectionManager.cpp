/*
 * Tests ConnectionManager's add, edit, remove and listing calls for serial, TCP and MQTT
 * connections against a test database that is built afresh before each test. Requests are written
 * as t_GetArray parameter maps with params and turned into call arguments by
 * CallReader::connection, whose last flag is true for edits that carry an id, or by
 * CallReader::removal. Replies are compared byte for byte with the JSON text the manager returns,
 * and stored rows are read back through tableRows. With true as its second argument, tableRows
 * shows texts in quotes, so a stored text can be told from a stored number.
 */
#include "CallReader.h"
#include "AcqTestDatabase.h"
#include "ConfigParams.h"
#include "ConnectionManager.h"

#include <QJsonDocument>
#include <QtTest>

// Each slot starts from the database that init has just created, so no row of one test is seen by
// the next.
class tst_ConnectionManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void emptyListing();
    void defaultsAndListingBytes();
    void duplicates_data();
    void duplicates();
    void editDuplicates();
    void removeInUse();
    void textsAreStoredAsTheyStand();
    void integerConversions();
    void numbersNotReadExactlyAreRefused_data();
    void numbersNotReadExactlyAreRefused();
    void missingTablesAreCreated();
    void failedStatementsAnswerQueryError();

private:
    // Replaced by init before every slot; the previous test's database goes with the replacement.
    std::unique_ptr<AcqTestDatabase> m_db;
};

void tst_ConnectionManager::init()
{
    m_db = std::make_unique<AcqTestDatabase>();
    QVERIFY(m_db->create());
}

// With no rows, each array is empty, and the keys come in the fixed order serial, tcp, mqtt.
void tst_ConnectionManager::emptyListing()
{
    ConnectionManager manager;
    QCOMPARE(manager.getConfiguredConnection(), QByteArray("{\"serial\":[],\"tcp\":[],\"mqtt\":[]}"));
}

void tst_ConnectionManager::defaultsAndListingBytes()
{
    // An add with no parameters stores a default for every column. The listing reports every
    // column as a JSON string, numbers included, and ids start at 1 in each table on its own.
    ConnectionManager manager;
    const QByteArray ok("{\"success\":true}");
    QCOMPARE(manager.addNewSerialConnection(CallReader::connection({}, CallReader::Connection::Serial, false)), ok);
    QCOMPARE(manager.addNewTcpConnection(CallReader::connection({}, CallReader::Connection::Tcp, false)), ok);
    QCOMPARE(manager.addNewMqttConnection(CallReader::connection({}, CallReader::Connection::Mqtt, false)), ok);
    // Named parameters replace only the defaults they name: this row keeps the default name but
    // takes the ip, port and timeout given, and becomes TCP id 2.
    QCOMPARE(manager.addNewTcpConnection(CallReader::connection(params({{"name", "plc"}, {"ip", "10.0.0.5"}, {"portTCP", "1502"},
                                                 {"timeout", "250"}}), CallReader::Connection::Tcp, false)),
             ok);
    QCOMPARE(manager.getConfiguredConnection(),
             QByteArray("{\"serial\":[{\"idSerialConnections\":\"1\",\"name\":\"connection\",\"serialPort\":\"COM1\","
                        "\"baudRate\":\"9600\",\"parity\":\"N\",\"stopBits\":\"2\",\"timeout\":\"1000\"}],"
                        "\"tcp\":[{\"idTCPConnections\":\"1\",\"name\":\"connection\",\"ip\":\"\",\"portTCP\":\"502\","
                        "\"timeout\":\"1000\"},{\"idTCPConnections\":\"2\",\"name\":\"plc\",\"ip\":\"10.0.0.5\","
                        "\"portTCP\":\"1502\",\"timeout\":\"250\"}],"
                        "\"mqtt\":[{\"idMQTTConnections\":\"1\",\"name\":\"connection\",\"ip\":\"\",\"port\":\"1887\","
                        "\"clientid\":\"example\"}]}"));
    // Numbers are stored as integers and texts as texts, an absent address as '' (never NULL).
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM SerialConnections"), true),
             QStringList{"1|'connection'|'COM1'|9600|'N'|2|1000"});
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM MQTTConnections"), true),
             QStringList{"1|'connection'|''|1887|'example'"});
}

// Each row adds first, which must succeed, and then second, whose reply must equal reply.
void tst_ConnectionManager::duplicates_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<t_GetArray>("first");
    QTest::addColumn<t_GetArray>("second");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray ok("{\"success\":true}");
    const QByteArray port("{\"error\":true,\"message\":\"Connection to this port already exists.\"}");
    const QByteArray address("{\"error\":true,\"message\":\"Connection to this ip and port already exists.\"}");
    // Serial connections are told apart by port alone, so two adds with no parameters both take
    // the default port and collide, and so does a second name on the same port.
    QTest::newRow("serial without parameters twice") << "serial" << t_GetArray() << t_GetArray() << port;
    QTest::newRow("serial, same port other name") << "serial" << params({{"serialPort", "/dev/ttyS1"}})
                                                  << params({{"serialPort", "/dev/ttyS1"}, {"name", "b"}}) << port;
    QTest::newRow("serial, other port") << "serial" << params({{"serialPort", "/dev/ttyS1"}})
                                        << params({{"serialPort", "/dev/ttyS2"}}) << ok;
    // The first add names no portTCP and takes the default 502, which the second names outright,
    // so both have the same ip and port.
    QTest::newRow("tcp, same ip and port") << "tcp" << params({{"ip", "10.0.0.1"}})
                                           << params({{"ip", "10.0.0.1"}, {"portTCP", "502"}}) << address;
    QTest::newRow("tcp, same ip other port") << "tcp" << params({{"ip", "10.0.0.1"}})
                                             << params({{"ip", "10.0.0.1"}, {"portTCP", "503"}}) << ok;
    QTest::newRow("tcp without ip twice") << "tcp" << t_GetArray() << t_GetArray() << address;
    // An absent address is '' and not NULL, so the second one is found.
    QTest::newRow("mqtt without ip twice") << "mqtt" << t_GetArray() << t_GetArray() << address;
    // The first add takes the default MQTT port 1887 and the second names 1883, so the pair
    // differs.
    QTest::newRow("mqtt, other port") << "mqtt" << t_GetArray() << params({{"port", "1883"}}) << ok;
}

void tst_ConnectionManager::duplicates()
{
    QFETCH(QString, kind);
    QFETCH(t_GetArray, first);
    QFETCH(t_GetArray, second);
    QFETCH(QByteArray, reply);

    ConnectionManager m;
    // Chooses the add call by kind; the edit flag is false because adds carry no id.
    auto add = [&](const t_GetArray &p) {
        return kind == "serial" ? m.addNewSerialConnection(CallReader::connection(p, CallReader::Connection::Serial, false))
                                : kind == "tcp" ? m.addNewTcpConnection(CallReader::connection(p, CallReader::Connection::Tcp, false)) : m.addNewMqttConnection(CallReader::connection(p, CallReader::Connection::Mqtt, false));
    };
    QCOMPARE(add(first), QByteArray("{\"success\":true}"));
    // Taken after the first add, so a refused second add can be shown to leave the listing exactly
    // as it was.
    const QByteArray before = m.getConfiguredConnection();
    QCOMPARE(add(second), reply);
    if (reply.contains("error"))
        QCOMPARE(m.getConfiguredConnection(), before);
}

void tst_ConnectionManager::editDuplicates()
{
    // Two rows of each kind that differ only in port, so every edit below either keeps a row's own
    // port or moves it onto its sibling's.
    ConnectionManager m;
    const QByteArray ok("{\"success\":true}");
    QCOMPARE(m.addNewSerialConnection(CallReader::connection(params({{"serialPort", "A"}}), CallReader::Connection::Serial, false)), ok);
    QCOMPARE(m.addNewSerialConnection(CallReader::connection(params({{"serialPort", "B"}}), CallReader::Connection::Serial, false)), ok);
    QCOMPARE(m.addNewTcpConnection(CallReader::connection(params({{"ip", "h"}, {"portTCP", "1"}}), CallReader::Connection::Tcp, false)), ok);
    QCOMPARE(m.addNewTcpConnection(CallReader::connection(params({{"ip", "h"}, {"portTCP", "2"}}), CallReader::Connection::Tcp, false)), ok);
    QCOMPARE(m.addNewMqttConnection(CallReader::connection(params({{"ip", "h"}, {"port", "1"}}), CallReader::Connection::Mqtt, false)), ok);
    QCOMPARE(m.addNewMqttConnection(CallReader::connection(params({{"ip", "h"}, {"port", "2"}}), CallReader::Connection::Mqtt, false)), ok);

    // Onto its own row: fine; onto another's: refused and nothing changes.
    QCOMPARE(m.editSerialConnection(CallReader::connection(params({{"id", "1"}, {"serialPort", "A"}, {"name", "renamed"}}), CallReader::Connection::Serial, true)), ok);
    // Row 1 onto row 2's port B is refused, and row 1 keeps the name from the edit just before, as
    // the final serial table shows.
    QCOMPARE(m.editSerialConnection(CallReader::connection(params({{"id", "1"}, {"serialPort", "B"}}), CallReader::Connection::Serial, true)),
             QByteArray("{\"error\":true,\"message\":\"Connection to this port already exists.\"}"));
    // TCP row 2 keeps its own ip and port and only changes its timeout to 7, so the duplicate
    // check must exclude the row being edited.
    QCOMPARE(m.editTcpConnection(CallReader::connection(params({{"id", "2"}, {"ip", "h"}, {"portTCP", "2"}, {"timeout", "7"}}), CallReader::Connection::Tcp, true)), ok);
    QCOMPARE(m.editTcpConnection(CallReader::connection(params({{"id", "2"}, {"ip", "h"}, {"portTCP", "1"}}), CallReader::Connection::Tcp, true)),
             QByteArray("{\"error\":true,\"message\":\"Connection to this ip and port already exists.\"}"));
    // MQTT row 1 onto port 2 collides with row 2; the next edit moves it to port 3 instead and
    // succeeds.
    QCOMPARE(m.editMqttConnection(CallReader::connection(params({{"id", "1"}, {"ip", "h"}, {"port", "2"}}), CallReader::Connection::Mqtt, true)),
             QByteArray("{\"error\":true,\"message\":\"Connection to this ip and port already exists.\"}"));
    QCOMPARE(m.editMqttConnection(CallReader::connection(params({{"id", "1"}, {"ip", "h"}, {"port", "3"}, {"clientid", "c"}}), CallReader::Connection::Mqtt, true)), ok);
    // An id that matches no row changes nothing and succeeds.
    QCOMPARE(m.editSerialConnection(CallReader::connection(params({{"id", "99"}, {"serialPort", "C"}}), CallReader::Connection::Serial, true)), ok);
    // Removing an id that matches no row also answers success.
    QCOMPARE(m.removeTcpConnection(CallReader::removal(params({{"id", "99"}}))), ok);

    // The edit of id 99 added no row: only the two serial rows exist.
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM SerialConnections")),
             (QStringList{"1|renamed|A|9600|N|2|1000", "2|connection|B|9600|N|2|1000"}));
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM TCPConnections")),
             (QStringList{"1|connection|h|1|1000", "2|connection|h|2|7"}));
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM MQTTConnections")),
             (QStringList{"1|connection|h|3|c", "2|connection|h|2|example"}));
}

void tst_ConnectionManager::removeInUse()
{
    // One connection of each kind, then two devices typed serial and mqtt; the refusals below show
    // they hold serial connection 1 and MQTT connection 1.
    ConnectionManager m;
    const QByteArray ok("{\"success\":true}");
    const QByteArray inUse("{\"error\":true,\"message\":\"Foreign key error\"}");
    QCOMPARE(m.addNewSerialConnection(CallReader::connection({}, CallReader::Connection::Serial, false)), ok);
    QCOMPARE(m.addNewTcpConnection(CallReader::connection({}, CallReader::Connection::Tcp, false)), ok);
    QCOMPARE(m.addNewMqttConnection(CallReader::connection({}, CallReader::Connection::Mqtt, false)), ok);
    QVERIFY(AcqTestDatabase::addDevice(1, 1, QStringLiteral("serial"), 1));
    QVERIFY(AcqTestDatabase::addDevice(2, 1, QStringLiteral("mqtt"), 1));

    // While a device refers to the connection, removal is refused with the foreign key reply.
    QCOMPARE(m.removeSerialConnection(CallReader::removal(params({{"id", "1"}}))), inUse);
    QCOMPARE(m.removeMqttConnection(CallReader::removal(params({{"id", "1"}}))), inUse);
    // A serial and an MQTT device with idOfConnection 1 do not hold TCP connection 1.
    QCOMPARE(m.removeTcpConnection(CallReader::removal(params({{"id", "1"}}))), ok);
    // The refused removal left serial row 1 in place, while the TCP removal emptied the TCP list.
    QCOMPARE(m.getConfiguredConnection().count("\"idSerialConnections\":\"1\""), 1);
    QCOMPARE(m.getConfiguredConnection().contains("\"tcp\":[]"), true);
    // Once the devices are gone, the same removals succeed and every list is empty.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DELETE FROM Devices")));
    QCOMPARE(m.removeSerialConnection(CallReader::removal(params({{"id", "1"}}))), ok);
    QCOMPARE(m.removeMqttConnection(CallReader::removal(params({{"id", "1"}}))), ok);
    QCOMPARE(m.getConfiguredConnection(), QByteArray("{\"serial\":[],\"tcp\":[],\"mqtt\":[]}"));
}

void tst_ConnectionManager::textsAreStoredAsTheyStand()
{
    ConnectionManager m;
    // A quote, double quotes, a backslash, placeholders that QString::arg would replace, an SQL
    // fragment and a tab; each must come back unchanged.
    const QString odd = QStringLiteral("it's \"%2\" \\ %1; DROP TABLE Devices;--\t");
    const QByteArray oddBytes = odd.toUtf8();
    QCOMPARE(m.addNewSerialConnection(CallReader::connection(params({{"name", oddBytes}, {"serialPort", oddBytes}, {"parity", "'"}}), CallReader::Connection::Serial, false)),
             QByteArray("{\"success\":true}"));
    QCOMPARE(m.addNewTcpConnection(CallReader::connection(params({{"name", oddBytes}, {"ip", oddBytes}}), CallReader::Connection::Tcp, false)), QByteArray("{\"success\":true}"));
    // The duplicate check compares the odd ip exactly: the same ip with the default port is found
    // and refused.
    QCOMPARE(m.addNewTcpConnection(CallReader::connection(params({{"ip", oddBytes}}), CallReader::Connection::Tcp, false)),
             QByteArray("{\"error\":true,\"message\":\"Connection to this ip and port already exists.\"}"));
    const QByteArray listing = m.getConfiguredConnection();
    QJsonParseError error;
    // The listing must parse as JSON, which holds only if quotes and backslashes in stored texts
    // are escaped in the reply.
    const QJsonDocument doc = QJsonDocument::fromJson(listing, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, listing.constData());
    const QJsonObject serial = doc.object().value("serial").toArray().at(0).toObject();
    QCOMPARE(serial.value("name").toString(), odd);
    QCOMPARE(serial.value("serialPort").toString(), odd);
    QCOMPARE(serial.value("parity").toString(), QStringLiteral("'"));
    QCOMPARE(doc.object().value("tcp").toArray().at(0).toObject().value("ip").toString(), odd);
    // The Devices table still exists and is empty, so the SQL fragment inside the texts was never
    // run.
    QCOMPARE(tableRows(QStringLiteral("SELECT COUNT(*) FROM Devices")), QStringList{"0"});
}

void tst_ConnectionManager::integerConversions()
{
    ConnectionManager m;
    const QByteArray ok("{\"success\":true}");
    // Present but empty: empty text, 0 number (no default); a text with no number is 0 too.
    // stopBits keeps its low 16 bits.
    QCOMPARE(m.addNewSerialConnection(CallReader::connection(params({{"name", ""}, {"serialPort", "P1"}, {"baudRate", ""},
                                              {"stopBits", "65535"}, {"timeout", "abc"}}), CallReader::Connection::Serial, false)),
             ok);
    // 2147483647 is the largest 32-bit int and is stored as it stands; -32768 is the lowest 16-bit
    // value and is kept as well.
    QCOMPARE(m.addNewSerialConnection(CallReader::connection(params({{"serialPort", "P2"}, {"baudRate", "2147483647"}, {"stopBits", "-32768"}}), CallReader::Connection::Serial, false)),
             ok);
    // With 16 bits kept, 32768 is stored as -32768 and 65535 above as -1; a negative baud rate is
    // not refused.
    QCOMPARE(m.addNewSerialConnection(CallReader::connection(params({{"serialPort", "P3"}, {"stopBits", "32768"}, {"baudRate", "-5"}}), CallReader::Connection::Serial, false)), ok);
    QCOMPARE(tableRows(QStringLiteral("SELECT name, baudRate, stopBits, timeout FROM SerialConnections"), true),
             (QStringList{"''|0|-1|0", "'connection'|2147483647|-32768|1000", "'connection'|-5|-32768|1000"}));

    // Ids above 16 bits address exactly that row.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO TCPConnections VALUES (70000, 'far', 'f', 1, 1)")));
    // 4464 is 70000 minus 65536, so an id cut to 16 bits would land on this row; the edit changes
    // row 70000 only and the removal takes row 4464 only.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO TCPConnections VALUES (4464, 'near', 'n', 1, 1)")));
    QCOMPARE(m.editTcpConnection(CallReader::connection(params({{"id", "70000"}, {"name", "moved"}, {"ip", "f"}, {"portTCP", "1"}}), CallReader::Connection::Tcp, true)), ok);
    QCOMPARE(m.removeTcpConnection(CallReader::removal(params({{"id", "4464"}}))), ok);
    // The edit named no timeout, so row 70000 took the default 1000 in place of its stored 1: an
    // edit stores defaults for absent parameters.
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM TCPConnections")), QStringList{"70000|moved|f|1|1000"});
}

// Fifteen numeric parameters times seven texts make 105 rows, plus two stopBits rows and eight
// port rows, 115 in all.
void tst_ConnectionManager::numbersNotReadExactlyAreRefused_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");

    // Each number of each call, with each kind of text that is a number but not one that fits.
    const QList<QPair<QByteArray, QByteArray>> numbers{
        {"addSerial", "baudRate"}, {"addSerial", "stopBits"}, {"addSerial", "timeout"}, {"editSerial", "id"},
        {"editSerial", "baudRate"}, {"removeSerial", "id"},   {"addTcp", "portTCP"},     {"addTcp", "timeout"},
        {"editTcp", "id"},          {"editTcp", "portTCP"},   {"removeTcp", "id"},       {"addMqtt", "port"},
        {"editMqtt", "id"},         {"editMqtt", "port"},     {"removeMqtt", "id"}};
    // 2147483648 is one past the largest 32-bit int, and 4294967297 is 2^32 plus 1, which a 32-bit
    // read turns into 1, the id of the rows seeded below.
    const QList<QPair<const char *, QByteArray>> texts{
        {"out of range", "2147483648"}, {"past 2^32", "4294967297"}, {"hex", "0x10"},     {"exponent", "1e3"},
        {"fraction", "12.7"},           {"NaN", "NaN"},              {"digits and more", "12ab"}};
    for (const auto &number : numbers)
        for (const auto &text : texts)
            QTest::addRow("%s %s %s", number.first.constData(), number.second.constData(), text.first)
                << number.first << number.second << text.second;
    QTest::newRow("addSerial stopBits past 16 bits") << QByteArray("addSerial") << QByteArray("stopBits")
                                                     << QByteArray("65536");
    QTest::newRow("addSerial stopBits below 16 bits") << QByteArray("addSerial") << QByteArray("stopBits")
                                                      << QByteArray("-32769");
    // The poller holds a port in 16 bits, where 65538 would be port 2.
    for (const auto &port : {qMakePair(QByteArray("addTcp"), QByteArray("portTCP")), qMakePair(QByteArray("editTcp"), QByteArray("portTCP")),
                             qMakePair(QByteArray("addMqtt"), QByteArray("port")), qMakePair(QByteArray("editMqtt"), QByteArray("port"))}) {
        // 65538 cut to 16 bits is 2, and -1 is below any port, so both are refused.
        QTest::addRow("%s %s past 16 bits", port.first.constData(), port.second.constData())
            << port.first << port.second << QByteArray("65538");
        QTest::addRow("%s %s negative", port.first.constData(), port.second.constData())
            << port.first << port.second << QByteArray("-1");
    }
}

// A number that cannot be read exactly is refused before anything is stored or removed: read
// as 0, or cut to 16 bits, it would name a row or a setting that nobody sent.
void tst_ConnectionManager::numbersNotReadExactlyAreRefused()
{
    QFETCH(QByteArray, call);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    // Each table gets a row with id 1, so a misread id or value that lands on 1 would touch a real
    // row.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO SerialConnections VALUES (1, 's', 'P0', 9600, 'N', 1, 500)")));
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO TCPConnections VALUES (1, 't', 'h', 502, 500)")));
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO MQTTConnections VALUES (1, 'm', 'h', 1883, 'c')")));
    // Pads the TCP and MQTT rows with two NULLs to match the seven serial columns, so one UNION
    // ALL captures all three tables for the comparison after the call.
    const QStringList before = tableRows(QStringLiteral("SELECT * FROM SerialConnections UNION ALL SELECT *, NULL, NULL "
                                                        "FROM TCPConnections UNION ALL SELECT *, NULL, NULL FROM "
                                                        "MQTTConnections"));
    ConnectionManager m;
    // One request serves every call: it holds the serial port, ip and id the calls need, and then
    // the row's parameter is set to the text under test.
    t_GetArray request = params({{"serialPort", "P9"}, {"ip", "h9"}, {"id", "1"}});
    request.replace(name, value);
    QByteArray reply;
    if (call == "addSerial")
        reply = m.addNewSerialConnection(CallReader::connection(request, CallReader::Connection::Serial, false));
    else if (call == "editSerial")
        reply = m.editSerialConnection(CallReader::connection(request, CallReader::Connection::Serial, true));
    else if (call == "removeSerial")
        reply = m.removeSerialConnection(CallReader::removal(request));
    else if (call == "addTcp")
        reply = m.addNewTcpConnection(CallReader::connection(request, CallReader::Connection::Tcp, false));
    else if (call == "editTcp")
        reply = m.editTcpConnection(CallReader::connection(request, CallReader::Connection::Tcp, true));
    else if (call == "removeTcp")
        reply = m.removeTcpConnection(CallReader::removal(request));
    else if (call == "addMqtt")
        reply = m.addNewMqttConnection(CallReader::connection(request, CallReader::Connection::Mqtt, false));
    else if (call == "editMqtt")
        reply = m.editMqttConnection(CallReader::connection(request, CallReader::Connection::Mqtt, true));
    else
        reply = m.removeMqttConnection(CallReader::removal(request));
    // Every refusal answers the same parameters error, and the tables must equal what they were
    // before the call.
    QCOMPARE(reply, QByteArray("{\"error\":true,\"message\":\"Parameters error\"}"));
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM SerialConnections UNION ALL SELECT *, NULL, NULL FROM "
                                      "TCPConnections UNION ALL SELECT *, NULL, NULL FROM MQTTConnections")),
             before);
}

// A manager built after two tables are dropped lists all three as empty, and once it has been used
// the TCP table exists again with exactly this schema.
void tst_ConnectionManager::missingTablesAreCreated()
{
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE TCPConnections")));
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE MQTTConnections")));
    ConnectionManager m;
    QCOMPARE(m.getConfiguredConnection(), QByteArray("{\"serial\":[],\"tcp\":[],\"mqtt\":[]}"));
    QCOMPARE(m.addNewMqttConnection(CallReader::connection({}, CallReader::Connection::Mqtt, false)), QByteArray("{\"success\":true}"));
    QCOMPARE(tableRows(QStringLiteral("SELECT sql FROM sqlite_master WHERE name='TCPConnections'")),
             QStringList{"CREATE TABLE TCPConnections (idTCPConnections integer primary key, name VARCHAR(50), "
                         "ip VARCHAR(25), portTCP integer, timeout integer)"});
}

// The tables are dropped after the manager is built, so here they stay missing and each failing
// statement answers a query error with the database's own message as details.
void tst_ConnectionManager::failedStatementsAnswerQueryError()
{
    ConnectionManager m;
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE TCPConnections")));
    // The listing still stands without the TCP table; the serial table is the one it reports.
    QCOMPARE(m.getConfiguredConnection(), QByteArray("{\"serial\":[],\"tcp\":[],\"mqtt\":[]}"));
    QCOMPARE(m.addNewTcpConnection(CallReader::connection({}, CallReader::Connection::Tcp, false)),
             QByteArray("{\"error\":true,\"message\":\"Query error\",\"details\":\"no such table: TCPConnections\"}"));
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE SerialConnections")));
    // Without the serial table the listing itself fails.
    QCOMPARE(m.getConfiguredConnection(),
             QByteArray("{\"error\":true,\"message\":\"Query error\",\"details\":\"no such table: SerialConnections\"}"));
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE Devices")));
    // Removal of an MQTT connection reads Devices first, so with that table gone it fails even
    // though no MQTT row exists.
    QCOMPARE(m.removeMqttConnection(CallReader::removal(params({{"id", "1"}}))),
             QByteArray("{\"error\":true,\"message\":\"Query error\",\"details\":\"no such table: Devices\"}"));
}

// Runs the slots under a core application without a GUI.
QTEST_GUILESS_MAIN(tst_ConnectionManager)
#include "tst_ConnectionManager.moc"
