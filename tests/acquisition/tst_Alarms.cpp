#include "CallReader.h"
#include "AcqTestDatabase.h"
#include "AlarmEvaluator.h"
#include "Alarms.h"
#include "EmailManager.h"
#include "Logs.h"
#include "MessageRecorder.h"
#include "ReadBuffer.h"
#include "WorkerProcess.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <csignal>
#include <limits>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Receives the mails that the alarms hand over, in place of the mail thread.
class RecordingMailer : public EmailManager
{
    Q_OBJECT
public:
    QList<EmailManager::Mail2Send> mails;

public slots:
    void addMail2Queue(EmailManager::Mail2Send newMail) { mails << newMail; }
};

// Holds the alarms' lock from another thread, as a slow web call would.
class AlarmsLockHolder
{
public:
    AlarmsLockHolder(Alarms *alarms, int holdMs)
        : m_thread(QThread::create([this, alarms, holdMs] {
              if (!alarms->tryLock())
                  return;
              m_held = 1;
              QThread::msleep(holdMs);
              m_released = 1;
              alarms->unlock();
          }))
    {
        m_thread->start();
    }
    ~AlarmsLockHolder() { m_thread->wait(10000); }
    bool held() const { return m_held.loadAcquire() == 1; }
    // Set just before the lock is let go.
    bool released() const { return m_released.loadAcquire() == 1; }

private:
    QAtomicInt m_held = 0;
    QAtomicInt m_released = 0;
    std::unique_ptr<QThread> m_thread;
};

// The most this process has held in memory so far, in kB.
qint64 peakResidentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QStringList logMessages()
{
    Database scope;
    QSqlQuery query(scope.handle());
    QStringList list;
    query.exec(QStringLiteral("SELECT type, message FROM Logs ORDER BY idLogs"));
    while (query.next())
        list << query.value(0).toString() + QLatin1Char('|') + query.value(1).toString();
    return list;
}

// Set in the test's environment: the evaluator's children end before they serve.
const char kEndAtStart[] = "TST_ALARMS_CHILD_ENDS_AT_START";
// Set in the test's environment: the file to which each evaluator's child adds the time of its
// start, first thing.
const char kStartLog[] = "TST_ALARMS_CHILD_START_LOG";
// Set in the test's environment: while the file it names is there, the evaluator's children wait
// before they serve, so that one killed as soon as it shows never got as far as serving.
const char kHold[] = "TST_ALARMS_CHILD_HOLD";
// What a child's start may take, failing or not, on a loaded machine under the memory checker.
constexpr qint64 kStartAllowanceMs = 2000;

QByteArray readProc(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The evaluator's children of this process, by their command line.
QList<pid_t> evaluatorChildren()
{
    QList<pid_t> found;
    const QString self = QString::number(QCoreApplication::applicationPid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(entry));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(0) == "Z" || fields.at(1) != self.toLatin1())
            continue;
        if (readProc(QStringLiteral("/proc/%1/cmdline").arg(entry))
                .split('\0')
                .contains(AlarmEvaluator::workerArgument()))
            found << pid_t(entry.toInt());
    }
    return found;
}

// A killed child that has let go of everything it held but is not reaped yet: its last thread is
// gone (the leader shows Z already while the others still end).
bool endedNotReaped(pid_t pid)
{
    const QByteArray stat = readProc(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.mid(stat.lastIndexOf(')') + 2, 1) == "Z" &&
           QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() == 1;
}

// Kills every evaluator's child of this process as soon as it shows, and notes when.
class ChildKiller
{
public:
    ~ChildKiller() { stop(); }
    void start()
    {
        m_thread.reset(QThread::create([this] {
            QSet<pid_t> killed;
            while (!m_stop) {
                for (const pid_t pid : evaluatorChildren()) {
                    if (killed.contains(pid) || ::kill(pid, SIGKILL) != 0)
                        continue;
                    killed << pid;
                    QMutexLocker lock(&m_mutex);
                    m_kills << QDateTime::currentMSecsSinceEpoch();
                }
                QThread::usleep(500);
            }
        }));
        m_thread->start();
    }
    void stop()
    {
        m_stop = true;
        if (m_thread)
            m_thread->wait();
    }
    QList<qint64> kills()
    {
        QMutexLocker lock(&m_mutex);
        return m_kills;
    }

private:
    std::atomic<bool> m_stop{false};
    std::unique_ptr<QThread> m_thread;
    QMutex m_mutex;
    QList<qint64> m_kills;
};

QList<qint64> timesIn(const QString &path)
{
    QList<qint64> times;
    for (const QByteArray &line : readProc(path).split('\n'))
        if (!line.isEmpty())
            times << line.toLongLong();
    return times;
}

} // namespace

class tst_Alarms : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stateMachine_data();
    void stateMachine();
    void referencesAndInvalidConfiguration();
    void findParameterIdBindsBothParts_data();
    void findParameterIdBindsBothParts();
    void substitution_data();
    void substitution();
    void watchdogAndNoLeakingGlobals();
    void slowOrAbortedExpressionsLeaveTheOthersAlone_data();
    void slowOrAbortedExpressionsLeaveTheOthersAlone();
    void memoryHogIsAScriptErrorAndTheNextTickEvaluates();
    void webCallsAnswerWhileABatchRuns();
    void failuresNoExpressionCausedChangeNothing_data();
    void failuresNoExpressionCausedChangeNothing();
    void aBlockedExpressionHoldsBackNoOtherAlarm_data();
    void aBlockedExpressionHoldsBackNoOtherAlarm();
    void logTextsAndMailConditions_data();
    void logTextsAndMailConditions();
    void mailBodies();
    void statesConfirmationsAndLockReplies();
    void confirmationIdReadExactly_data();
    void confirmationIdReadExactly();
    void loadReplacesAndHoldsTheLock();

private:
    void addAlarm(int id, const QString &name, const QString &expOn, const QString &expOff, int mailCond = 0,
                  const QString &desc = QStringLiteral("d"), const QString &recipients = QString(),
                  const QString &subject = QString());
    void setValue(int regAddr, double value, int flag = 0);
    void tick();

    // The evaluator's times as shipped; a test that shortens them gets them back after it.
    struct Times
    {
        int watchdogMs, marginMs, retryMs;
    } m_shipped{};
    std::unique_ptr<AcqTestDatabase> m_db;
    std::unique_ptr<ReadBuffer> m_buffer;
    std::unique_ptr<Alarms> m_alarms;
};

void tst_Alarms::init()
{
    m_db = std::make_unique<AcqTestDatabase>();
    QVERIFY(m_db->create());
    QVERIFY(AcqTestDatabase::addDevice(1, 1, "tcp", 1));
    // Device 1: parameter 101 at register 1, 102 at register 2 (named "temp"), 103 at register 3.
    QVERIFY(AcqTestDatabase::addParameter(101, 1, 1, 0, "V"));
    QVERIFY(AcqTestDatabase::addParameter(102, 1, 2, 0, "V"));
    QVERIFY(AcqTestDatabase::addParameter(103, 1, 3, 0, "V"));
    QVERIFY(AcqTestDatabase::exec("UPDATE ConfiguredParameters SET nameId = 'temp' WHERE idParameters = 102"));
    m_buffer = AcqTestDatabase::makeBuffer();
    QVERIFY(m_buffer);
    m_alarms = std::make_unique<Alarms>();
}

void tst_Alarms::initTestCase()
{
    m_shipped = {AlarmEvaluator::s_watchdogMs, AlarmEvaluator::s_marginMs, AlarmEvaluator::s_retryMs};
}

void tst_Alarms::cleanup()
{
    AlarmEvaluator::s_watchdogMs = m_shipped.watchdogMs;
    AlarmEvaluator::s_marginMs = m_shipped.marginMs;
    AlarmEvaluator::s_retryMs = m_shipped.retryMs;
    g_emailManager = nullptr;
    if (m_alarms)
        m_alarms->clear();
    m_alarms.reset();
    m_buffer.reset();
    m_db.reset();
}

void tst_Alarms::addAlarm(int id, const QString &name, const QString &expOn, const QString &expOff, int mailCond,
                          const QString &desc, const QString &recipients, const QString &subject)
{
    QVERIFY(AcqTestDatabase::exec("INSERT INTO Alarms (idAlarms, name, desc, priority, exp_on, exp_off, sedMailCond, "
                                  "mailRecipients, mailSubject) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  {id, name, desc, id * 10, expOn, expOff, mailCond, recipients, subject}));
}

void tst_Alarms::setValue(int regAddr, double value, int flag)
{
    QVERIFY(m_buffer->tryLock());
    m_buffer->storeValue(1, regAddr, value, QDateTime::currentMSecsSinceEpoch(), flag, 0, false);
    m_buffer->unlock();
}

void tst_Alarms::tick()
{
    QVERIFY(m_alarms->tryLock());
    m_alarms->updateValues(m_buffer.get());
    m_alarms->checkAlarms();
    m_alarms->unlock();
    // The results arrive through this thread's events.
    QTRY_VERIFY_WITH_TIMEOUT(!m_alarms->isEvaluating(), 60000);
}

void tst_Alarms::stateMachine_data()
{
    QTest::addColumn<QString>("steps");
    // Each step: the on- and off-reference values (1 true, 0 false), then t (tick) or
    // c (confirmAlarm), then the state expected afterwards.
    QTest::newRow("0-1-2-1") << "10t1 01t2 10t1";
    QTest::newRow("1-3") << "10t1 10c3 10t3";
    QTest::newRow("2-0") << "10t1 01t2 01c0 00t0";
    QTest::newRow("3-0") << "10t1 10c3 01t0";
    QTest::newRow("both true") << "11t1 11t2 11t1 11t2";
    QTest::newRow("confirm in 0 changes nothing") << "00c0 00t0";
}

void tst_Alarms::stateMachine()
{
    QFETCH(QString, steps);
    addAlarm(5, "A", "{1$1} > 0", "{1$2} > 0");
    m_alarms->loadAlarms();
    int changes = 0;
    int last = 0;
    for (const QString &step : steps.split(' ')) {
        setValue(1, step.at(0) == '1' ? 1 : 0);
        setValue(2, step.at(1) == '1' ? 1 : 0);
        if (step.at(2) == 't')
            tick();
        else
            QCOMPARE(m_alarms->confirmAlarm(CallReader::alarmConfirmation(t_GetArray{{"id", "5"}})), QByteArray("{\"success\":true}"));
        const int state = m_alarms->alarms().value(0).state;
        QVERIFY2(state == step.mid(3).toInt(), qPrintable(step + " gave " + QString::number(state)));
        if (step.at(2) == 't' && state != last)
            ++changes;
        last = state;
    }
    // Every change a tick made is logged, confirmations are not.
    QCOMPARE(logMessages().size(), changes);
}

void tst_Alarms::referencesAndInvalidConfiguration()
{
    addAlarm(1, "forms", "{1$1} + {1$temp} == 5", "");
    addAlarm(2, "direct", "{101} > 0", "");    // resolved: alarm 1 names parameter 101
    addAlarm(3, "direct named elsewhere", "{103} > 0", ""); // alarm 6 names 103
    addAlarm(7, "direct unknown", "{104} > 0 || {1$1} > 0", ""); // nobody names 104
    addAlarm(4, "off unknown", "{1$1} > 100", "{9$99} > 0");
    addAlarm(5, "no refs", "1 > 0", "");
    addAlarm(6, "waiting", "{1$3} > 0 || true", "");
    m_alarms->loadAlarms();
    const QHash<int, Alarms::AlarmEntry> alarms = m_alarms->alarms();
    QCOMPARE(alarms.value(0).expOn, QStringLiteral("{101} + {102} == 5"));
    QCOMPARE(alarms.value(3).expOff, QStringLiteral("{9$99} > 0"));
    QCOMPARE(m_alarms->values().keys().size(), 3); // 101, 102, 103 (through alarm 6)

    // Before the first reading every referenced value has flag 1: nothing with resolved
    // references activates; the unresolved ones activate with the invalid-configuration text.
    tick();
    QStringList states;
    for (int k = 0; k < 6; ++k)
        states << QString::number(m_alarms->alarms().value(k).state);
    QCOMPARE(states.join(','), QStringLiteral("0,0,0,1,1,0"));
    QCOMPARE(m_alarms->alarms().value(6).state, 1);
    QCOMPARE(m_alarms->alarms().value(6).desc,
             QStringLiteral("*** INVALID CONFIGURATION (unknown parameter: {104}) ***"));
    QCOMPARE(m_alarms->alarms().value(3).desc,
             QStringLiteral("*** INVALID CONFIGURATION (unknown parameter: {9$99}) ***"));

    setValue(1, 2);
    setValue(2, 3);
    tick();
    states.clear();
    for (int k = 0; k < 6; ++k)
        states << QString::number(m_alarms->alarms().value(k).state);
    QCOMPARE(states.join(','), QStringLiteral("1,1,0,1,1,0"));
    // An invalid alarm stays active; a value that turns invalid ends an alarm without off-expression.
    setValue(1, 0, 3);
    tick();
    QCOMPARE(m_alarms->alarms().value(0).state, 2);
    QCOMPARE(m_alarms->alarms().value(3).state, 1);
}

void tst_Alarms::findParameterIdBindsBothParts_data()
{
    QTest::addColumn<QString>("reference");
    QTest::addColumn<int>("id");
    QTest::newRow("address") << "{1$2}" << 102;
    QTest::newRow("name") << "{1$temp}" << 102;
    QTest::newRow("unknown address") << "{1$9}" << -1;
    QTest::newRow("device part injected") << "{3 OR 1=1$12}" << -1;
    QTest::newRow("device part injected, address hit") << "{0 OR 1=1$1}" << -1;
    QTest::newRow("name part injected") << "{1$x' OR '1'='1}" << -1;
    QTest::newRow("quote in name") << "{1$te'mp}" << -1;
    QTest::newRow("three parts") << "{1$2$3}" << -1;
    QTest::newRow("no dollar") << "{101}" << -1;
}

void tst_Alarms::findParameterIdBindsBothParts()
{
    QFETCH(QString, reference);
    QFETCH(int, id);
    QCOMPARE(m_alarms->findParameterId(reference), id);
}

void tst_Alarms::substitution_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("y");
    QTest::addColumn<bool>("result");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("negative after minus") << "{1$1} - {1$2} == 15" << 10.0 << -5.0 << true;
    QTest::newRow("seven digits") << "{1$1} == 1234567" << 1234567.0 << 0.0 << true;
    QTest::newRow("seven digits, not rounded") << "{1$1} > 1234560 && {1$1} < 1234568" << 1234567.0 << 0.0 << true;
    QTest::newRow("fraction kept") << "{1$1} == 0.1 + 0.2" << (0.1 + 0.2) << 0.0 << true;
    QTest::newRow("tiny") << "{1$1} > 0 && {1$1} < 1e-300" << 1e-310 << 0.0 << true;
    QTest::newRow("NaN") << "isNaN({1$1})" << nan << 0.0 << true;
    QTest::newRow("Infinity") << "{1$1} == Infinity && {1$2} == -Infinity" << inf << -inf << true;
    QTest::newRow("member access") << "{1$1}.toFixed(1) == '2.5'" << 2.5 << 0.0 << true;
    QTest::newRow("script error counts as true") << "{1$1} +* 2" << 1.0 << 0.0 << true;
    QTest::newRow("thrown zero") << "throw 0" << 1.0 << 0.0 << false;
    QTest::newRow("empty") << "" << 1.0 << 0.0 << false;
}

void tst_Alarms::substitution()
{
    QFETCH(QString, expression);
    QFETCH(double, x);
    QFETCH(double, y);
    QFETCH(bool, result);
    addAlarm(1, "A", "{1$1} + {1$2}", "");
    m_alarms->loadAlarms();
    setValue(1, x);
    setValue(2, y);
    m_alarms->updateValues(m_buffer.get());
    QString error;
    QCOMPARE(m_alarms->evaluateExpression(m_alarms->translateExpression(expression), &error), result);
    QCOMPARE(error, QString());
}

void tst_Alarms::watchdogAndNoLeakingGlobals()
{
    AlarmEvaluator::s_watchdogMs = 200;
    QString error;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(m_alarms->evaluateExpression("for (;;) ;", &error)); // aborted: a script error
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(error.isEmpty());
    QVERIFY(m_alarms->evaluateExpression("1 + 1 == 2", &error));

    // One alarm's globals are never seen by the next, in one tick or across ticks.
    addAlarm(1, "sets", "x = 1; var y = 2; this.z = 3; Math.max(1, 2) == 2", "");
    addAlarm(2, "reads", "typeof x != 'undefined' || typeof y != 'undefined' || typeof z != 'undefined'", "");
    addAlarm(3, "builtins", "typeof Math.max == 'function' && parseInt('7') == 7 && isNaN(NaN)", "");
    m_alarms->loadAlarms();
    tick();
    tick();
    QCOMPARE(m_alarms->alarms().value(0).state, 1);
    QCOMPARE(m_alarms->alarms().value(1).state, 0);
    QCOMPARE(m_alarms->alarms().value(2).state, 1);
}

void tst_Alarms::slowOrAbortedExpressionsLeaveTheOthersAlone_data()
{
    QTest::addColumn<QStringList>("companions");
    // Native work that no watchdog can interrupt, and loops that each one stops.
    QTest::newRow("slow false expression") << QStringList{"new Array(30000000).join(\"abcdefghij\").length < 0"};
    QStringList loops;
    for (int i = 0; i < 30; ++i)
        loops << QStringLiteral("for (;;) ;");
    QTest::newRow("thirty aborted loops") << loops;
}

void tst_Alarms::slowOrAbortedExpressionsLeaveTheOthersAlone()
{
    QFETCH(QStringList, companions);
    for (int i = 0; i < companions.size(); ++i)
        addAlarm(i + 1, QStringLiteral("slow %1").arg(i), companions.at(i), "");
    addAlarm(100, "never", "1 > 2", "");
    addAlarm(101, "always", "2 > 1", "");
    m_alarms->loadAlarms();
    tick();
    const QHash<int, Alarms::AlarmEntry> alarms = m_alarms->alarms();
    QCOMPARE(alarms.value(companions.size()).state, 0);
    QCOMPARE(alarms.value(companions.size() + 1).state, 1);
    // What was cut short is a script error, which counts as true.
    for (int k = 0; k < companions.size(); ++k)
        QCOMPARE(alarms.value(k).state, 1);
}

void tst_Alarms::memoryHogIsAScriptErrorAndTheNextTickEvaluates()
{
    // Were it ever evaluated to the end, the hog would be false.
    addAlarm(1, "hog", "{1$3} > 0 && new Array(300000000).join(\"abcdefghij\").length < 0", "");
    addAlarm(2, "never", "1 > 2", "");
    addAlarm(3, "value", "{1$1} > 0", "");
    m_alarms->loadAlarms();
    setValue(1, 1);
    setValue(3, 1);
    const qint64 peakBefore = peakResidentKb();
    QVERIFY(peakBefore > 0);
    tick();
    QCOMPARE(m_alarms->alarms().value(0).state, 1);
    QCOMPARE(m_alarms->alarms().value(1).state, 0);
    QCOMPARE(m_alarms->alarms().value(2).state, 1);
    // The hog's memory was never this process's.
    const qint64 grownKb = peakResidentKb() - peakBefore;
    QVERIFY2(grownKb < 256 * 1024, qPrintable(QString::number(grownKb) + " kB"));

    setValue(1, 0);
    setValue(3, 0);
    tick();
    QCOMPARE(m_alarms->alarms().value(0).state, 2);
    QCOMPARE(m_alarms->alarms().value(1).state, 0);
    QCOMPARE(m_alarms->alarms().value(2).state, 2);
}

void tst_Alarms::webCallsAnswerWhileABatchRuns()
{
    for (int i = 0; i < 10; ++i)
        addAlarm(i + 1, QStringLiteral("loop %1").arg(i), "for (;;) ;", "");
    addAlarm(100, "always", "2 > 1", "");
    m_alarms->loadAlarms();
    std::atomic<bool> done{false};
    std::atomic<int> busy{0};
    std::atomic<int> answered{0};
    std::unique_ptr<QThread> reader(QThread::create([&] {
        while (!done) {
            const QByteArray reply = m_alarms->getAlarmsStates();
            if (reply.contains("Alarms Mutex error"))
                ++busy;
            else
                ++answered;
            QThread::msleep(20);
        }
    }));
    reader->start();
    QTRY_VERIFY(answered > 0);
    tick();
    done = true;
    reader->wait();
    QCOMPARE(busy.load(), 0);
    QCOMPARE(m_alarms->alarms().value(10).state, 1);
}

void tst_Alarms::failuresNoExpressionCausedChangeNothing_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("cause"); // in the one error event; empty: no event at all
    QTest::newRow("children end at their start") << "end at start"
                                                 << "ended at its start";
    // An inherited limit (ulimit -v, LimitAS=) below what the child's script engine reserves.
    QTest::newRow("address-space limit") << "address space"
                                         << "address-space limit of 1536 MB";
    // A watchdog of the system that takes the children for intruders, for a while.
    QTest::newRow("every child killed as it shows") << "killed as it shows"
                                                    << "by signal 9";
    // The OOM killer or a stray kill between two ticks: replaced, nobody blamed, nothing to tell.
    QTest::newRow("idle child killed") << "killed while idle"
                                       << "";
}

void tst_Alarms::failuresNoExpressionCausedChangeNothing()
{
    QFETCH(QString, failure);
    QFETCH(QString, cause);
    if (failure == "address space" && !WorkerProcess::memoryLimitApplies())
        QSKIP("the memory checker of this build reserves more than any such limit");
    const int retryMs = 200;
    AlarmEvaluator::s_retryMs = retryMs;
    RecordingMailer mailer;
    g_emailManager = &mailer;
    addAlarm(1, "never", "1 > 2", "", 3, "d", "a@example.com");
    addAlarm(2, "value", "{1$1} > 0", "", 3, "d", "a@example.com");
    m_alarms->loadAlarms();
    MessageRecorder warnings(QtWarningMsg);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString startLog = dir.filePath(QStringLiteral("starts"));
    const QString hold = dir.filePath(QStringLiteral("hold"));
    ChildKiller killer;

    rlimit own{};
    QCOMPARE(::getrlimit(RLIMIT_AS, &own), 0);
    // Whatever becomes of the test, the children after it start again.
    struct Restore
    {
        rlimit limit;
        ChildKiller *killer;
        QString hold;
        void now() const
        {
            killer->stop();
            QFile::remove(hold);
            qunsetenv(kEndAtStart);
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ~Restore()
        {
            now();
            qunsetenv(kStartLog);
            qunsetenv(kHold);
        }
    } restore{own, &killer, hold};
    qputenv(kStartLog, QFile::encodeName(startLog));
    qputenv(kHold, QFile::encodeName(hold));
    if (failure == "killed while idle") {
        tick();
        const QList<pid_t> children = evaluatorChildren();
        QCOMPARE(children.size(), 1);
        QCOMPARE(::kill(children.first(), SIGKILL), 0);
        QTRY_VERIFY(endedNotReaped(children.first()));
    } else if (failure == "address space") {
        // Inherited by the children; this process itself needs far less.
        const rlimit low{rlim_t(1536) * 1024 * 1024, own.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_AS, &low), 0);
    } else if (failure == "killed as it shows") {
        QVERIFY(QFile(hold).open(QIODevice::WriteOnly));
        killer.start();
    } else {
        qputenv(kEndAtStart, "1");
    }
    // The lone expression of this tick is not to blame, whatever became of the child.
    tick();
    QCOMPARE(m_alarms->alarms().value(0).state, 0);

    // Ticks while no child can start, long enough for a pause that grew after each failed start
    // to reach seconds: nothing is evaluated meanwhile.
    setValue(1, 1);
    const qint64 causeMs = cause.isEmpty() ? 1000 : 4000;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < causeMs) {
        tick();
        QCOMPARE(m_alarms->alarms().value(0).state, 0);
        QCOMPARE(m_alarms->alarms().value(1).state, cause.isEmpty() ? 1 : 0);
        QTest::qWait(20);
    }

    restore.now();
    clock.restart();
    while (m_alarms->alarms().value(1).state != 1 && clock.elapsed() < 20000) {
        QTest::qWait(20);
        tick();
    }
    const qint64 cameBack = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(m_alarms->alarms().value(1).state, 1);
    QCOMPARE(m_alarms->alarms().value(0).state, 0);

    if (!cause.isEmpty()) {
        // The cause may end at any moment, so however long it lasted, a child was tried again a
        // pause after each one that failed, and the first tick after the end evaluated...
        QList<qint64> tries = failure == "killed as it shows" ? killer.kills() : timesIn(startLog);
        const int failedTries = tries.size() - (failure == "killed as it shows" ? 0 : 1);
        QVERIFY2(failedTries >= 2, qPrintable(QString::number(failedTries)));
        const qint64 span = tries.at(failedTries - 1) - tries.first();
        tries << cameBack;
        qint64 longest = 0;
        for (int i = 1; i < tries.size(); ++i)
            longest = qMax(longest, tries.at(i) - tries.at(i - 1));
        QVERIFY2(
            longest <= retryMs + kStartAllowanceMs,
            qPrintable(QStringLiteral("%1 ms without a try or evaluation, pause %2 ms").arg(longest).arg(retryMs)));
        // ...while a child that cannot start was tried no more than about once a pause.
        QVERIFY2(failedTries - 1 <= span / retryMs + 2,
                 qPrintable(QStringLiteral("%1 tries in %2 ms, pause %3 ms").arg(failedTries).arg(span).arg(retryMs)));
    }

    const QStringList logs = logMessages();
    const QString activated = "alarm|" + Logs::escapeMessage("Alarm \"value\" is <strong>active</strong> (d)");
    if (cause.isEmpty()) {
        QCOMPARE(logs, QStringList{activated});
    } else {
        QCOMPARE(logs.size(), 3);
        QVERIFY2(logs.at(0).startsWith("error|") && logs.at(0).contains(cause), qPrintable(logs.at(0)));
        QVERIFY2(logs.at(1).startsWith("info|"), qPrintable(logs.at(1)));
        QCOMPARE(logs.at(2), activated);
        // The same one line on standard error.
        QStringList told;
        for (const QString &line : warnings.messages())
            if (line.contains(cause))
                told << line;
        QVERIFY2(told.size() == 1, qPrintable(warnings.messages().join('\n')));
    }
    QTRY_COMPARE(mailer.mails.size(), 1);
    QVERIFY(mailer.mails.first().body.contains("value"));
}

void tst_Alarms::aBlockedExpressionHoldsBackNoOtherAlarm_data()
{
    QTest::addColumn<int>("before"); // "1 > 2" alarms before the blocked one
    QTest::addColumn<int>("after");
    QTest::newRow("first of a hundred") << 0 << 99;
    QTest::newRow("among a hundred") << 50 << 49;
    QTest::newRow("last of a hundred") << 99 << 0;
    QTest::newRow("alone") << 0 << 0;
}

// A native call that no watchdog interrupts: the join of a huge empty array runs for minutes in
// the engine's own code (and would be false if it ever ended).
void tst_Alarms::aBlockedExpressionHoldsBackNoOtherAlarm()
{
    QFETCH(int, before);
    QFETCH(int, after);
    AlarmEvaluator::s_watchdogMs = 100;
    AlarmEvaluator::s_marginMs = 400;
    const int tickMs = 1000;
    int id = 1;
    for (int i = 0; i < before; ++i, ++id)
        addAlarm(id, QStringLiteral("quiet %1").arg(id), "1 > 2", "");
    const int blockedKey = id - 1;
    addAlarm(id++, "blocked", "new Array(1000000000).join('').length < 0", "");
    for (int i = 0; i < after; ++i, ++id)
        addAlarm(id, QStringLiteral("quiet %1").arg(id), "1 > 2", "");
    const int valueKey = id - 1;
    addAlarm(id++, "value", "{1$1} > 0", "");
    m_alarms->loadAlarms();

    // As the poller's ticks: a tick whose alarms are still being evaluated skips them.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [this] {
        if (m_alarms->isEvaluating() || !m_alarms->tryLock())
            return;
        m_alarms->updateValues(m_buffer.get());
        m_alarms->checkAlarms();
        m_alarms->unlock();
    });
    ticker.start(tickMs);
    // The value changes while a batch with the blocked expression is under way.
    QTRY_VERIFY(m_alarms->isEvaluating());
    setValue(1, 1);
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(m_alarms->alarms().value(valueKey).state == 1, 120000);
    const qint64 took = clock.elapsed();
    ticker.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!m_alarms->isEvaluating(), 120000);
    // Two ticks and one expression's limit, and some seconds for a loaded machine under the memory
    // checker: still far below the 17 s that a limit on the whole batch would give these hundred.
    const qint64 bound = 2 * tickMs + AlarmEvaluator::expressionLimitMs() + 4000;
    QVERIFY2(took <= bound, qPrintable(QStringLiteral("%1 ms, bound %2 ms").arg(took).arg(bound)));
    // What ran past its own limit is a script error, wherever it stood; the others are false.
    const QHash<int, Alarms::AlarmEntry> alarms = m_alarms->alarms();
    for (int k = 0; k < valueKey; ++k)
        QCOMPARE(alarms.value(k).state, k == blockedKey ? 1 : 0);
}

void tst_Alarms::logTextsAndMailConditions_data()
{
    QTest::addColumn<int>("cond");
    QTest::addColumn<QString>("mails"); // the kinds of mail after an activation and a deactivation
    QTest::newRow("1") << 1 << "active";
    QTest::newRow("2") << 2 << "inactive";
    QTest::newRow("3") << 3 << "active,inactive";
    QTest::newRow("0") << 0 << "";
    QTest::newRow("7") << 7 << "";
}

void tst_Alarms::logTextsAndMailConditions()
{
    QFETCH(int, cond);
    QFETCH(QString, mails);
    RecordingMailer mailer;
    g_emailManager = &mailer;
    addAlarm(4, "N", "{1$1} > 0", "", cond, "D", "a@example.com,,b@example.com");
    m_alarms->loadAlarms();
    setValue(1, 1);
    tick();
    setValue(1, 0);
    tick();
    QCOMPARE(logMessages(), QStringList({"alarm|" + Logs::escapeMessage("Alarm \"N\" is <strong>active</strong> (D)"),
                                         "alarm|" + Logs::escapeMessage("Alarm \"N\" is <strong>inactive</strong> (D)")}));
    const int expected = mails.isEmpty() ? 0 : mails.split(',').size();
    QTRY_COMPARE(mailer.mails.size(), expected);
    QTest::qWait(20);
    QCOMPARE(mailer.mails.size(), expected);
    QStringList kinds;
    for (const EmailManager::Mail2Send &mail : qAsConst(mailer.mails)) {
        kinds << (mail.body.contains("inactive") ? "inactive" : "active");
        QCOMPARE(mail.recipients, QStringList({"a@example.com", "b@example.com"}));
        QCOMPARE(mail.subject, QStringLiteral("Alarm notification from Dalvoran"));
        QCOMPARE(mail.sendAttempts, qint16(0));
    }
    QCOMPARE(kinds.join(','), mails);
}

void tst_Alarms::mailBodies()
{
    addAlarm(4, "N", "{1$1} > 0", "", 3, "D", "a@example.com", "Subject");
    m_alarms->loadAlarms();
    setValue(1, 1);
    tick();
    const QString t = m_alarms->alarms().value(0).setTime.toString("yyyy-MM-dd hh:mm:ss");
    EmailManager::Mail2Send mail = m_alarms->createMail(0);
    QCOMPARE(mail.subject, QStringLiteral("Subject"));
    QCOMPARE(mail.body, "<p style=\"color: red;\">(" + t + ") Alarm \"N\" is <strong>active</strong> (D)</p>");
    setValue(1, 0);
    tick();
    mail = m_alarms->createMail(0);
    // The inactive mail shows the activation time too.
    QCOMPARE(mail.body, "<p>(" + t + ") Alarm \"N\" is <strong>inactive</strong> (D)</p>");
}

void tst_Alarms::statesConfirmationsAndLockReplies()
{
    QCOMPARE(m_alarms->getAlarmsStates(), QByteArray("[]"));
    addAlarm(7, "on", "1 > 0", "", 0, "first");
    addAlarm(8, "gone", "{1$1} > 0", "", 0, "se\"cond");
    addAlarm(9, "quiet", "false", "", 0, "third");
    m_alarms->loadAlarms();
    QCOMPARE(m_alarms->getAlarmsStates(), QByteArray("[]"));
    setValue(1, 1);
    tick();
    setValue(1, 0);
    tick();
    const Alarms::AlarmEntry on = m_alarms->alarms().value(0);
    const Alarms::AlarmEntry gone = m_alarms->alarms().value(1);
    const auto fmt = [](const QDateTime &t) { return t.toString("yyyy-MM-dd hh:mm:ss"); };
    QCOMPARE(QString::fromUtf8(m_alarms->getAlarmsStates()),
             "[{\"id\":7,\"flag\":1,\"setTime\":\"" + fmt(on.setTime) +
                 "\",\"endTime\":\"---\",\"name\":\"on\",\"desc\":\"first\",\"priority\":70},"
                 "{\"id\":8,\"flag\":2,\"setTime\":\"" + fmt(gone.setTime) + "\",\"endTime\":\"" + fmt(gone.endTime) +
                 "\",\"name\":\"gone\",\"desc\":\"se\\\"cond\",\"priority\":80}]");
    QVERIFY(QJsonDocument::fromJson(m_alarms->getAlarmsStates()).isArray());

    QCOMPARE(m_alarms->confirmAlarm(CallReader::alarmConfirmation(t_GetArray())), QByteArray("{\"error\":true,\"message\":\"Didn't found alarm id\"}"));
    QCOMPARE(m_alarms->confirmAlarm(CallReader::alarmConfirmation(t_GetArray{{"id", "x"}})), QByteArray("{\"error\":true,\"message\":\"Didn't found alarm id\"}"));
    QCOMPARE(m_alarms->confirmAlarm(CallReader::alarmConfirmation(t_GetArray{{"id", "7"}})), QByteArray("{\"success\":true}"));
    QCOMPARE(QString::fromUtf8(m_alarms->getAlarmsStates()).count("\"flag\":3"), 1);
    QCOMPARE(QString::fromUtf8(m_alarms->getAlarmsStates()).count("\"endTime\":\"---\""), 1);
    QCOMPARE(m_alarms->confirmAllAlarms(), QByteArray("{\"success\":true}"));
    QCOMPARE(QString::fromUtf8(m_alarms->getAlarmsStates()).count("\"id\":"), 1); // 3 stays, 2 went to 0

    const QByteArray busy("{\"error\":true,\"message\":\"Alarms Mutex error\"}");
    AlarmsLockHolder holder(m_alarms.get(), 1500);
    QTRY_VERIFY(holder.held());
    QCOMPARE(m_alarms->getAlarmsStates(), busy);
    QCOMPARE(m_alarms->confirmAlarm(CallReader::alarmConfirmation(t_GetArray{{"id", "7"}})), busy);
    QCOMPARE(m_alarms->confirmAllAlarms(), busy);
}

void tst_Alarms::confirmationIdReadExactly_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<bool>("confirms");
    QTest::newRow("0") << QByteArray("0") << true;
    QTest::newRow("blanks around") << QByteArray(" 0 ") << true;
    QTest::newRow("no number is 0") << QByteArray("none") << true;
    QTest::newRow("past 2^32") << QByteArray("4294967296") << false;
    QTest::newRow("hex") << QByteArray("0x0") << false;
    QTest::newRow("exponent") << QByteArray("0e0") << false;
    QTest::newRow("fraction") << QByteArray("0.5") << false;
    QTest::newRow("NaN") << QByteArray("NaN") << false;
    QTest::newRow("a string with digits") << QByteArray("0th") << false;
}

// An imported database may hold an alarm of id 0: an id that cannot be read exactly, read as 0,
// would confirm it although nobody chose it.
void tst_Alarms::confirmationIdReadExactly()
{
    QFETCH(QByteArray, id);
    QFETCH(bool, confirms);
    addAlarm(0, "zero", "1 > 0", "");
    m_alarms->loadAlarms();
    tick();
    QCOMPARE(m_alarms->alarms().value(0).state, 1);
    QCOMPARE(m_alarms->confirmAlarm(CallReader::alarmConfirmation(t_GetArray{{"id", id}})),
             confirms ? QByteArray("{\"success\":true}") : QByteArray("{\"error\":true,\"message\":\"Didn't found alarm id\"}"));
    QCOMPARE(m_alarms->alarms().value(0).state, confirms ? 3 : 1);
}

void tst_Alarms::loadReplacesAndHoldsTheLock()
{
    addAlarm(1, "A", "{1$1} > 0", "");
    addAlarm(2, "B", "{1$temp} > 0", "");
    m_alarms->loadAlarms();
    m_alarms->loadAlarms();
    QCOMPARE(m_alarms->alarms().size(), 2);
    QVERIFY(AcqTestDatabase::exec("DELETE FROM Alarms WHERE idAlarms = 2"));
    m_alarms->loadAlarms();
    QCOMPARE(m_alarms->alarms().size(), 1);
    QCOMPARE(m_alarms->values().keys(), QList<int>{101});

    // A web call holding the lock: load and clear wait for it instead of changing the tables
    // under its feet. They are not timed from when the test saw the lock held: a loaded machine
    // may see it late, with little of the hold left.
    {
        AlarmsLockHolder holder(m_alarms.get(), 400);
        QTRY_VERIFY(holder.held());
        m_alarms->loadAlarms();
        QVERIFY(holder.released());
    }
    {
        AlarmsLockHolder holder(m_alarms.get(), 400);
        QTRY_VERIFY(holder.held());
        m_alarms->clear();
        QVERIFY(holder.released());
    }
    QCOMPARE(m_alarms->alarms().size(), 0);
}

int main(int argc, char *argv[])
{
    // This test program is also the alarm evaluator's child.
    if (AlarmEvaluator::isWorkerCall(argc, argv)) {
        const QByteArray startLog = qgetenv(kStartLog);
        if (!startLog.isEmpty()) {
            QFile log(QFile::decodeName(startLog));
            if (log.open(QIODevice::Append))
                log.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + '\n');
        }
        const QString held = QFile::decodeName(qgetenv(kHold));
        const pid_t parent = ::getppid();
        while (!held.isEmpty() && QFile::exists(held) && ::getppid() == parent)
            ::usleep(5000);
        if (!qEnvironmentVariableIsEmpty(kEndAtStart))
            return 1;
        // Small, so that a memory hog meets it long before its time limit.
        AlarmEvaluator::s_memoryLimitBytes = quint64(128) * 1024 * 1024;
        return AlarmEvaluator::runWorker(argc, argv);
    }
    QCoreApplication app(argc, argv);
    tst_Alarms test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_Alarms.moc"
