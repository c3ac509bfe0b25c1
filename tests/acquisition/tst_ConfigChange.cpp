#include "AcqTestDatabase.h"
#include "ConfigChange.h"
#include "JsonReply.h"
#include "Poller.h"
#include "SettingsManager.h"

#include <QMutex>
#include <QtTest>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

Q_DECLARE_METATYPE(ConfigChange::Kind)

// The span of a configuration change against a real Poller and a real database lock: who keeps
// whom out while it lives, and that it ends, whatever way it is left.
class tst_ConfigChange : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void whoKeepsWhomOut_data();
    void whoKeepsWhomOut();
    void lockHeldElsewhere_data();
    void lockHeldElsewhere();
    void endsOnEveryPath_data();
    void endsOnEveryPath();
    void readNeedsNoPoller();

public:
    enum class Polling { Idle, Running, Paused };
    enum class Leaving { Reply, LockRefused, Exception };

private:
    void bringTo(Polling polling);
    // After every span has ended: the lock is free, no import is under way, and a change that
    // begins now holds back a start until it ends, so begins and ends were paired.
    void checkBalanced();

    std::unique_ptr<AcqTestDatabase> m_db;
    std::unique_ptr<Poller> m_poller;
    QMutex m_lock;
};

Q_DECLARE_METATYPE(tst_ConfigChange::Polling)
Q_DECLARE_METATYPE(tst_ConfigChange::Leaving)

static const QByteArray kVisualMode = buildErrorJson(QStringLiteral("App is in visual mode"));
static const QByteArray kLockNotHad = buildErrorJson(QStringLiteral("Database mutex locked"));

void tst_ConfigChange::init()
{
    m_db = std::make_unique<AcqTestDatabase>();
    QVERIFY(m_db->create());
    g_settings.modbusPollInterval = 100;
    g_settings.modbusIterDelay = 0;
    m_poller = std::make_unique<Poller>();
}

void tst_ConfigChange::cleanup()
{
    m_poller.reset();
    m_db.reset();
}

void tst_ConfigChange::bringTo(Polling polling)
{
    if (polling == Polling::Idle)
        return;
    m_poller->startPolling();
    QTRY_VERIFY(m_poller->isRunning());
    if (polling == Polling::Paused)
        m_poller->pauseTicks();
}

void tst_ConfigChange::checkBalanced()
{
    QVERIFY(m_lock.tryLock(0));
    m_lock.unlock();
    QVERIFY(!m_poller->importUnderWay());
    {
        ConfigChange change(m_poller.get(), ConfigChange::Kind::Change);
        QVERIFY(change.begun());
        m_poller->startPolling();
        QCoreApplication::processEvents();
        QVERIFY(!m_poller->isRunning());
    }
    QTRY_VERIFY(m_poller->isRunning());
    m_poller->stopPolling();
    QVERIFY(!m_poller->isRunning());
}

void tst_ConfigChange::whoKeepsWhomOut_data()
{
    QTest::addColumn<ConfigChange::Kind>("kind");
    QTest::addColumn<Polling>("polling");      // when the span begins
    QTest::addColumn<QByteArray>("refusal");   // empty: the span begins and takes the lock
    QTest::addColumn<bool>("startHeldBack");   // a start asked for meanwhile runs only at its end
    QTest::addColumn<bool>("importUnderWay");  // while it lives
    using K = ConfigChange::Kind;
    QTest::newRow("read, polling idle") << K::Read << Polling::Idle << QByteArray() << false << false;
    QTest::newRow("read, polling runs") << K::Read << Polling::Running << QByteArray() << false << false;
    QTest::newRow("read, ticks paused") << K::Read << Polling::Paused << QByteArray() << false << false;
    QTest::newRow("change, polling idle") << K::Change << Polling::Idle << QByteArray() << true << false;
    QTest::newRow("change, polling runs") << K::Change << Polling::Running << kVisualMode << false << false;
    // A hand-over pauses the ticks: polling still counts as running.
    QTest::newRow("change, ticks paused") << K::Change << Polling::Paused << kVisualMode << false << false;
    QTest::newRow("import, polling idle") << K::Import << Polling::Idle << QByteArray() << true << true;
    QTest::newRow("import, polling runs") << K::Import << Polling::Running << kVisualMode << false << false;
    QTest::newRow("import, ticks paused") << K::Import << Polling::Paused << kVisualMode << false << false;
}

void tst_ConfigChange::whoKeepsWhomOut()
{
    QFETCH(ConfigChange::Kind, kind);
    QFETCH(Polling, polling);
    QFETCH(QByteArray, refusal);
    QFETCH(bool, startHeldBack);
    QFETCH(bool, importUnderWay);
    bringTo(polling);
    {
        ConfigChange span(m_poller.get(), kind);
        QCOMPARE(span.begun(), refusal.isEmpty());
        QCOMPARE(span.lock(m_lock, 1000), refusal.isEmpty());
        if (!refusal.isEmpty()) {
            QCOMPARE(span.refusal(), refusal);
            // A refused span never takes the lock.
            QVERIFY(m_lock.tryLock(0));
            m_lock.unlock();
        } else {
            // Any other span waits for the lock.
            QVERIFY(!m_lock.tryLock(0));
        }
        QCOMPARE(m_poller->importUnderWay(), importUnderWay);
        if (polling == Polling::Idle) {
            m_poller->startPolling();
            QCoreApplication::processEvents();
            QCOMPARE(m_poller->isRunning(), !startHeldBack);
        }
    }
    if (startHeldBack)
        QTRY_VERIFY(m_poller->isRunning());
    if (polling == Polling::Paused)
        m_poller->resumeTicks();
    m_poller->stopPolling();
    checkBalanced();
}

void tst_ConfigChange::lockHeldElsewhere_data()
{
    QTest::addColumn<ConfigChange::Kind>("kind");
    QTest::newRow("read") << ConfigChange::Kind::Read;
    QTest::newRow("change") << ConfigChange::Kind::Change;
    QTest::newRow("import") << ConfigChange::Kind::Import;
}

// The lock is a bounded wait: a span that does not get it in time is refused with its own text,
// and ends all the same.
void tst_ConfigChange::lockHeldElsewhere()
{
    QFETCH(ConfigChange::Kind, kind);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        m_lock.lock();
        held = true;
        while (!release)
            std::this_thread::yield();
        m_lock.unlock();
    });
    QTRY_VERIFY(held.load());
    {
        ConfigChange span(m_poller.get(), kind);
        QVERIFY(span.begun());
        QVERIFY(!span.lock(m_lock, 50));
        QCOMPARE(span.refusal(), kLockNotHad);
    }
    release = true;
    holder.join();
    checkBalanced();
}

void tst_ConfigChange::endsOnEveryPath_data()
{
    QTest::addColumn<ConfigChange::Kind>("kind");
    QTest::addColumn<Leaving>("leaving");
    using K = ConfigChange::Kind;
    for (const auto &kind : {std::make_pair(K::Read, "read"), std::make_pair(K::Change, "change"),
                             std::make_pair(K::Import, "import")}) {
        QTest::addRow("%s left with its reply", kind.second) << kind.first << Leaving::Reply;
        QTest::addRow("%s left without the lock", kind.second) << kind.first << Leaving::LockRefused;
        QTest::addRow("%s left by an exception", kind.second) << kind.first << Leaving::Exception;
    }
}

// However the span is left, its lock goes and its change ends: the next start and the next
// change find nothing of it.
void tst_ConfigChange::endsOnEveryPath()
{
    QFETCH(ConfigChange::Kind, kind);
    QFETCH(Leaving, leaving);
    bool thrown = false;
    // A span of this thread that holds the lock: this one cannot have it.
    if (leaving == Leaving::LockRefused)
        QVERIFY(m_lock.tryLock(0));
    try {
        ConfigChange span(m_poller.get(), kind);
        QVERIFY(span.begun());
        QCOMPARE(span.lock(m_lock, 0), leaving != Leaving::LockRefused);
        if (leaving == Leaving::Exception)
            throw std::runtime_error("injected");
    } catch (const std::runtime_error &) {
        thrown = true;
    }
    QCOMPARE(thrown, leaving == Leaving::Exception);
    if (leaving == Leaving::LockRefused)
        m_lock.unlock();
    checkBalanced();
}

// A read is only the lock: it asks no poller, so it serves where no acquisition runs.
void tst_ConfigChange::readNeedsNoPoller()
{
    {
        ConfigChange read(nullptr, ConfigChange::Kind::Read);
        QVERIFY(read.begun());
        QVERIFY(read.lock(m_lock, 1000));
        QVERIFY(!m_lock.tryLock(0));
    }
    QVERIFY(m_lock.tryLock(0));
    m_lock.unlock();
}

QTEST_GUILESS_MAIN(tst_ConfigChange)
#include "tst_ConfigChange.moc"
