/*
 * Exercises DeviceManager's device and view configuration calls against the test database: adding,
 * editing and removing devices, listing devices and views, and setting view show times. Before
 * each test, init builds a fresh database. Each test then builds a request through params and a
 * CallReader factory, calls one DeviceManager method, and compares both the JSON reply and the
 * table rows read back through tableRows. Many cases check that a refused or failing call leaves
 * every table exactly as before. main also serves as the child process of failedCommitRollsBack
 * when started with --commit-fixture and a database path.
 */
#include "CallReader.h"
#include "AcqTestDatabase.h"
#include "ConfigParams.h"
#include "DeviceManager.h"
#include "TestEnv.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

namespace {

// The exact reply expected from every successful device call and from successful view edits and
// removals.
const QByteArray kOk("{\"success\":true}");
// The generic failure reply, compared whole, so it matches only replies that carry no details
// member.
const QByteArray kQueryError("{\"error\":true,\"message\":\"Query error\"}");

// Builds one parameter as a script literal with unquoted keys and single-quoted texts, not strict
// JSON. For example, parameter(10) gives nameId 'n10', regAddr 10, unit 'V', archInterval 0,
// regType 2, regSize 16 and valSize 32. The description is pasted in without escaping, so it must
// not contain a single quote.
QByteArray parameter(int regAddr, const QByteArray &description = "p", int archInterval = 0)
{
    return "{userDescription:'" + description + "',nameId:'n" + QByteArray::number(regAddr) +
           "',regAddr:" + QByteArray::number(regAddr) + ",unit:'V',archInterval:" + QByteArray::number(archInterval) +
           ",regType:2,regSize:16,valSize:32}";
}

// Joins the elements with commas inside brackets, so an empty list gives "[]".
QByteArray list(const QList<QByteArray> &elements) { return "[" + elements.toVector().toList().join(",") + "]"; }

// Returns -1 when tableRows yields no row at all, so a query that gives no answer is not mistaken
// for a count of zero.
int count(const QString &table)
{
    const QStringList rows = tableRows(QStringLiteral("SELECT COUNT(*) FROM ") + table);
    return rows.isEmpty() ? -1 : rows.first().toInt();
}

} // namespace

// Each private slot is one test function. A slot ending in _data supplies the rows that its
// namesake reads through QFETCH.
class tst_DeviceManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void emptyListings();
    void addWithDefaults();
    void notAnArray_data();
    void notAnArray();
    void requestIntegers_data();
    void requestIntegers();
    void numbersNotReadExactlyAreRefused_data();
    void numbersNotReadExactlyAreRefused();
    void listFields();
    void listingEscapesAndLeavesOutMapping();
    void editWithoutParameterChange();
    void mappingThatRepeatsANameIsRefused_data();
    void mappingThatRepeatsANameIsRefused();
    void editMatchesParametersByAddress();
    void editSharedAddress();
    void editUnknownDevice();
    void removeCascades();
    void missingDevicesTable();
    void failedCommitRollsBack();

    void views();
    void viewIds_data();
    void viewIds();
    void viewListingIsAlwaysJson();
    void widgetTextsByStrictGrammar_data();
    void widgetTextsByStrictGrammar();
    void updateViewsTimes_data();
    void updateViewsTimes();

private:
    // Replaced by init before every test, so no rows carry over from one test to the next.
    std::unique_ptr<AcqTestDatabase> m_db;
};

// QtTest calls init before each test function. A database that fails to create stops that test at
// the QVERIFY.
void tst_DeviceManager::init()
{
    m_db = std::make_unique<AcqTestDatabase>();
    QVERIFY(m_db->create());
}

// A fresh schema lists both device arrays empty and no views.
void tst_DeviceManager::emptyListings()
{
    DeviceManager m;
    QCOMPARE(m.getDevCfg(), QByteArray("{\"devices\":[],\"parameters\":[]}"));
    QCOMPARE(m.getViewsCfg(), QByteArray("[]"));
}

// An add that gives only the two lists stores defaults: name "new", ModbusId 1, read function 3
// and isActive 1. The listing writes every device field as a JSON string, numbers included.
void tst_DeviceManager::addWithDefaults()
{
    DeviceManager m;
    // The wall-clock readings before and after the add bracket the paramModTimestamp that the add
    // records.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"readIterations", "[]"}, {"parameters", "[]"}}), false)), kOk);
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    const QByteArray listing = m.getDevCfg();
    // The pattern is anchored at both ends, so any extra or reordered key fails the match. Only
    // the 13-digit timestamp is left free and captured.
    const QRegularExpression form(QStringLiteral(
        "^\\{\"devices\":\\[\\{\"idDevices\":\"1\",\"name\":\"new\",\"type\":\"\",\"ModbusId\":\"1\","
        "\"ModbusReadFunction\":\"3\",\"MqttTopic\":\"\",\"MqttFormat\":\"\",\"connectionType\":\"\","
        "\"idOfConnection\":\"0\",\"paramModTimestamp\":\"(\\d{13})\",\"isActive\":\"1\"\\}\\],\"parameters\":\\[\\]\\}$"));
    const QRegularExpressionMatch match = form.match(QString::fromUtf8(listing));
    QVERIFY2(match.hasMatch(), listing.constData());
    const qint64 stamp = match.captured(1).toLongLong();
    // The timestamp is in milliseconds since the epoch, taken during the call.
    QVERIFY(stamp >= before && stamp <= after);
    // Texts are stored as '' (never NULL), numbers as integers.
    QCOMPARE(tableRows(QStringLiteral("SELECT type, MqttMapping, ModbusId, isActive, typeof(paramModTimestamp) FROM "
                                      "Devices"),
                       true),
             QStringList{"''|''|1|1|'integer'"});

    // The blocks are script object literals. The second block's ModbusReadFunction 3 differs from
    // the first's 4, so the per-block column can be told apart.
    const QByteArray blocks = "[{regAddr:0,valuesCnt:4,regType:0,regSize:16,valSize:16,ModbusReadFunction:4},"
                              "{regAddr:10,valuesCnt:2,regType:2,regSize:16,valSize:32,ModbusReadFunction:3}]";
    // This is the second device, so its blocks and parameters carry idDevice 2.
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"name", "meter"}, {"connectionType", "tcp"}, {"idOfConnection", "3"},
                                    {"readIterations", blocks}, {"parameters", list({parameter(10), parameter(12)})}}), false)),
             kOk);
    // The column order follows from the input: "1|0|4|0|16|16|2|4" is id 1, regAddr 0, valuesCnt
    // 4, regType 0, regSize 16, valSize 16, device 2, function 4.
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM ReadIterations")),
             (QStringList{"1|0|4|0|16|16|2|4", "2|10|2|2|16|32|2|3"}));
    // Columns are id, idDevice, userDescription, nameId, regAddr, unit, archInterval, regType,
    // regSize, valSize. The parameters are numbered 1 and 2 in the order given.
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM ConfiguredParameters")),
             (QStringList{"1|2|p|n10|10|V|0|2|16|32", "2|2|p|n12|12|V|0|2|16|32"}));
    // Only the tail is compared, because the device part holds a timestamp. As with devices,
    // parameter numbers are listed as strings.
    QVERIFY(m.getDevCfg().endsWith(
        ",\"parameters\":[{\"idParameters\":\"1\",\"idDevice\":\"2\",\"userDescription\":\"p\",\"nameId\":\"n10\","
        "\"regAddr\":\"10\",\"unit\":\"V\",\"archInterval\":\"0\",\"regType\":\"2\",\"regSize\":\"16\",\"valSize\":\"32\"},"
        "{\"idParameters\":\"2\",\"idDevice\":\"2\",\"userDescription\":\"p\",\"nameId\":\"n12\",\"regAddr\":\"12\","
        "\"unit\":\"V\",\"archInterval\":\"0\",\"regType\":\"2\",\"regSize\":\"16\",\"valSize\":\"32\"}]}"));
}

// Each row is a request whose list field is missing, is script code, or is not an array; the whole
// call must fail. The expected message depends on the call and the field: a missing readIterations
// reads as a query error on add but as invalid read iterations on edit.
void tst_DeviceManager::notAnArray_data()
{
    QTest::addColumn<bool>("edit");
    QTest::addColumn<t_GetArray>("request");
    QTest::addColumn<QByteArray>("reply");

    // An expression that never ends if it is evaluated. The 5-second bound in notAnArray checks
    // that no call hangs on it.
    const QByteArray loop = "(function(){for(;;);})()";
    const QByteArray invalidParameters("{\"error\":true,\"message\":\"Invalid parameters value\"}");
    const QByteArray invalidBlocks("{\"error\":true,\"message\":\"Invalid read iterations\"}");
    QTest::newRow("add without readIterations") << false << params({{"parameters", "[]"}}) << kQueryError;
    QTest::newRow("add without parameters") << false << params({{"readIterations", "[]"}}) << invalidParameters;
    QTest::newRow("add, code as readIterations") << false << params({{"readIterations", loop}, {"parameters", "[]"}})
                                                 << kQueryError;
    QTest::newRow("add, code as parameters") << false << params({{"readIterations", "[]"}, {"parameters", loop}})
                                             << invalidParameters;
    QTest::newRow("add, object as readIterations") << false << params({{"readIterations", "{}"}, {"parameters", "[]"}})
                                                   << kQueryError;
    // Without readIterations, an edit is refused with its own message, even when nothing else is
    // wrong.
    QTest::newRow("edit without readIterations") << true << params({{"id", "1"}, {"name", "x"}}) << invalidBlocks;
    QTest::newRow("edit, code as readIterations") << true << params({{"id", "1"}, {"readIterations", loop}})
                                                  << invalidBlocks;
    // With parametersChanged 1, an edit also reads the parameters list. Code or a missing list
    // there gives the generic query error.
    QTest::newRow("edit, code as parameters")
        << true << params({{"id", "1"}, {"name", "x"}, {"readIterations", "[]"}, {"parametersChanged", "1"},
                           {"parameters", loop}})
        << kQueryError;
    QTest::newRow("edit without parameters")
        << true << params({{"id", "1"}, {"readIterations", "[]"}, {"parametersChanged", "1"}}) << kQueryError;
}

// Device 1 ("kept") and its single block are the state that every failing call must leave
// untouched.
void tst_DeviceManager::notAnArray()
{
    QFETCH(bool, edit);
    QFETCH(t_GetArray, request);
    QFETCH(QByteArray, reply);

    DeviceManager m;
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"name", "kept"}, {"readIterations", "[{regAddr:1,valuesCnt:1}]"},
                                    {"parameters", list({parameter(1)})}}), false)),
             kOk);
    const QByteArray before = m.getDevCfg();
    const QStringList blocks = tableRows(QStringLiteral("SELECT * FROM ReadIterations"));
    // Bounds the time of the failing call, for the rows that pass the endless loop.
    QElapsedTimer timer;
    timer.start();
    // The second argument of CallReader::device is true for an edit request and false for an add.
    QCOMPARE(edit ? m.editDevice(CallReader::device(request, true)) : m.addNewDevice(CallReader::device(request, false)), reply);
    QVERIFY(timer.elapsed() < 5000);
    // Rolled back: no trace of the call.
    QCOMPARE(m.getDevCfg(), before);
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM ReadIterations")), blocks);
    // A later add still succeeds and receives id 2, so the failed call left no device row behind.
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"readIterations", "[]"}, {"parameters", "[]"}}), false)), kOk);
    QCOMPARE(tableRows(QStringLiteral("SELECT idDevices FROM Devices")), (QStringList{"1", "2"}));
}

// The modbusId column shows the 16-bit cut applied to ModbusId and ModbusReadFunction: 65535 is
// stored as -1 and 32768 as -32768. idOfConnection and isActive keep the full value. Text that
// holds no number at all, or is empty, reads as 0. By contrast, numbersNotReadExactlyAreRefused
// refuses "12ab" and 65536.
void tst_DeviceManager::requestIntegers_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("modbusId");   // 16-bit cut
    QTest::addColumn<int>("fullWidth"); // idOfConnection, isActive

    QTest::newRow("decimal") << QByteArray("12") << 12 << 12;
    QTest::newRow("65535") << QByteArray("65535") << -1 << 65535;
    QTest::newRow("32768") << QByteArray("32768") << -32768 << 32768;
    QTest::newRow("negative") << QByteArray("-2") << -2 << -2;
    QTest::newRow("not a number") << QByteArray("abc") << 0 << 0;
    QTest::newRow("empty") << QByteArray("") << 0 << 0;
}

void tst_DeviceManager::requestIntegers()
{
    QFETCH(QByteArray, value);
    QFETCH(int, modbusId);
    QFETCH(int, fullWidth);

    DeviceManager m;
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"ModbusId", value}, {"ModbusReadFunction", value}, {"idOfConnection", value},
                                    {"isActive", value}, {"readIterations", "[]"}, {"parameters", "[]"}}), false)),
             kOk);
    // Each row expects the two cut columns and then the two full-width ones. For "65535" that is
    // "-1|-1|65535|65535".
    const QString expected = QStringLiteral("%1|%1|%2|%2").arg(modbusId).arg(fullWidth);
    QCOMPARE(tableRows(QStringLiteral("SELECT ModbusId, ModbusReadFunction, idOfConnection, isActive FROM Devices")),
             QStringList{expected});
    // parametersChanged reads the same way: anything that does not parse is 0 and keeps the parameters.
    QCOMPARE(m.editDevice(CallReader::device(params({{"id", "1"}, {"ModbusId", value}, {"readIterations", "[]"},
                                  {"parametersChanged", value}, {"parameters", "[]"}}), true)),
             kOk);
    // The edit stores ModbusId with the same cut as the add. It still succeeds when
    // parametersChanged reads as 0.
    QCOMPARE(tableRows(QStringLiteral("SELECT ModbusId FROM Devices")), QStringList{QString::number(modbusId)});
}

// Crosses 12 top-level numeric fields with 7 malformed texts (84 rows), runs 9 list cases for both
// add and edit (18 rows), and adds two range rows, 104 in all.
void tst_DeviceManager::numbersNotReadExactlyAreRefused_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");

    const QList<QPair<QByteArray, QByteArray>> numbers{
        {"addDevice", "ModbusId"},      {"addDevice", "ModbusReadFunction"}, {"addDevice", "idOfConnection"},
        {"addDevice", "isActive"},      {"editDevice", "id"},                {"editDevice", "ModbusId"},
        {"editDevice", "parametersChanged"}, {"removeDevice", "id"},         {"addView", "width"},
        {"addView", "height"},          {"editView", "width"},               {"editView", "height"}};
    // 2147483648 is one past the largest 32-bit signed value, and 4294967297 is 2^32 + 1, which
    // would wrap to 1. The other texts are hex, an exponent, a fraction, NaN and trailing letters;
    // none is a plain decimal integer.
    const QList<QPair<const char *, QByteArray>> texts{
        {"out of range", "2147483648"}, {"past 2^32", "4294967297"}, {"hex", "0x10"},     {"exponent", "1e3"},
        {"fraction", "12.7"},           {"NaN", "NaN"},              {"digits and more", "12ab"}};
    for (const auto &number : numbers)
        for (const auto &text : texts)
            QTest::addRow("%s %s %s", number.first.constData(), number.second.constData(), text.first)
                << number.first << number.second << text.second;
    // Together with the -32769 row below, this bounds the 16-bit fields on both sides.
    // requestIntegers shows that 65535 is still stored, as -1.
    QTest::newRow("addDevice ModbusId past 16 bits") << QByteArray("addDevice") << QByteArray("ModbusId") << QByteArray("65536");
    // The numbers of the lists: within 32 bits as the script converts them, never wrapped.
    const QList<QPair<const char *, QByteArray>> lists{
        {"block address past 2^32", "readIterations=[{regAddr:4294967297,valuesCnt:2}]"},
        {"block address past 31 bits", "readIterations=[{regAddr:2147483648,valuesCnt:2}]"},
        {"block count past 2^32 as text", "readIterations=[{regAddr:1,valuesCnt:'4294967298'}]"},
        {"block size below 32 bits", "readIterations=[{regAddr:1,valuesCnt:2,regSize:-2147483649}]"},
        {"block function infinite", "readIterations=[{regAddr:1,valuesCnt:2,ModbusReadFunction:Infinity}]"},
        {"second block past 2^32", "readIterations=[{regAddr:1,valuesCnt:2},{regAddr:1e10,valuesCnt:2}]"},
        {"parameter address past 2^32", "parameters=[{regAddr:4294967297}]"},
        {"parameter interval hex past 2^32", "parameters=[{regAddr:1,archInterval:'0x100000000'}]"},
        {"parameter size exponent past 2^32", "parameters=[{regAddr:1,valSize:5e9}]"}};
    // Each list case is split at its '=' into the field name and the value. For example,
    // "parameters=[{regAddr:4294967297}]" replaces the parameters field.
    for (const char *call : {"addDevice", "editDevice"})
        for (const auto &list : lists) {
            // Each entry holds exactly one '=', so the first one separates name from value.
            const int equals = list.second.indexOf('=');
            QTest::addRow("%s %s", call, list.first)
                << QByteArray(call) << list.second.left(equals) << list.second.mid(equals + 1);
        }
    QTest::newRow("editDevice ModbusReadFunction below 16 bits")
        << QByteArray("editDevice") << QByteArray("ModbusReadFunction") << QByteArray("-32769");
}

// A number that cannot be read exactly is refused before anything is stored or removed.
void tst_DeviceManager::numbersNotReadExactlyAreRefused()
{
    QFETCH(QByteArray, call);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    // The fixture is device 1 with one block and one parameter, plus view 1 named "v". Refused
    // calls must leave all of them in place.
    DeviceManager m;
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"readIterations", "[{regAddr:1,valuesCnt:2}]"}, {"parameters", "[{regAddr:1}]"}}), false)),
             kOk);
    // The add-view reply has a space after the colon of newViewId and is compared byte for byte.
    QCOMPARE(m.addNewView(CallReader::view(params({{"name", "v"}, {"width", "5"}}), CallReader::ViewCall::Add)), QByteArray("{\"success\":true,\"newViewId\": 1}"));
    // Tags rows from the four tables with a letter and pads them to seven columns with zeros. A
    // single comparison then covers every stored value a refused call could touch.
    const QString all = QStringLiteral("SELECT 'D', idDevices, ModbusId, ModbusReadFunction, idOfConnection, isActive, "
                                       "paramModTimestamp FROM Devices UNION ALL SELECT 'R', idReadIterations, regAddr, "
                                       "valuesCnt, idDevice, 0, 0 FROM ReadIterations UNION ALL SELECT 'P', "
                                       "idParameters, regAddr, idDevice, 0, 0, 0 FROM ConfiguredParameters UNION ALL "
                                       "SELECT 'V', idViews, name, width, height, 0, 0 FROM Views");
    const QStringList before = tableRows(all);
    // The base request holds the fields each call needs, with parametersChanged 1 so that an edit
    // would also replace parameters. A refusal must therefore come before any removal. The tested
    // field is then overwritten with the malformed value.
    t_GetArray request = params({{"id", "1"}, {"readIterations", "[]"}, {"parameters", "[]"}, {"parametersChanged", "1"},
                                 {"name", "v"}});
    request.replace(name, value);
    QByteArray reply;
    if (call == "addDevice")
        reply = m.addNewDevice(CallReader::device(request, false));
    else if (call == "editDevice")
        reply = m.editDevice(CallReader::device(request, true));
    else if (call == "removeDevice")
        reply = m.removeDevice(CallReader::deviceRemoval(request));
    else if (call == "addView")
        reply = m.addNewView(CallReader::view(params({{"name", "w"}, {name.constData(), value}}), CallReader::ViewCall::Add));
    else
        reply = m.editView(CallReader::view(request, CallReader::ViewCall::Edit));
    // Every malformed number yields this one message, whatever the call or field.
    QCOMPARE(reply, QByteArray("{\"error\":true,\"message\":\"Parameters error\"}"));
    QCOMPARE(tableRows(all), before);
}

// Inside the lists, values follow script conversion rather than the strict reading used for
// top-level fields. Traced on the expected rows: 12.7 becomes 12 and -3.9 becomes -3, truncated
// toward zero. '12' becomes 12, '0x10' becomes 16, 'abc' becomes 0, true becomes 1 and null
// becomes 0. Among texts, null becomes 'null', 1.5 becomes '1.5' and true becomes 'true'. Fields
// that are absent are stored as 0 or ''.
void tst_DeviceManager::listFields()
{
    DeviceManager m;
    // Script literals, not only JSON; numbers by ToInteger within 32 bits, texts by ToString.
    const QByteArray blocks = "[{regAddr:12.7,valuesCnt:'12',regType:-3.9,regSize:-2147483648.5,valSize:true,"
                              "ModbusReadFunction:null}, , {regAddr:'0x10',valuesCnt:'abc'}, 5]";
    const QByteArray parameters = "[{userDescription:null,nameId:1.5,regAddr:'1.9',unit:true,"
                                  "archInterval:'60'}, {\"regAddr\":-1}]";
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"readIterations", blocks}, {"parameters", parameters}}), false)), kOk);
    QCOMPARE(tableRows(QStringLiteral("SELECT regAddr, valuesCnt, regType, regSize, valSize, ModbusReadFunction FROM "
                                      "ReadIterations")),
             (QStringList{"12|12|-3|-2147483648|1|0", "16|0|0|0|0|0", "0|0|0|0|0|0"}));
    QCOMPARE(tableRows(QStringLiteral("SELECT userDescription, nameId, regAddr, unit, archInterval, regType FROM "
                                      "ConfiguredParameters"),
                       true),
             (QStringList{"'null'|'1.5'|1|'true'|60|0", "''|''|-1|''|0|0"}));
}

// The device name mixes quotes, a backslash, "%2", a newline and a SQL comment. The listing must
// still parse as JSON and return the name exactly.
void tst_DeviceManager::listingEscapesAndLeavesOutMapping()
{
    DeviceManager m;
    const QString odd = QStringLiteral("a'b\"c\\d %2 \n;--");
    // After C++ unescaping, the script text is 'q"\\', so the stored description is q"\, as
    // compared below.
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"name", odd.toUtf8()}, {"MqttTopic", QStringLiteral("Zähler/\u00fc/\u20ac").toUtf8()}, {"MqttFormat", "JSON"},
                                    {"MqttMapping", "{\"a\":1}"}, {"readIterations", "[]"},
                                    {"parameters", "[{userDescription:'q\"\\\\'}]"}}), false)),
             kOk);
    const QByteArray listing = m.getDevCfg();
    QJsonParseError error;
    const QJsonObject doc = QJsonDocument::fromJson(listing, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, listing.constData());
    const QJsonObject device = doc.value("devices").toArray().at(0).toObject();
    QCOMPARE(device.value("name").toString(), odd);
    QCOMPARE(device.value("MqttTopic").toString(), QStringLiteral("Zähler/\u00fc/\u20ac"));
    QCOMPARE(device.value("MqttFormat").toString(), QStringLiteral("JSON"));
    // The mapping is stored but never listed. The 11 keys are the same set the pattern in
    // addWithDefaults expects.
    QVERIFY(!listing.contains("MqttMapping"));
    QCOMPARE(device.keys().size(), 11);
    QCOMPARE(doc.value("parameters").toArray().at(0).toObject().value("userDescription").toString(),
             QStringLiteral("q\"\\"));
    QCOMPARE(tableRows(QStringLiteral("SELECT MqttMapping FROM Devices")), QStringList{"{\"a\":1}"});
}

// Rows are inserted directly, with a fixed timestamp of 1000000000000 and a parameter that reads
// back as id 5 at address 10. Both blocks must be replaced by the one block sent.
void tst_DeviceManager::editWithoutParameterChange()
{
    DeviceManager m;
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO Devices (idDevices, name, paramModTimestamp, isActive) "
                                                 "VALUES (1, 'd', 1000000000000, 1)")));
    QVERIFY(AcqTestDatabase::addParameter(5, 1, 10, 60, QStringLiteral("V")));
    QVERIFY(AcqTestDatabase::addBlock(1, 0, 1, 0, 16, 16));
    QVERIFY(AcqTestDatabase::addBlock(1, 5, 1, 0, 16, 16));
    // Without isActive the device leaves polling; the read blocks are replaced, parameters untouched.
    QCOMPARE(m.editDevice(CallReader::device(params({{"id", "1"}, {"name", "e"}, {"readIterations", "[{regAddr:7,valuesCnt:3}]"},
                                  {"parameters", "[]"}}), true)),
             kOk);
    // The timestamp stays unchanged because parameters were not changed. isActive is absent from
    // the edit, so it becomes 0.
    QCOMPARE(tableRows(QStringLiteral("SELECT name, paramModTimestamp, isActive FROM Devices")),
             QStringList{"e|1000000000000|0"});
    QCOMPARE(tableRows(QStringLiteral("SELECT regAddr, valuesCnt, idDevice FROM ReadIterations")),
             QStringList{"7|3|1"});
    QCOMPARE(tableRows(QStringLiteral("SELECT idParameters, regAddr FROM ConfiguredParameters")), QStringList{"5|10"});
}

// Each mapping runs once as an add and once as an edit. A null repeated value means the call must
// succeed and store the mapping verbatim.
void tst_DeviceManager::mappingThatRepeatsANameIsRefused_data()
{
    QTest::addColumn<bool>("edit");
    QTest::addColumn<QByteArray>("mapping");
    QTest::addColumn<QString>("repeated"); // null: the mapping is stored as it stands
    auto rows = [](const char *name, const QByteArray &mapping, const QString &repeated) {
        QTest::newRow((QByteArray("add, ") + name).constData()) << false << mapping << repeated;
        QTest::newRow((QByteArray("edit, ") + name).constData()) << true << mapping << repeated;
    };
    rows("a name given twice", "{\"t\":3,\"h\":4,\"t\":3}", QStringLiteral("t"));
    rows("a name given two values", "{\"t\":3,\"t\":4}", QStringLiteral("t"));
    rows("a name given again as an escape", "{\"t\":3,\"\\u0074\":4}", QStringLiteral("t"));
    rows("a name given twice in an inner object", "{\"a\":{\"x\":1,\"x\":2}}", QStringLiteral("x"));
    rows("every name once", "{\"t\":3,\"h\":4}", QString());
    // The same name in sibling objects is not a repetition, because names are counted per object.
    rows("one name in sibling objects", "[{\"a\":1},{\"a\":2}]", QString());
    // Texts that hold no mapping at all are stored as before: they store no readings.
    rows("not JSON", "t=3", QString());
    // Text that does not parse whole as JSON is stored unchecked, even when a repetition appears
    // before the break.
    rows("broken after a repetition", "{\"t\":3,\"t\":", QString());
    rows("empty", "", QString());
}

// A mapping that names a payload member twice has no one meaning: add and edit refuse it with
// an error that names it, and change nothing.
void tst_DeviceManager::mappingThatRepeatsANameIsRefused()
{
    QFETCH(bool, edit);
    QFETCH(QByteArray, mapping);
    QFETCH(QString, repeated);
    DeviceManager m;
    // For an edit, device 1 starts with mapping {"t":3} and a block at address 5. A refusal must
    // keep both.
    if (edit) {
        QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO Devices (idDevices, name, MqttMapping, isActive) "
                                                     "VALUES (1, 'before', '{\"t\":3}', 1)")));
        QVERIFY(AcqTestDatabase::addBlock(1, 5, 1, 0, 16, 16));
    }
    const t_GetArray request = params({{"id", "1"}, {"name", "after"}, {"connectionType", "mqtt"}, {"MqttTopic", "m/1"},
                                       {"MqttFormat", "JSON"}, {"MqttMapping", mapping},
                                       {"readIterations", "[{regAddr:7,valuesCnt:3}]"}, {"parameters", "[]"}});
    const QByteArray reply = edit ? m.editDevice(CallReader::device(request, true)) : m.addNewDevice(CallReader::device(request, false));
    const QStringList device = tableRows(QStringLiteral("SELECT name, MqttMapping FROM Devices"));
    const QStringList blocks = tableRows(QStringLiteral("SELECT regAddr FROM ReadIterations"));
    if (repeated.isNull()) {
        QCOMPARE(reply, kOk);
        QCOMPARE(device, QStringList{QStringLiteral("after|") + QString::fromUtf8(mapping)});
        QCOMPARE(blocks, QStringList{"7"});
        return;
    }
    // The details member carries the repeated name, so the reply is built from the row's value.
    QCOMPARE(reply,
             "{\"error\":true,\"message\":\"MQTT mapping repeats a name\",\"details\":\"" + repeated.toUtf8() + "\"}");
    // After a refusal, the add leaves no device and no block, and the edit leaves the previous
    // rows.
    QCOMPARE(device, edit ? QStringList{"before|{\"t\":3}"} : QStringList());
    QCOMPARE(blocks, edit ? QStringList{"5"} : QStringList());
}

// Parameters are matched by register address. Ids 1, 2 and 3 sit at addresses 10, 12 and 14. After
// the edit, 10 keeps id 1 under its new description and 14 keeps id 3. Address 12 is deleted along
// with its archive row, and 13 gets the new id 4; id 2 is not reused.
void tst_DeviceManager::editMatchesParametersByAddress()
{
    DeviceManager m;
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"readIterations", "[]"},
                                    {"parameters", list({parameter(10), parameter(12), parameter(14)})}}), false)),
             kOk);
    // One archive row per parameter shows which parameter ids survive the edit.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES "
                                                 "(1, 1, 0, '2024-01-01 00:00:00'), (2, 2, 0, '2024-01-01 00:00:00'), "
                                                 "(3, 3, 0, '2024-01-01 00:00:00')")));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // 10 stays (renamed), 12 moves to 13 (new id, its archive rows go), 14 stays.
    QCOMPARE(m.editDevice(CallReader::device(params({{"id", "1"}, {"readIterations", "[]"}, {"parametersChanged", "1"},
                                  {"parameters", list({parameter(14), parameter(10, "renamed"), parameter(13)})}}), true)),
             kOk);
    QCOMPARE(tableRows(QStringLiteral("SELECT idParameters, userDescription, regAddr FROM ConfiguredParameters")),
             (QStringList{"1|renamed|10", "3|p|14", "4|p|13"}));
    QCOMPARE(tableRows(QStringLiteral("SELECT idParameter FROM ArchiveData")), (QStringList{"1", "3"}));
    // Changing parameters stamps the device with a time no earlier than just before the call.
    QVERIFY(tableRows(QStringLiteral("SELECT paramModTimestamp FROM Devices")).first().toLongLong() >= before);

    // An empty list with parametersChanged 1 removes every parameter and every archive row tied to
    // one.
    QCOMPARE(m.editDevice(CallReader::device(params({{"id", "1"}, {"readIterations", "[]"}, {"parametersChanged", "1"},
                                  {"parameters", "[]"}}), true)),
             kOk);
    QCOMPARE(count(QStringLiteral("ConfiguredParameters")), 0);
    QCOMPARE(count(QStringLiteral("ArchiveData")), 0);
}

// Two stored parameters, ids 1 and 2, share address 10, and the edit sends two at that address as
// well. The expected result is a single survivor: id 2 carrying the later description "y".
void tst_DeviceManager::editSharedAddress()
{
    DeviceManager m;
    QVERIFY(AcqTestDatabase::addDevice(1, 1, QStringLiteral("tcp"), 1));
    QVERIFY(AcqTestDatabase::addParameter(1, 1, 10, 0, QStringLiteral("a")));
    QVERIFY(AcqTestDatabase::addParameter(2, 1, 10, 0, QStringLiteral("b")));
    QCOMPARE(m.editDevice(CallReader::device(params({{"id", "1"}, {"readIterations", "[]"}, {"parametersChanged", "1"},
                                  {"parameters", list({parameter(10, "x"), parameter(10, "y")})}}), true)),
             kOk);
    QCOMPARE(tableRows(QStringLiteral("SELECT idParameters, userDescription FROM ConfiguredParameters")),
             QStringList{"2|y"});
}

// Editing an unknown id succeeds and creates no device while there are no blocks to store. A block
// for the unknown device makes the insert fail on the foreign key, and the SQLite message is
// passed on in details.
void tst_DeviceManager::editUnknownDevice()
{
    DeviceManager m;
    QCOMPARE(m.editDevice(CallReader::device(params({{"id", "9"}, {"readIterations", "[]"}}), true)), kOk);
    QCOMPARE(count(QStringLiteral("Devices")), 0);
    const QByteArray reply = m.editDevice(CallReader::device(params({{"id", "9"}, {"readIterations", "[{regAddr:1}]"}}), true));
    QVERIFY2(reply.startsWith("{\"error\":true,\"message\":\"Query error\",\"details\":\"FOREIGN KEY"), reply.constData());
}

// Two devices each get one block and one parameter, with one archive row per parameter. Removing
// device 1 must take away its block, its parameter and that parameter's archive data. Removing the
// unknown id 77 still reports success.
void tst_DeviceManager::removeCascades()
{
    DeviceManager m;
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"readIterations", "[{regAddr:1,valuesCnt:1}]"},
                                    {"parameters", list({parameter(1)})}}), false)),
             kOk);
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"name", "other"}, {"readIterations", "[{regAddr:1,valuesCnt:1}]"},
                                    {"parameters", list({parameter(1)})}}), false)),
             kOk);
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES "
                                                 "(1, 1, 0, '2024-01-01 00:00:00'), (2, 2, 0, '2024-01-01 00:00:00')")));
    QCOMPARE(m.removeDevice(CallReader::deviceRemoval(params({{"id", "1"}}))), kOk);
    QCOMPARE(m.removeDevice(CallReader::deviceRemoval(params({{"id", "77"}}))), kOk);
    QCOMPARE(tableRows(QStringLiteral("SELECT idDevices FROM Devices")), QStringList{"2"});
    QCOMPARE(tableRows(QStringLiteral("SELECT idDevice FROM ReadIterations")), QStringList{"2"});
    QCOMPARE(tableRows(QStringLiteral("SELECT idDevice FROM ConfiguredParameters")), QStringList{"2"});
    QCOMPARE(tableRows(QStringLiteral("SELECT idParameter FROM ArchiveData")), QStringList{"2"});
}

void tst_DeviceManager::missingDevicesTable()
{
    // Foreign keys are turned off so that SQLite lets the referenced Devices table be dropped.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("PRAGMA foreign_keys = OFF")));
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE Devices")));
    DeviceManager m;
    // The listing still comes back empty. By the time it returns, the Devices table exists again,
    // as the schema row below shows.
    QCOMPARE(m.getDevCfg(), QByteArray("{\"devices\":[],\"parameters\":[]}"));
    QCOMPARE(tableRows(QStringLiteral("SELECT sql FROM sqlite_master WHERE name='Devices'")).first().left(40),
             QStringLiteral("CREATE TABLE Devices (idDevices integer "));
    // Without ConfiguredParameters, the listing fails with the SQLite message in details; that
    // table is not recreated.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE ConfiguredParameters")));
    QCOMPARE(m.getDevCfg(),
             QByteArray("{\"error\":true,\"message\":\"Query error\",\"details\":\"no such table: ConfiguredParameters\"}"));
}

// The child side of failedCommitRollsBack: the file size limit lets the statements run in the
// page cache, and the commit is the first write that outgrows it.
static int commitFixture(const QString &dbPath)
{
    // Ignoring SIGXFSZ makes a write past the size limit fail with an error instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered, to 160 KiB; the hard limit is kept as it was.
    limit.rlim_cur = 160 * 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
    // Points this process at the file the parent test created.
    Database::setLivePath(dbPath);
    DeviceManager m;
    QList<QByteArray> parameters;
    // 400 descriptions of 1000 characters each come to about 400 KB of text, well past the 160 KiB
    // limit.
    for (int i = 0; i < 400; ++i)
        parameters << parameter(i, QByteArray(1000, 'x'));
    const QByteArray reply = m.addNewDevice(CallReader::device(params({{"readIterations", "[]"}, {"parameters", list(parameters)}}), false));
    // The reply is written raw, without a newline, because the parent compares the captured output
    // byte for byte.
    fwrite(reply.constData(), 1, size_t(reply.size()), stdout);
    return 0;
}

// The parent stores one device and closes its connection, then runs this same binary as a child
// that attempts a large add under a file size limit. The child's disk I/O error must leave the
// file with only the first device, no parameters, and a passing integrity check.
void tst_DeviceManager::failedCommitRollsBack()
{
    DeviceManager m;
    QCOMPARE(m.addNewDevice(CallReader::device(params({{"name", "before"}, {"readIterations", "[]"}, {"parameters", "[]"}}), false)), kOk);
    const QString path = m_db->path(QStringLiteral("db.sqlite"));
    Database::closeThisThread(); // the write-ahead log is folded back, so the child starts it afresh
    QProcess child;
    // applicationFilePath starts this test binary again, and main sends the --commit-fixture
    // arguments to commitFixture.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--commit-fixture"), path});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray reply = child.readAllStandardOutput();
    QCOMPARE(reply, QByteArray("{\"error\":true,\"message\":\"Query error\",\"details\":\"disk I/O error\"}"));
    QCOMPARE(tableRows(QStringLiteral("SELECT name FROM Devices")), QStringList{"before"});
    QCOMPARE(count(QStringLiteral("ConfiguredParameters")), 0);
    QCOMPARE(tableRows(QStringLiteral("PRAGMA integrity_check")), QStringList{"ok"});
}

// An empty add creates view "new" with sizes 0, showTime 10 and widgets ''. A second empty add
// repeats that name and is refused. The view listing gives numbers as JSON numbers and writes the
// stored widgets text as raw JSON; '' becomes null.
void tst_DeviceManager::views()
{
    DeviceManager m;
    QCOMPARE(m.addNewView(CallReader::view({}, CallReader::ViewCall::Add)), QByteArray("{\"success\":true,\"newViewId\": 1}"));
    QCOMPARE(m.addNewView(CallReader::view({}, CallReader::ViewCall::Add)), QByteArray("{\"error\":true,\"message\":\"View name not unique\"}"));
    QCOMPARE(m.addNewView(CallReader::view(params({{"name", "Hall"}, {"width", "800"}, {"height", "600"}, {"widgets", "[{\"w\":1}]"}}), CallReader::ViewCall::Add)),
             QByteArray("{\"success\":true,\"newViewId\": 2}"));
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM Views"), true),
             (QStringList{"1|'new'|0|0|10|''", "2|'Hall'|800|600|10|'[{\"w\":1}]'"}));
    QCOMPARE(m.getViewsCfg(),
             QByteArray("[{\"id\":1,\"name\":\"new\",\"width\":0,\"height\":0,\"showTime\":10,\"widgetsCfg\":null},"
                        "{\"id\":2,\"name\":\"Hall\",\"width\":800,\"height\":600,\"showTime\":10,"
                        "\"widgetsCfg\":[{\"w\":1}]}]"));

    // The name check is exact and case sensitive, so "hall" does not match "Hall". A request
    // without a name reports false.
    QCOMPARE(m.viewNameExists(CallReader::view(params({{"name", "Hall"}}), CallReader::ViewCall::NameCheck)), QByteArray("{\"exists\":true}"));
    QCOMPARE(m.viewNameExists(CallReader::view(params({{"name", "hall"}}), CallReader::ViewCall::NameCheck)), QByteArray("{\"exists\":false}"));
    QCOMPARE(m.viewNameExists(CallReader::view({}, CallReader::ViewCall::NameCheck)), QByteArray("{\"exists\":false}"));

    // An edit may take another view's name and keeps the show time.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("UPDATE Views SET showTime = 25 WHERE idViews = 1")));
    // Height is absent from the edit, and the row shows it still 0. Editing and removing the
    // unknown id 99 both report success and change nothing.
    QCOMPARE(m.editView(CallReader::view(params({{"id", "1"}, {"name", "Hall"}, {"width", "5"}, {"widgets", "{}"}}), CallReader::ViewCall::Edit)), kOk);
    QCOMPARE(m.editView(CallReader::view(params({{"id", "99"}, {"name", "x"}}), CallReader::ViewCall::Edit)), kOk);
    QCOMPARE(m.removeView(CallReader::view(params({{"id", "99"}}), CallReader::ViewCall::Remove)), kOk);
    QCOMPARE(tableRows(QStringLiteral("SELECT * FROM Views"), true),
             (QStringList{"1|'Hall'|5|0|25|'{}'", "2|'Hall'|800|600|10|'[{\"w\":1}]'"}));
    QCOMPARE(m.removeView(CallReader::view(params({{"id", "2"}}), CallReader::ViewCall::Remove)), kOk);
    QCOMPARE(tableRows(QStringLiteral("SELECT idViews FROM Views")), QStringList{"1"});
}

// Each row gives a view id that is absent or is not a plain integer. The condition and the list
// would match both views if they reached a statement as text, and the test requires both views to
// stay.
void tst_DeviceManager::viewIds_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("present");
    QTest::newRow("absent") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray("") << true;
    QTest::newRow("not a number") << QByteArray("abc") << true;
    QTest::newRow("condition") << QByteArray("1 OR 1=1") << true;
    QTest::newRow("list") << QByteArray("1,2") << true;
}

void tst_DeviceManager::viewIds()
{
    QFETCH(QByteArray, id);
    QFETCH(bool, present);

    DeviceManager m;
    QCOMPARE(m.addNewView(CallReader::view(params({{"name", "a"}}), CallReader::ViewCall::Add)), QByteArray("{\"success\":true,\"newViewId\": 1}"));
    QCOMPARE(m.addNewView(CallReader::view(params({{"name", "b"}}), CallReader::ViewCall::Add)), QByteArray("{\"success\":true,\"newViewId\": 2}"));
    // The edit request also carries a name, so a successful edit would show up as a rename to "z".
    const t_GetArray request = present ? params({{"id", id}, {"name", "z"}}) : params({{"name", "z"}});
    const QByteArray prefix("{\"error\":true,\"message\":\"Query error\"");
    QVERIFY(m.removeView(CallReader::view(request, CallReader::ViewCall::Remove)).startsWith(prefix));
    QVERIFY(m.editView(CallReader::view(request, CallReader::ViewCall::Edit)).startsWith(prefix));
    QCOMPARE(tableRows(QStringLiteral("SELECT name FROM Views")), (QStringList{"a", "b"}));
}

// The Views table is rebuilt loose, so stored values may be NULL or of the wrong type. The listing
// must still be one valid JSON array. Widgets text that is not a single JSON value, or is empty,
// lists as null. NULL or non-numeric numbers list as null, and a NULL name lists as "".
void tst_DeviceManager::viewListingIsAlwaysJson()
{
    // A table as an import may leave it: no NOT NULL and no text check.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE Views")));
    QVERIFY(AcqTestDatabase::exec(QStringLiteral(
        "CREATE TABLE Views (idViews integer PRIMARY KEY, name varchar(80), width integer, height integer, "
        "showTime integer, widgetsCfg TEXT)")));
    // The five bound texts fill the '?' of rows 1, 2, 4, 5 and 6 in order. Row 1's text would
    // close the object early if pasted raw, and it is listed as null.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO Views VALUES (1, 'a', 1, 2, 3, ?), (2, 'b', NULL, "
                                                 "'wide', 3, ?), (3, NULL, 1, 1, NULL, NULL), (4, 'd', 1, 1, 1, ?), "
                                                 "(5, 'e', 1, 1, 1, ?), (6, 'f', 1, 1, 1, ?)"),
                                  {QStringLiteral("1},{\"id\":99,\"name\":\"x\""), QStringLiteral(""),
                                   QStringLiteral(" {\"a\":[1,2]} "), QStringLiteral("1,2"), QStringLiteral("\"t\"")}));
    DeviceManager m;
    const QByteArray listing = m.getViewsCfg();
    QCOMPARE(listing,
             QByteArray("[{\"id\":1,\"name\":\"a\",\"width\":1,\"height\":2,\"showTime\":3,\"widgetsCfg\":null},"
                        "{\"id\":2,\"name\":\"b\",\"width\":null,\"height\":null,\"showTime\":3,\"widgetsCfg\":null},"
                        "{\"id\":3,\"name\":\"\",\"width\":1,\"height\":1,\"showTime\":null,\"widgetsCfg\":null},"
                        "{\"id\":4,\"name\":\"d\",\"width\":1,\"height\":1,\"showTime\":1,\"widgetsCfg\": {\"a\":[1,2]} },"
                        "{\"id\":5,\"name\":\"e\",\"width\":1,\"height\":1,\"showTime\":1,\"widgetsCfg\":null},"
                        "{\"id\":6,\"name\":\"f\",\"width\":1,\"height\":1,\"showTime\":1,\"widgetsCfg\":\"t\"}]"));
    QJsonParseError error;
    // The whole listing must parse as an array of all six views.
    QCOMPARE(QJsonDocument::fromJson(listing, &error).array().size(), 6);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

// Stored widgets texts that break strict JSON grammar by one detail are listed as null: a point
// without a digit on one side, a leading zero, or a raw control character inside a string. Valid
// texts are listed exactly as stored, including surrounding spaces, the trailing CR LF and
// escapes.
void tst_DeviceManager::widgetTextsByStrictGrammar_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QByteArray>("listed");
    auto row = [](const char *name, const char *stored, const char *listed) {
        QTest::newRow(name) << QString::fromUtf8(stored) << QByteArray(listed);
    };
    row("trailing point", "1.", "null");
    row("point without leading digit", "-.5", "null");
    row("point before exponent", "1.e5", "null");
    row("trailing point in a layout", "[{\"x\":1.,\"y\":2}]", "null");
    row("leading zero", "[01]", "null");
    row("raw tab in a string", "{\"t\":\"a\tb\"}", "null");
    row("raw line feed in a string", "\"a\nb\"", "null");
    row("raw control character in a string", "[\"\x01\"]", "null");
    row("layout kept as stored", " [{\"w\":1.5e-3,\"t\":\"x\\\"y\"},{}]\r\n",
        " [{\"w\":1.5e-3,\"t\":\"x\\\"y\"},{}]\r\n");
    row("escapes kept as stored", "\"\\u00e9\\n\\/\"", "\"\\u00e9\\n\\/\"");
    row("non-ascii text kept as stored", "{\"n\":\"za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87\"}",
        "{\"n\":\"za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87\"}");
    row("negative zero and exponent", "[-0,1E+2]", "[-0,1E+2]");
}

void tst_DeviceManager::widgetTextsByStrictGrammar()
{
    QFETCH(QString, stored);
    QFETCH(QByteArray, listed);
    // The view is inserted straight into the fresh schema's table, with the stored text bound
    // as-is.
    QVERIFY(AcqTestDatabase::exec(QStringLiteral("INSERT INTO Views VALUES (1, 'v', 0, 0, 10, ?)"), {stored}));
    DeviceManager m;
    const QByteArray listing = m.getViewsCfg();
    QCOMPARE(listing, "[{\"id\":1,\"name\":\"v\",\"width\":0,\"height\":0,\"showTime\":10,\"widgetsCfg\":" + listed +
                          "}]");
    // Beyond the byte comparison, the whole listing must pass the strict grammar check.
    QVERIFY2(TestEnv::isStrictJson(listing), listing.constData());
}

// The times object maps view ids to show times, both given as strings. The reply is "true" only
// when every entry is valid, and a single bad entry changes no view at all. An unknown id is still
// valid but changes nothing. A number value, a non-integer key or value, an empty value, or a
// repeated key (escaped or not) is refused.
void tst_DeviceManager::updateViewsTimes_data()
{
    QTest::addColumn<QByteArray>("times");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("showTimes"); // views 1, 2, 3 afterwards

    const QStringList unchanged{"10", "10", "10"};
    QTest::newRow("absent") << QByteArray() << QByteArray("false") << unchanged;
    QTest::newRow("empty object") << QByteArray("{}") << QByteArray("false") << unchanged;
    QTest::newRow("not JSON") << QByteArray("{2:30}") << QByteArray("false") << unchanged;
    QTest::newRow("one view") << QByteArray("{\"2\":\"30\"}") << QByteArray("true") << QStringList{"10", "30", "10"};
    QTest::newRow("two views") << QByteArray("{\"3\":\"20\",\"1\":\"15\"}") << QByteArray("true")
                               << QStringList{"15", "10", "20"};
    QTest::newRow("unknown view") << QByteArray("{\"9\":\"30\"}") << QByteArray("true") << unchanged;
    QTest::newRow("number value") << QByteArray("{\"2\":30}") << QByteArray("false") << unchanged;
    QTest::newRow("key is a condition") << QByteArray("{\"1 OR 1=1\":\"5\"}") << QByteArray("false") << unchanged;
    QTest::newRow("value is an expression") << QByteArray("{\"2\":\"5 ELSE 0 END\"}") << QByteArray("false")
                                            << unchanged;
    QTest::newRow("one bad of two") << QByteArray("{\"1\":\"5\",\"2\":\"x\"}") << QByteArray("false") << unchanged;
    QTest::newRow("empty value") << QByteArray("{\"2\":\"\"}") << QByteArray("false") << unchanged;
    // Which of two times would count is anybody's guess: none does.
    QTest::newRow("repeated view") << QByteArray("{\"2\":\"30\",\"1\":\"5\",\"2\":\"40\"}") << QByteArray("false")
                                   << unchanged;
    QTest::newRow("repeated view written as an escape")
        << QByteArray("{\"2\":\"30\",\"\\u0032\":\"40\"}") << QByteArray("false") << unchanged;
}

void tst_DeviceManager::updateViewsTimes()
{
    QFETCH(QByteArray, times);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, showTimes);

    DeviceManager m;
    // The three views get ids 1, 2 and 3 and the default showTime 10.
    for (const char *name : {"a", "b", "c"})
        QVERIFY(m.addNewView(CallReader::view(params({{"name", name}}), CallReader::ViewCall::Add)).startsWith("{\"success\":true"));
    // The absent row sends a request with no viewsTimes field at all, rather than an empty one.
    QCOMPARE(m.updateViewsTimes(CallReader::viewsTimes(times.isNull() ? t_GetArray() : params({{"viewsTimes", times}}))), reply);
    QCOMPARE(tableRows(QStringLiteral("SELECT showTime FROM Views ORDER BY idViews")), showTimes);
    // A successful update is repeated on a dropped table, and the failing statement must turn the
    // reply into "false".
    if (reply == "true") {
        // A statement that fails is no success.
        QVERIFY(AcqTestDatabase::exec(QStringLiteral("DROP TABLE Views")));
        QCOMPARE(m.updateViewsTimes(CallReader::viewsTimes(params({{"viewsTimes", times}}))), QByteArray("false"));
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // With exactly the flag and a path, the process acts as the child of failedCommitRollsBack and
    // runs no tests.
    if (argc == 3 && qstrcmp(argv[1], "--commit-fixture") == 0)
        return commitFixture(QString::fromLocal8Bit(argv[2]));
    tst_DeviceManager test;
    // qExec receives all arguments, so the usual QtTest options still apply.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_DeviceManager.moc"
