/*
 * Tests the session store and the session handles it gives out. A default handle is null and
 * ignores writes, while copies of a created handle share one record that is freed with the last
 * handle. getSession reads the session cookie from a request, can create a session, and writes the
 * cookie into the response. Requests are parsed from raw HTTP text in a buffer, and each test
 * reads its settings from a new ini file in a temporary directory. One message handler, installed
 * once, records every log line so tests can check what was logged and that no session id reaches
 * the log. Expiry is driven by calling timerEvent directly, and further tests cover removal,
 * renewal, the pending limit and threads.
 */
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpSession.h"
#include "HttpSessionStore.h"

#include <QBuffer>
#include <QDateTime>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Holds every log text since init cleared it; tests count or search it, so each expected message
// must match the logged text exactly.
QStringList g_messages;
QtMessageHandler g_previousHandler = nullptr;

// Chains to the handler that was installed before, so messages still reach the normal output while
// being recorded.
void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_messages << text;
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

// Builds a GET for /ajax.html, adding a Cookie header only when one is given, so the same helper
// makes both cookieless and returning clients.
std::unique_ptr<HttpRequest> requestWithCookie(const QByteArray &cookieHeader = QByteArray())
{
    auto request = std::make_unique<HttpRequest>(16000, 1000000);
    QByteArray bytes = "GET /ajax.html HTTP/1.1\r\n";
    if (!cookieHeader.isEmpty())
        bytes += "Cookie: " + cookieHeader + "\r\n";
    QBuffer buffer;
    // The appended empty line ends the head, so the whole request is in the buffer for a single
    // readFromSocket call.
    buffer.setData(bytes + "\r\n");
    buffer.open(QIODevice::ReadOnly);
    request->readFromSocket(&buffer);
    return request;
}

// Yields the Set-Cookie text for one cookie name, or an empty array when the response sets no
// cookie of that name; the cookies are looked up by name.
QByteArray setCookieText(HttpResponse &response, const QByteArray &name = "sessionid")
{
    const auto cookies = response.getCookies();
    return cookies.contains(name) ? cookies.value(name).toByteArray() : QByteArray();
}

} // namespace

class tst_HttpSessionStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void nullSession();
    void sharedRecord();
    void recordFreedWithLastHandle();
    void newSessionCookie_data();
    void newSessionCookie();
    void knownCookieFindsItsSession();
    void unknownCookieGetsANewSession();
    void secondCallInOneRequestFindsTheSameSession();
    void noCreateGivesNullAndNoCookie();
    void expiry();
    void removeSession();
    void clientsThatNeverReturnTheCookieStayBounded();
    void renewSessionChangesTheId();
    void manyThreadsAtOnce();

private:
    std::unique_ptr<QSettings> settingsWith(const QVariantMap &values);
    // Lives for the whole test case; every settings file is created inside it and removed with it.
    QTemporaryDir m_dir;
};

void tst_HttpSessionStore::initTestCase()
{
    // Installed before any test function runs, so messages logged by every test are captured.
    QVERIFY(m_dir.isValid());
    g_previousHandler = qInstallMessageHandler(recordMessage);
}

// Clears the log per test function; exact counts such as the one in recordFreedWithLastHandle
// depend on this.
void tst_HttpSessionStore::init() { g_messages.clear(); }

std::unique_ptr<QSettings> tst_HttpSessionStore::settingsWith(const QVariantMap &values)
{
    // The static counter gives each call a new file (config1.ini, config2.ini, …), so values from
    // an earlier test or data row cannot leak into the next store. The group is still open when
    // the settings are returned, and the configured row of newSessionCookie depends on the store
    // reading its keys under it.
    static int count = 0;
    auto settings = std::make_unique<QSettings>(m_dir.filePath(QString("config%1.ini").arg(++count)),
                                                QSettings::IniFormat);
    settings->beginGroup("sessions");
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        settings->setValue(it.key(), it.value());
    return settings;
}

void tst_HttpSessionStore::nullSession()
{
    // A null handle has no record: its id is empty, set does nothing, last access stays 0, and
    // copying it under a new id gives another null handle.
    HttpSession session;
    QVERIFY(session.isNull());
    QCOMPARE(session.getId(), QByteArray());
    QVERIFY(!session.contains("username"));
    session.set("username", "bob");
    QVERIFY(!session.contains("username"));
    QCOMPARE(session.getLastAccess(), 0);
    session.setLastAccess();
    QCOMPARE(session.getLastAccess(), 0);
    QVERIFY(session.copyUnderNewId().isNull());
}

void tst_HttpSessionStore::sharedRecord()
{
    HttpSession first(true);
    QVERIFY(!first.isNull());
    // A created session gets a braced, lowercase, UUID-shaped id.
    QVERIFY(QRegularExpression("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$")
                .match(QString::fromLatin1(first.getId()))
                .hasMatch());
    // A missing key reads as an invalid variant, which converts to 0.
    QVERIFY(!first.get("priv").isValid());
    QCOMPARE(first.get("priv").toInt(), 0);
    // The copy shares the record, so a write through second is seen through first, and both report
    // the same id.
    HttpSession second(first);
    second.set("priv", 255);
    QCOMPARE(first.get("priv").toInt(), 255);
    QVERIFY(first.contains("priv"));
    QCOMPARE(second.getId(), first.getId());
    QVERIFY(HttpSession(true).getId() != first.getId());
}

void tst_HttpSessionStore::recordFreedWithLastHandle()
{
    const QString freed = "HttpSession: deleting data";
    {
        HttpSession first(true);
        {
            HttpSession second = first;
        }
        QVERIFY(!g_messages.contains(freed));
        HttpSession other(true);
        other = first; // the record other held goes
        QCOMPARE(g_messages.count(freed), 1);
        // Self-assignment must neither free the shared record nor log a second deletion.
        other = other;
        QCOMPARE(g_messages.count(freed), 1);
    }
    // Leaving the scope frees first's record, which other also held; together with other's
    // original record freed earlier, that makes two.
    QCOMPARE(g_messages.count(freed), 2);
}

void tst_HttpSessionStore::newSessionCookie_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("defaults") << QVariantMap()
                              << "^sessionid=\\{[0-9a-f-]{36}\\}; Max-Age=3600; Version=1$";
    QTest::newRow("configured attributes")
        << QVariantMap{{"cookieName", "sid"},
                       {"cookiePath", "/"},
                       {"cookieComment", "c"},
                       {"cookieDomain", "localhost"},
                       {"expirationTime", 120000}}
        << "^sid=\\{[0-9a-f-]{36}\\}; Comment=c; Domain=localhost; Max-Age=120; Path=/; Version=1$";
    // Max-Age is the expiration time in whole seconds: 120000 ms gives 120, while 999 ms rounds
    // down to 0, and then no Max-Age is written at all.
    QTest::newRow("expiry below a second writes no Max-Age")
        << QVariantMap{{"expirationTime", 999}} << "^sessionid=\\{[0-9a-f-]{36}\\}; Version=1$";
}

void tst_HttpSessionStore::newSessionCookie()
{
    QFETCH(QVariantMap, settings);
    QFETCH(QString, pattern);
    auto config = settingsWith(settings);
    HttpSessionStore store(config.get());
    auto request = requestWithCookie();
    HttpResponse response(nullptr);
    const HttpSession session = store.getSession(*request, response, true);
    QVERIFY(!session.isNull());
    // Falls back to sessionid, the cookie name the defaults row expects.
    const QByteArray name = settings.value("cookieName", "sessionid").toByteArray();
    const QByteArray text = setCookieText(response, name);
    QVERIFY2(QRegularExpression(pattern).match(QString::fromLatin1(text)).hasMatch(), text);
    QVERIFY(text.contains(session.getId()));
    QCOMPARE(response.getCookies().size(), 1);
}

void tst_HttpSessionStore::knownCookieFindsItsSession()
{
    auto config = settingsWith({});
    HttpSessionStore store(config.get());
    QByteArray id;
    {
        auto request = requestWithCookie();
        HttpResponse response(nullptr);
        HttpSession session = store.getSession(*request, response, true);
        session.set("username", "bob");
        id = session.getId();
    }
    // A second cookie follows the session cookie; the store must pick the sessionid value out of
    // the header.
    auto request = requestWithCookie("sessionid=" + id + "; user=bob");
    HttpResponse response(nullptr);
    QCOMPARE(store.getSessionId(*request, response), id);
    const HttpSession found = store.getSession(*request, response, false);
    QCOMPARE(found.getId(), id);
    QCOMPARE(found.get("username").toString(), QString("bob"));
    // The cookie goes out again with a fresh Max-Age.
    QCOMPARE(setCookieText(response), "sessionid=" + id + "; Max-Age=3600; Version=1");
}

void tst_HttpSessionStore::unknownCookieGetsANewSession()
{
    auto config = settingsWith({});
    HttpSessionStore store(config.get());
    // A well-formed id the store never issued; 209 checks that its digits, without braces, appear
    // nowhere in the log.
    const QByteArray stale = "{00000000-0000-0000-0000-000000000000}";
    auto request = requestWithCookie("sessionid=" + stale);
    HttpResponse response(nullptr);
    const HttpSession session = store.getSession(*request, response, true);
    // Logged, but not by its id: an id is a login token.
    QVERIFY(g_messages.contains("HttpSessionStore: received invalid session cookie"));
    QVERIFY(!g_messages.join('\n').contains(stale.mid(1, 36)));
    QVERIFY(!session.isNull());
    QVERIFY(session.getId() != stale);
    QVERIFY(setCookieText(response).startsWith("sessionid=" + session.getId() + ";"));
}

void tst_HttpSessionStore::secondCallInOneRequestFindsTheSameSession()
{
    auto config = settingsWith({});
    HttpSessionStore store(config.get());
    auto request = requestWithCookie();
    HttpResponse response(nullptr);
    // The request carries no cookie, yet the second call must return the session the first call
    // made, leaving one session stored.
    const HttpSession first = store.getSession(*request, response, true);
    const HttpSession second = store.getSession(*request, response, true);
    QCOMPARE(second.getId(), first.getId());
    QCOMPARE(store.sessionCount(), 1);
}

void tst_HttpSessionStore::noCreateGivesNullAndNoCookie()
{
    auto config = settingsWith({});
    HttpSessionStore store(config.get());
    auto request = requestWithCookie("sessionid={unknown}");
    HttpResponse response(nullptr);
    // With create false, an unknown id yields a null handle, sets no cookie and stores nothing.
    QVERIFY(store.getSession(*request, response, false).isNull());
    QVERIFY(response.getCookies().isEmpty());
    QCOMPARE(store.sessionCount(), 0);
}

void tst_HttpSessionStore::expiry()
{
    // An expiration time of 200 ms keeps the test short; a sweep right after creation removes
    // nothing because both sessions were just used.
    auto config = settingsWith({{"expirationTime", 200}});
    HttpSessionStore store(config.get());
    HttpResponse response(nullptr);
    auto fresh = requestWithCookie();
    const HttpSession idle = store.getSession(*fresh, response, true);
    HttpResponse otherResponse(nullptr);
    auto other = requestWithCookie();
    HttpSession used = store.getSession(*other, otherResponse, true);
    QCOMPARE(store.sessionCount(), 2);
    store.timerEvent();
    QCOMPARE(store.sessionCount(), 2);
    // Waits in real time until idle is more than 200 ms old; refreshing used just before the sweep
    // means only idle expires, although the test still holds a handle to it.
    QTRY_VERIFY(QDateTime::currentMSecsSinceEpoch() - idle.getLastAccess() > 200);
    used.setLastAccess();
    store.timerEvent();
    QCOMPARE(store.sessionCount(), 1);
    QVERIFY(g_messages.contains("HttpSessionStore: session expired"));
    QVERIFY(!g_messages.join('\n').contains(idle.getId().mid(1, 36)));
    auto back = requestWithCookie("sessionid=" + used.getId());
    HttpResponse backResponse(nullptr);
    QCOMPARE(store.getSession(*back, backResponse, false).getId(), used.getId());
}

void tst_HttpSessionStore::removeSession()
{
    auto config = settingsWith({});
    HttpSessionStore store(config.get());
    auto request = requestWithCookie();
    HttpResponse response(nullptr);
    HttpSession session = store.getSession(*request, response, true);
    session.set("username", "bob");
    // Removal takes the session out of the store, so its cookie no longer finds it, while existing
    // handles keep reading the data.
    store.removeSession(session);
    QCOMPARE(store.sessionCount(), 0);
    // Handles that a request still holds keep the record.
    QCOMPARE(session.get("username").toString(), QString("bob"));
    auto again = requestWithCookie("sessionid=" + session.getId());
    HttpResponse againResponse(nullptr);
    QVERIFY(store.getSession(*again, againResponse, false).isNull());
}

void tst_HttpSessionStore::clientsThatNeverReturnTheCookieStayBounded()
{
    auto config = settingsWith({});
    HttpSessionStore store(config.get());
    // With 20 pending sessions allowed, the kept session, whose cookie has already come back once,
    // is not among those evicted; 21 is those 20 plus kept.
    store.setPendingLimit(20);

    // A browser whose cookie came back keeps its session through the flood.
    QByteArray kept;
    {
        auto first = requestWithCookie();
        HttpResponse response(nullptr);
        kept = store.getSession(*first, response, true).getId();
        auto back = requestWithCookie("sessionid=" + kept);
        HttpResponse backResponse(nullptr);
        QCOMPARE(store.getSession(*back, backResponse, true).getId(), kept);
    }
    for (int i = 0; i < 500; ++i) {
        auto request = requestWithCookie();
        HttpResponse response(nullptr);
        QVERIFY(!store.getSession(*request, response, true).isNull());
        QVERIFY(store.sessionCount() <= 21);
    }
    auto back = requestWithCookie("sessionid=" + kept);
    HttpResponse backResponse(nullptr);
    QCOMPARE(store.getSession(*back, backResponse, false).getId(), kept);
}

void tst_HttpSessionStore::renewSessionChangesTheId()
{
    auto config = settingsWith({});
    HttpSessionStore store(config.get());
    auto request = requestWithCookie();
    HttpResponse response(nullptr);
    HttpSession session = store.getSession(*request, response, true);
    session.set("username", "bob");
    const QByteArray oldId = session.getId();

    HttpResponse loginResponse(nullptr);
    // Renewal moves the data to a new id and drops the old entry, so the count stays 1 and the
    // cookie in loginResponse carries the new id.
    const HttpSession renewed = store.renewSession(session, loginResponse);
    QVERIFY(!renewed.isNull());
    QVERIFY(renewed.getId() != oldId);
    QCOMPARE(renewed.get("username").toString(), QString("bob"));
    QCOMPARE(store.sessionCount(), 1);
    QVERIFY(setCookieText(loginResponse).startsWith("sessionid=" + renewed.getId() + ";"));

    // Whoever planted or kept the old id finds nothing behind it.
    auto old = requestWithCookie("sessionid=" + oldId);
    HttpResponse oldResponse(nullptr);
    QVERIFY(store.getSession(*old, oldResponse, false).isNull());
    auto current = requestWithCookie("sessionid=" + renewed.getId());
    HttpResponse currentResponse(nullptr);
    QCOMPARE(store.getSession(*current, currentResponse, false).getId(), renewed.getId());
}

void tst_HttpSessionStore::manyThreadsAtOnce()
{
    auto config = settingsWith({});
    HttpSessionStore store(config.get());
    QList<QByteArray> ids;
    for (int i = 0; i < 4; ++i) {
        auto request = requestWithCookie();
        HttpResponse response(nullptr);
        ids << store.getSession(*request, response, true).getId();
    }
    // Requests of one browser on several connection threads, a logout and the expiry check,
    // all on the same records at once.
    QAtomicInt errors;
    QList<QThread *> threads;
    for (int t = 0; t < 6; ++t) {
        // Each thread cycles through the four ids with (t + i) % 4; even threads may create a
        // session and odd ones may not, and thread 5 also removes the session on every 50th pass.
        threads << QThread::create([&, t]() {
            for (int i = 0; i < 300; ++i) {
                auto request = requestWithCookie("sessionid=" + ids.at((t + i) % ids.size()));
                HttpResponse response(nullptr);
                HttpSession session = store.getSession(*request, response, t % 2 == 0);
                HttpSession copy = session;
                copy.set("counter", i);
                // Counter values written are never negative, so a negative read means a corrupted
                // record.
                if (!session.isNull() && session.get("counter").toInt() < 0)
                    errors.ref();
                if (t == 5 && i % 50 == 0)
                    store.removeSession(copy);
            }
        });
    }
    for (QThread *thread : threads)
        thread->start();
    // The expiry sweeps run on the main thread while the workers are running; under the default
    // expiry none of the sessions is old enough to go.
    for (int i = 0; i < 50; ++i)
        store.timerEvent();
    for (QThread *thread : threads) {
        // Each thread gets up to 30 seconds, so a deadlock fails the test instead of hanging it.
        QVERIFY(thread->wait(30000));
        delete thread;
    }
    QCOMPARE(errors.loadRelaxed(), 0);
}

QTEST_GUILESS_MAIN(tst_HttpSessionStore)
#include "tst_HttpSessionStore.moc"
