/*
 * Tests that HelperStarter resolves a helper name only to an executable file inside the directory
 * it was given, starts it there with its arguments, and reports failure when the file cannot be
 * executed. Each test builds its own temporary application directory of installed fakes, so no
 * test depends on another. RecordingFake::lines shows what a started fake recorded, and the start
 * tests poll it because the helper runs on its own after start returns.
 */
#include "HelperStarter.h"
#include "RecordingFake.h"

#include <QTemporaryDir>
#include <QtTest>

class tst_HelperStarter : public QObject
{
    Q_OBJECT
private slots:
    void startsBesideTheProgram();
    void helperThatCannotRunIsNotStarted_data();
    void helperThatCannotRunIsNotStarted();
    void resolvesOnlyInsideTheDirectory_data();
    void resolvesOnlyInsideTheDirectory();
};

void tst_HelperStarter::startsBesideTheProgram()
{
    QTemporaryDir app;
    const QString admin = app.filePath(QStringLiteral("Vexo_admin"));
    const QString pellaris = app.filePath(QStringLiteral("platforms/Pellaris"));
    QVERIFY(RecordingFake::install(admin));
    QVERIFY(RecordingFake::install(pellaris));
    HelperStarter starter(app.path());

    // Zero beforehand, so a start that did not write the pid would fail the check below.
    qint64 pid = 0;
    QVERIFY(starter.start(QStringLiteral("Vexo_admin"), {QStringLiteral("-r"), QStringLiteral("two words")}, &pid));
    QVERIFY(pid > 0);
    // The helper runs on its own, so the test waits up to 10 s for its record to fill. The test
    // expects the canonical application directory as the first line and then each argument on its
    // own line, so "two words" must arrive as one argument.
    QTRY_COMPARE_WITH_TIMEOUT(RecordingFake::lines(admin).size(), 3, 10000);
    QCOMPARE(RecordingFake::lines(admin),
             QStringList({QDir(app.path()).canonicalPath(), QStringLiteral("-r"), QStringLiteral("two words")}));

    // Names keep their Windows suffix in callers; the installed file has none.
    QVERIFY(starter.start(QStringLiteral("platforms/Pellaris.exe"), {}));
    // With no arguments, only the directory line is expected.
    QTRY_COMPARE_WITH_TIMEOUT(RecordingFake::lines(pellaris).size(), 1, 10000);

    // Nothing named Bootloader was installed, so resolution fails and no process starts.
    QVERIFY(!starter.start(QStringLiteral("Bootloader"), {}));
}

void tst_HelperStarter::helperThatCannotRunIsNotStarted_data()
{
    QTest::addColumn<QByteArray>("content");
    // If any shell ran the file in place of the failed exec, it would write a file named ran.
    const QByteArray script = "printf ran > ran\n";
    QTest::newRow("no #! line") << script;
    QTest::newRow("#! names a missing interpreter") << "#!/nonexistent/interpreter\n" + script;
    QTest::newRow("#! names a folder") << "#!/tmp\n" + script;
}

// The callers that end the program on a started launcher rely on this: the start is false when
// the exec fails, and no shell runs the file in its place.
void tst_HelperStarter::helperThatCannotRunIsNotStarted()
{
    QFETCH(QByteArray, content);
    QTemporaryDir app;
    QFile file(app.filePath(QStringLiteral("Vexo_admin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    // Execute permission makes resolve accept the file, so the failures below come from the exec
    // and not from resolution.
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const HelperStarter starter(app.path());
    QVERIFY(!starter.resolve(QStringLiteral("Vexo_admin")).isEmpty());
    qint64 pid = 0;
    QVERIFY(!starter.start(QStringLiteral("Vexo_admin"), {QStringLiteral("-r")}, &pid));
    // A failed start leaves the pid untouched.
    QCOMPARE(pid, 0);
    // The call without a pid pointer must fail the same way.
    QVERIFY(!starter.start(QStringLiteral("Vexo_admin"), {QStringLiteral("-r")}));
}

void tst_HelperStarter::resolvesOnlyInsideTheDirectory_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    QTest::newRow("installed") << QStringLiteral("Vexo_admin") << true;
    QTest::newRow("below a folder") << QStringLiteral("www/root/Vexo_setup") << true;
    QTest::newRow("missing") << QStringLiteral("Bootloader") << false;
    // The notes file is created below without execute permission.
    QTest::newRow("not executable") << QStringLiteral("notes.txt") << false;
    QTest::newRow("a folder") << QStringLiteral("www") << false;
    // sh lies outside the directory, so a PATH lookup must not find it.
    QTest::newRow("system tool from PATH") << QStringLiteral("sh") << false;
    QTest::newRow("absolute") << QStringLiteral("/bin/sh") << false;
    // The installed outside/tool exists, so only the refusal to climb above the directory makes
    // this row fail.
    QTest::newRow("climbing out") << QStringLiteral("../outside/tool") << false;
    QTest::newRow("empty") << QString() << false;
}

void tst_HelperStarter::resolvesOnlyInsideTheDirectory()
{
    QFETCH(QString, name);
    QFETCH(bool, found);
    QTemporaryDir root;
    const QString app = root.filePath(QStringLiteral("app"));
    QVERIFY(RecordingFake::install(app + QStringLiteral("/Vexo_admin")));
    QVERIFY(RecordingFake::install(app + QStringLiteral("/www/root/Vexo_setup")));
    QVERIFY(RecordingFake::install(root.filePath(QStringLiteral("outside/tool"))));
    QFile notes(app + QStringLiteral("/notes.txt"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.close();
    const HelperStarter starter(app);
    const QString resolved = starter.resolve(name);
    QCOMPARE(!resolved.isEmpty(), found);
    if (found)
        QCOMPARE(resolved, app + QLatin1Char('/') + name);
}

QTEST_GUILESS_MAIN(tst_HelperStarter)
#include "tst_HelperStarter.moc"
