/*
 * Exercises Updates end to end against a Python update server started as a peer process in a
 * temporary folder. Each test builds a Fixture, writes an ini file that points the document root
 * at "www" and names the update server, then creates Updates on those settings. Tests call
 * check4Updates and startUpdating through UpdateRequestReader as a request would. They poll
 * getUpdateStatus until it reaches a final reply, then inspect www, tmp and the server's log of
 * requests. The file-level g_warnings and g_previous are used only by callsFromConnectionThreads,
 * to catch warnings raised while the updater is called from another thread.
 */
#include "Updates.h"
#include "UpdateRequestReader.h"

#include "PeerProcess.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// A document root "www" with "tmp" beside it, an update server serving the folder "server" and
// an updater configured for both.
struct Fixture
{
    // Owns every path the test touches: the server folders, www, tmp, config.ini and any "outside"
    // folders. All of it is removed when the fixture goes.
    QTemporaryDir base;
    PeerProcess server;
    QString address; // http://127.0.0.1:PORT
    std::unique_ptr<QSettings> settings;
    // Declared after settings, so it is destroyed first; Updates holds a raw pointer to the
    // settings object.
    std::unique_ptr<Updates> updates;

    QString path(const QString &relative) const { return base.filePath(relative); }
    QString www(const QString &relative = QString()) const { return path(QStringLiteral("www/") + relative); }

    // The server gets the "server" folder as its argument. It finds module lists under "lists" and
    // files under "files", which is why both folders must exist before it starts.
    bool startServer()
    {
        QDir().mkpath(path(QStringLiteral("server/lists")));
        QDir().mkpath(path(QStringLiteral("server/files")));
        QDir().mkpath(www());
        if (!server.startPython(TestEnv::testFile(QStringLiteral("shell/peers/update_server.py")),
                                {path(QStringLiteral("server"))}))
            return false;
        // The first word the peer prints when ready is its port. If it printed nothing, value(0)
        // is empty and the address has no port.
        address = QStringLiteral("http://127.0.0.1:") + server.readyWords().value(0);
        return true;
    }

    // updates is reset first so the old Updates is gone before the settings it points to are
    // replaced. The group is left at "docroot" on purpose, and statusBeforeAnyUpdate checks that
    // the constructor moves it to "updates".
    void make(const QString &updateServer, bool configurationProgram = false)
    {
        updates.reset();
        settings = std::make_unique<QSettings>(path(QStringLiteral("config.ini")), QSettings::IniFormat);
        settings->setValue(QStringLiteral("docroot/path"), www());
        settings->setValue(QStringLiteral("updates/updateServer"), updateServer);
        settings->beginGroup(QStringLiteral("docroot"));
        updates = std::make_unique<Updates>(settings.get(), nullptr, configurationProgram);
        // Short time-outs keep the hanging-server rows quick: 3 s per transfer, 1.5 s for a check.
        updates->setTransferTimeout(3000);
        updates->setQueryTimeout(1500);
    }

    static bool write(const QString &file, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        // True only when the file opened and every byte was written. Parent folders are created
        // first, so any depth works.
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
    }
    bool list(const QString &module, const QByteArray &body) { return write(path(QStringLiteral("server/lists/")) + module, body); }
    bool serve(const QString &relative, const QByteArray &body) { return write(path(QStringLiteral("server/files/")) + relative, body); }
    QString fileUrl(const QString &relative) const { return address + QStringLiteral("/files/") + relative; }

    static QByteArray read(const QString &file)
    {
        QFile f(file);
        // "<missing>" lets an absent file fail a comparison with a readable value instead of an
        // empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    QByteArray start(const QByteArray &modulesList)
    {
        t_GetArray params;
        params.insert("modulesList", modulesList);
        // Only modulesList is set, so the reader sees exactly what a browser sending that one
        // parameter would give.
        return updates->startUpdating(UpdateRequestReader::modules(params));
    }
    QByteArray check(const QByteArray &json)
    {
        t_GetArray params;
        params.insert("json", json);
        return updates->check4Updates(UpdateRequestReader::query(params));
    }
    QByteArray status() { return updates->getUpdateStatus(); }
    // The peer writes one line per request it served, e.g. "GET /srv/fileList?moduleName=m", so
    // tests look for whole lines.
    QList<QByteArray> requests() { return server.output().split('\n'); }
};

const QByteArray g_completed = R"({"ok":"Completed correctly."})";
const QByteArray g_diskError = R"({"error":"Unable to write to disk!"})";
const QByteArray g_replyError = R"({"error":"Reply error!"})";
const QByteArray g_parameterError = R"({"error":"Parameter error!"})";
const QByteArray g_connectError = R"({"error":"Unable to connect with server!"})";

QStringList g_warnings;
QtMessageHandler g_previous = nullptr;
// Keeps every message above info level, then hands it to the previous handler so the output still
// reaches the log.
void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << message;
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

class tst_Updates : public QObject
{
    Q_OBJECT
private slots:
    void statusBeforeAnyUpdate();
    void check4Updates_data();
    void check4Updates();
    void checkPostsToTheAddressAsConfigured();
    void startParameters_data();
    void startParameters();
    void fullUpdate();
    void fileListUrlWithOrWithoutSlash_data();
    void fileListUrlWithOrWithoutSlash();
    void failures_data();
    void failures();
    void listThatIsNotAnArrayEndsTheChain();
    void stalledTransfersEnd_data();
    void stalledTransfersEnd();
    void foreignTmpIsNeverTouched_data();
    void foreignTmpIsNeverTouched();
    void ownLeftoverTmpIsRemoved();
    void pathsAreConfined_data();
    void pathsAreConfined();
    void secondStartAbortsTheFirst();
    void callsFromConnectionThreads();
    void installFolderOfTheConfigurationProgram();
};

void tst_Updates::statusBeforeAnyUpdate()
{
    Fixture f;
    f.make(QStringLiteral("."));
    QCOMPARE(f.status(), QByteArray("{}"));
    // www() ends with "/", so chopped(1) is the folder itself; the document root is reported
    // without a trailing slash.
    QCOMPARE(f.updates->documentRoot(), f.www().chopped(1));
    // The temporary folder sits beside www, not inside it.
    QCOMPARE(f.updates->temporaryDir(), f.path(QStringLiteral("tmp")));
    QCOMPARE(f.settings->group(), QStringLiteral("updates"));
}

void tst_Updates::check4Updates_data()
{
    QTest::addColumn<QString>("serverPath");
    QTest::addColumn<QByteArray>("reply");
    // The server answers a 200 check with "ANSWER:" followed by the form body it received, so the
    // reply proves what was posted.
    QTest::newRow("200 passes the body") << QStringLiteral("/check/200") << QByteArray("ANSWER:json={\"v\":1}");
    QTest::newRow("204 passes the empty body") << QStringLiteral("/check/204") << QByteArray();
    // Any status other than 200 or 204, a time-out, a closed port or a non-HTTP address all
    // collapse into the same connect error.
    QTest::newRow("302") << QStringLiteral("/check/302") << g_connectError;
    QTest::newRow("404") << QStringLiteral("/check/404") << g_connectError;
    QTest::newRow("500") << QStringLiteral("/check/500") << g_connectError;
    QTest::newRow("time-out") << QStringLiteral("/hang") << g_connectError;
    QTest::newRow("nobody listening") << QStringLiteral("@closed") << g_connectError;
    QTest::newRow("not a web address") << QStringLiteral("@file") << g_connectError;
}

void tst_Updates::check4Updates()
{
    QFETCH(QString, serverPath);
    QFETCH(QByteArray, reply);
    Fixture f;
    QVERIFY(f.startServer());
    QString server = f.address + serverPath;
    if (serverPath == QLatin1String("@closed"))
        server = QStringLiteral("http://127.0.0.1:%1/check/200").arg(TestEnv::freeTcpPort());
    else if (serverPath == QLatin1String("@file"))
        server = QStringLiteral("file://") + f.path(QStringLiteral("server/lists"));
    f.make(server);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(f.check("{\"v\":1}"), reply);
    // Covers the "/hang" row: the 1.5 s check time-out set in make must end the wait well before
    // 10 s.
    QVERIFY(timer.elapsed() < 10000);
    // With no json parameter, the refusal comes back before the server is asked, whatever the
    // address.
    QCOMPARE(f.updates->check4Updates(UpdateRequestReader::query(t_GetArray())), g_parameterError);
}

void tst_Updates::checkPostsToTheAddressAsConfigured()
{
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address + QStringLiteral("/check/200/"));
    // The value goes out as it came: no percent-encoding is added.
    QCOMPARE(f.check("a b&c=%d"), QByteArray("ANSWER:json=a b&c=%d"));
    // The peer logs a POST as method, path, content type and body. The trailing slash of the
    // configured address is kept as given.
    QVERIFY(f.requests().contains("POST /check/200/ application/x-www-form-urlencoded json=a b&c=%d"));
}

void tst_Updates::startParameters_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("absent") << false << QByteArray();
    QTest::newRow("empty") << true << QByteArray();
    QTest::newRow("empty array") << true << QByteArray("[]");
    QTest::newRow("object") << true << QByteArray("{\"a\":1}");
    QTest::newRow("text") << true << QByteArray("root");
    // Script text is refused rather than evaluated, although the list is written in a script-like
    // syntax.
    QTest::newRow("script") << true << QByteArray("['a'].concat(['b'])");
    QTest::newRow("unclosed") << true << QByteArray("[\"a\"");
}

void tst_Updates::startParameters()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, value);
    Fixture f;
    f.make(QStringLiteral("."));
    t_GetArray params;
    if (present)
        params.insert("modulesList", value);
    // Every row fails at the parameter check: no status is set and no tmp folder is created.
    QCOMPARE(f.updates->startUpdating(UpdateRequestReader::modules(params)), g_parameterError);
    QCOMPARE(f.status(), QByteArray("{}"));
    QVERIFY(!QFileInfo::exists(f.path(QStringLiteral("tmp"))));
}

void tst_Updates::fullUpdate()
{
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address + QStringLiteral("/srv"));
    QVERIFY(f.serve(QStringLiteral("v2/root/js/app.js"), "new app"));
    QVERIFY(f.serve(QStringLiteral("v2/root/index.html"), "new index"));
    QVERIFY(f.serve(QStringLiteral("v2/modules/root/x.js"), "modules first"));
    QVERIFY(f.serve(QStringLiteral("v2/modules/charts/c.js"), "chart"));
    // Mixes single- and double-quoted entries with a trailing comma, and the module name contains
    // a space and "&", which must be encoded in the list request.
    QVERIFY(f.list(QStringLiteral("base & root"),
                   ("['" + f.fileUrl(QStringLiteral("v2/root/js/app.js")) + "', \"" + f.fileUrl(QStringLiteral("v2/root/index.html"))
                    + "\",]")
                       .toUtf8()));
    QVERIFY(f.list(QStringLiteral("empty"), "[]"));
    QVERIFY(f.list(QStringLiteral("charts"),
                   ("[\"" + f.fileUrl(QStringLiteral("v2/modules/charts/c.js")) + "\",\"" + f.fileUrl(QStringLiteral("v2/modules/root/x.js"))
                    + "\"]")
                       .toUtf8()));
    // An existing file to be overwritten, and one that no list names, which must survive the
    // update.
    QVERIFY(Fixture::write(f.www(QStringLiteral("root/js/app.js")), "old app"));
    QVERIFY(Fixture::write(f.www(QStringLiteral("root/keep.txt")), "kept"));

    // The list arrives percent-encoded once more, as the browser sends it.
    QCOMPARE(f.start(QUrl::toPercentEncoding(QStringLiteral("[\"base & root\",\"empty\",'charts']"))),
             QByteArray(R"({"ok":"Update started"})"));
    // The update runs in the background; QTRY polls the status while the event loop turns, for up
    // to 20 s.
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), g_completed, 20000);
    // A served path "v2/root/js/app.js" lands at "root/js/app.js": the folder before "root" is
    // dropped.
    QCOMPARE(Fixture::read(f.www(QStringLiteral("root/js/app.js"))), QByteArray("new app"));
    QCOMPARE(Fixture::read(f.www(QStringLiteral("root/index.html"))), QByteArray("new index"));
    QCOMPARE(Fixture::read(f.www(QStringLiteral("root/keep.txt"))), QByteArray("kept"));
    QCOMPARE(Fixture::read(f.www(QStringLiteral("modules/charts/c.js"))), QByteArray("chart"));
    // "v2/modules/root/x.js" stays under modules: the first top folder in the path decides, so
    // "root" inside modules does not count (checked next).
    QCOMPARE(Fixture::read(f.www(QStringLiteral("modules/root/x.js"))), QByteArray("modules first"));
    QVERIFY(!QFileInfo::exists(f.www(QStringLiteral("root/x.js"))));
    // After success neither the temporary folder nor the marker file is left behind.
    QVERIFY(!QFileInfo::exists(f.path(QStringLiteral("tmp"))));
    QVERIFY(!QFileInfo::exists(f.www(Updates::markerName())));
    const QStringList left = QDir(f.www(QStringLiteral("root/js"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Hidden entries are listed too, so any leftover temporary or backup file beside app.js would
    // fail this.
    QCOMPARE(left, QStringList({QStringLiteral("app.js")}));
    // The module name is percent-encoded in its list's address.
    const QList<QByteArray> requests = f.requests();
    // The list address is the update server followed by "/fileList?moduleName=", with the name
    // percent-encoded: "base & root" becomes "base%20%26%20root".
    QVERIFY(requests.contains("GET /srv/fileList?moduleName=base%20%26%20root"));
    QVERIFY(requests.contains("GET /srv/fileList?moduleName=empty"));
}

void tst_Updates::fileListUrlWithOrWithoutSlash_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("without") << QStringLiteral("/srv");
    QTest::newRow("with") << QStringLiteral("/srv/");
}

// "/srv" and "/srv/" must both yield "/srv/fileList", without a doubled slash.
void tst_Updates::fileListUrlWithOrWithoutSlash()
{
    QFETCH(QString, suffix);
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address + suffix);
    QVERIFY(f.list(QStringLiteral("m"), "[]"));
    f.start("[\"m\"]");
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), g_completed, 20000);
    QVERIFY(f.requests().contains("GET /srv/fileList?moduleName=m"));
}

void tst_Updates::failures_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("result");
    // No list file is written for this row, so the server answers 404 for the list. errorNo 203 is
    // QNetworkReply::ContentNotFoundError.
    QTest::newRow("list 404") << QByteArray() << QByteArray(R"({"error":"Reply error!","errorNo":203})");
    QTest::newRow("file 404") << QByteArray("[\"%1/files/root/missing.js\"]") << g_replyError;
    // A path whose folders hold no accepted top folder cannot be placed, and neither can one that
    // names a folder rather than a file; both end as disk errors.
    QTest::newRow("no top folder") << QByteArray("[\"%1/files/other/a.js\"]") << g_diskError;
    QTest::newRow("a folder, not a file") << QByteArray("[\"%1/files/evil/root/\"]") << g_diskError;
}

void tst_Updates::failures()
{
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, result);
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address);
    QVERIFY(f.serve(QStringLiteral("other/a.js"), "a"));
    QVERIFY(f.serve(QStringLiteral("root/index.html"), "index"));
    if (!list.isEmpty())
        QVERIFY(f.list(QStringLiteral("m"), QString::fromLatin1(list).arg(f.address).toLatin1()));
    QVERIFY(Fixture::write(f.www(QStringLiteral("root/index.html")), "old"));
    f.start("[\"m\"]");
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), result, 20000);
    // Whatever the failure, the file already in www keeps its old content: nothing is installed
    // from a failed update.
    QCOMPARE(Fixture::read(f.www(QStringLiteral("root/index.html"))), QByteArray("old"));
}

void tst_Updates::listThatIsNotAnArrayEndsTheChain()
{
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address);
    QVERIFY(f.list(QStringLiteral("bad"), "{\"files\":[]}"));
    QVERIFY(f.list(QStringLiteral("good"), ("[\"" + f.fileUrl(QStringLiteral("root/a.js")) + "\"]").toUtf8()));
    QVERIFY(f.serve(QStringLiteral("root/a.js"), "a"));
    f.start("[\"bad\",\"good\"]");
    // An object instead of an array ends the whole update. The "good" list is then never requested
    // and its file never installed.
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), g_replyError, 20000);
    QVERIFY(!f.requests().contains("GET /fileList?moduleName=good"));
    QVERIFY(!QFileInfo::exists(f.www(QStringLiteral("root/a.js"))));
}

void tst_Updates::stalledTransfersEnd_data()
{
    QTest::addColumn<bool>("stalledList");
    QTest::addColumn<QByteArray>("result");
    // The list is served, but its one file sits under the server's hanging path. The file transfer
    // stalls and ends as a plain reply error.
    QTest::newRow("file") << false << g_replyError;
    // OperationCanceledError: the request was aborted at the time-out.
    QTest::newRow("file list") << true << QByteArray(R"({"error":"Reply error!","errorNo":5})");
}

void tst_Updates::stalledTransfersEnd()
{
    QFETCH(bool, stalledList);
    QFETCH(QByteArray, result);
    Fixture f;
    QVERIFY(f.startServer());
    f.make(stalledList ? f.address + QStringLiteral("/hang") : f.address);
    QVERIFY(f.list(QStringLiteral("m"), ("[\"" + f.fileUrl(QStringLiteral("hang/root/a.js")) + "\"]").toUtf8()));
    // Set after make, so only this test runs with the shorter 0.5 s transfer limit.
    f.updates->setTransferTimeout(500);
    QElapsedTimer timer;
    timer.start();
    f.start("[\"m\"]");
    // Checked right after start: the transfer is still running, so the status is already "In
    // progress".
    QCOMPARE(f.status(), QByteArray(R"({"ok":"In progress"})"));
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), result, 10000);
    // The end must come from the time-out, not sooner; 50 ms of slack allows for timer
    // granularity.
    QVERIFY(timer.elapsed() >= 450);
}

void tst_Updates::foreignTmpIsNeverTouched_data()
{
    QTest::addColumn<bool>("asLink");
    QTest::newRow("folder without the marker") << false;
    QTest::newRow("link to a folder") << true;
}

void tst_Updates::foreignTmpIsNeverTouched()
{
    QFETCH(bool, asLink);
    Fixture f;
    // No server is started: the start is expected to be refused over tmp before any request is
    // made.
    f.make(QStringLiteral("http://127.0.0.1:9/"));
    const QString outside = f.path(QStringLiteral("outside"));
    QVERIFY(Fixture::write(outside + QStringLiteral("/precious.txt"), "precious"));
    const QString tmp = f.path(QStringLiteral("tmp"));
    QString folder = tmp;
    if (asLink) {
        folder = f.path(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(folder));
        // tmp becomes a link to another folder. Inside it is a link that points outside, so any
        // deletion that followed links would reach precious.txt.
        QVERIFY(QFile::link(folder, tmp));
        // Even a marker inside does not make a link the updater's own.
        QVERIFY(Fixture::write(folder + QLatin1Char('/') + Updates::markerName(), "updates\n"));
    }
    QVERIFY(Fixture::write(folder + QStringLiteral("/someone.txt"), "theirs"));
    QVERIFY(QFile::link(outside, folder + QStringLiteral("/link")));
    // A tmp folder that the updater does not own stops the start at once with a disk error, and no
    // status is recorded.
    QCOMPARE(f.start("[\"m\"]"), g_diskError);
    QCOMPARE(f.status(), QByteArray("{}"));
    QCOMPARE(Fixture::read(folder + QStringLiteral("/someone.txt")), QByteArray("theirs"));
    QVERIFY(QFileInfo(folder + QStringLiteral("/link")).isSymLink());
    QCOMPARE(Fixture::read(outside + QStringLiteral("/precious.txt")), QByteArray("precious"));
    // The link itself is neither replaced nor removed.
    QCOMPARE(QFileInfo(tmp).isSymLink(), asLink);
}

void tst_Updates::ownLeftoverTmpIsRemoved()
{
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address);
    QVERIFY(f.list(QStringLiteral("m"), ("[\"" + f.fileUrl(QStringLiteral("root/missing.js")) + "\"]").toUtf8()));
    f.start("[\"m\"]");
    // Fails on purpose (the listed file is missing) so that a tmp folder carrying the marker is
    // left behind.
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), g_replyError, 20000);
    // The failed update leaves its folder; what is in it, links included, goes at the next start
    // without following a link.
    const QString tmp = f.path(QStringLiteral("tmp"));
    QVERIFY(QFileInfo::exists(tmp + QLatin1Char('/') + Updates::markerName()));
    QVERIFY(Fixture::write(tmp + QStringLiteral("/root/stale.js"), "stale"));
    QVERIFY(Fixture::write(f.path(QStringLiteral("outside/precious.txt")), "precious"));
    // A link to a real outside folder and a link to nowhere. Clearing tmp must remove both without
    // following either.
    QVERIFY(QFile::link(f.path(QStringLiteral("outside")), tmp + QStringLiteral("/root/link")));
    QVERIFY(QFile::link(f.path(QStringLiteral("nowhere")), tmp + QStringLiteral("/broken")));
    QVERIFY(f.list(QStringLiteral("n"), "[]"));
    QCOMPARE(f.start("[\"n\"]"), QByteArray(R"({"ok":"Update started"})"));
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), g_completed, 20000);
    // The next start clears the leftover folder, and the successful run removes tmp entirely.
    QVERIFY(!QFileInfo::exists(tmp));
    QVERIFY(!QFileInfo::exists(f.www(QStringLiteral("root/stale.js"))));
    QCOMPARE(Fixture::read(f.path(QStringLiteral("outside/precious.txt"))), QByteArray("precious"));
}

void tst_Updates::pathsAreConfined_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("climbing out with ..") << QStringLiteral("@ADDRESS@/files/root/../../../evil.txt") << g_diskError;
    QTest::newRow("encoded ..") << QStringLiteral("@ADDRESS@/files/root/%2e%2e/%2e%2e/evil.txt") << g_diskError;
    QTest::newRow("local file") << QStringLiteral("file://@BASE@/server/files/root/secret.txt") << g_replyError;
    QTest::newRow("other scheme") << QStringLiteral("ftp://127.0.0.1/root/a.txt") << g_replyError;
}

void tst_Updates::pathsAreConfined()
{
    QFETCH(QString, entry);
    QFETCH(QByteArray, result);
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address);
    QVERIFY(f.serve(QStringLiteral("root/secret.txt"), "secret"));
    // The placeholders are filled in here, once the server's address and the temporary base are
    // known.
    QVERIFY(f.list(QStringLiteral("m"), ("[\"" + QString(entry).replace(QStringLiteral("@ADDRESS@"), f.address).replace(QStringLiteral("@BASE@"), f.base.path()) + "\"]").toUtf8()));
    f.start("[\"m\"]");
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), result, 20000);
    QVERIFY(!QFileInfo::exists(f.path(QStringLiteral("evil.txt"))));
    QVERIFY(!QFileInfo::exists(f.www(QStringLiteral("../evil.txt"))));
    QVERIFY(!QFileInfo::exists(f.path(QStringLiteral("tmp/root/secret.txt"))));
    QVERIFY(!QFileInfo::exists(f.www(QStringLiteral("root/secret.txt"))));
}

void tst_Updates::secondStartAbortsTheFirst()
{
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address);
    QVERIFY(f.list(QStringLiteral("slow"), ("[\"" + f.fileUrl(QStringLiteral("hang/root/slow.js")) + "\"]").toUtf8()));
    QVERIFY(f.list(QStringLiteral("fast"), ("[\"" + f.fileUrl(QStringLiteral("root/fast.js")) + "\"]").toUtf8()));
    QVERIFY(f.serve(QStringLiteral("root/fast.js"), "fast"));
    f.start("[\"slow\"]");
    // Waits until the server has logged the hanging request, so the first update is mid-transfer
    // when the second start comes.
    QTRY_VERIFY_WITH_TIMEOUT(f.requests().contains("GET /files/hang/root/slow.js"), 10000);
    // A start during a running update is accepted, not refused.
    QCOMPARE(f.start("[\"fast\"]"), QByteArray(R"({"ok":"Update started"})"));
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), g_completed, 20000);
    QCOMPARE(Fixture::read(f.www(QStringLiteral("root/fast.js"))), QByteArray("fast"));
    // The aborted first update installs nothing.
    QVERIFY(!QFileInfo::exists(f.www(QStringLiteral("root/slow.js"))));
}

void tst_Updates::callsFromConnectionThreads()
{
    Fixture f;
    QVERIFY(f.startServer());
    f.make(f.address + QStringLiteral("/check/200"));
    QVERIFY(f.list(QStringLiteral("m"), ("[\"" + f.fileUrl(QStringLiteral("root/a.js")) + "\"]").toUtf8()));
    QVERIFY(f.serve(QStringLiteral("root/a.js"), "a"));
    g_warnings.clear();
    // Installed only around the thread's run and restored before the comparisons, so a failing
    // QCOMPARE cannot leave this handler in place.
    g_previous = qInstallMessageHandler(recordWarnings);
    std::atomic<bool> finished{false};
    QByteArray started, checked, status;
    // A plain std::thread, not a Qt thread, calls all three entry points, as a connection thread
    // would.
    std::thread caller([&] {
        started = f.start("[\"m\"]");
        checked = f.check("q");
        // Polls every 20 ms, at most 200 times (about 4 s), and stops early once the update has
        // completed.
        for (int i = 0; i < 200 && status != g_completed; ++i) {
            status = f.updates->getUpdateStatus();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        finished = true;
    });
    // QTRY keeps the test thread's event loop turning while the other thread makes its calls.
    QTRY_VERIFY_WITH_TIMEOUT(finished.load(), 30000);
    caller.join();
    qInstallMessageHandler(g_previous);
    QCOMPARE(started, QByteArray(R"({"ok":"Update started"})"));
    QCOMPARE(checked, QByteArray("ANSWER:json=q"));
    QCOMPARE(status, g_completed);
    QCOMPARE(Fixture::read(f.www(QStringLiteral("root/a.js"))), QByteArray("a"));
    // A thread-related warning from Qt would fail the test; the collected warnings are shown as
    // the failure message.
    QVERIFY2(g_warnings.filter(QStringLiteral("thread"), Qt::CaseInsensitive).isEmpty(), qPrintable(g_warnings.join('\n')));
}

void tst_Updates::installFolderOfTheConfigurationProgram()
{
    Fixture f;
    QVERIFY(f.startServer());
    // With configurationProgram set, "install" is an accepted top folder: "v/install/setup.bin"
    // lands at www/install/setup.bin.
    f.make(f.address, true);
    QVERIFY(f.list(QStringLiteral("m"), ("[\"" + f.fileUrl(QStringLiteral("v/install/setup.bin")) + "\"]").toUtf8()));
    QVERIFY(f.serve(QStringLiteral("v/install/setup.bin"), "setup"));
    f.start("[\"m\"]");
    QTRY_COMPARE_WITH_TIMEOUT(f.status(), g_completed, 20000);
    QCOMPARE(Fixture::read(f.www(QStringLiteral("install/setup.bin"))), QByteArray("setup"));
}

QTEST_GUILESS_MAIN(tst_Updates)
#include "tst_Updates.moc"
