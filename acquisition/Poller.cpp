/*
 * Turns the stored configuration into running acquisition and back. startPolling reads the
 * connections under a guard against configuration changes, creates one shared value buffer, and
 * starts a worker thread per serial or TCP connection with a non-empty plan and per MQTT
 * connection. It then starts a timer whose ticks evaluate alarms and hand passes to the workers.
 * stopPolling and failed starts go through tearDown, which waits for running passes, quits the
 * workers, frees the plans, flushes and releases the buffer, and ends the mail thread.
 * m_bufferMutex is shared with the HTTP threads: it guards the buffer pointer, the running flag
 * and the change counters.
 */
#include "Poller.h"

#include "Alarms.h"
#include "ChannelMQTTWorker.h"
#include "ChannelWorker.h"
#include "ConnectionManager.h"
#include "Database.h"
#include "EmailManager.h"
#include "LineReady.h"
#include "ReadBuffer.h"
#include "ReadIterations.h"
#include "SettingsManager.h"
#include "Stats.h"
#include "ThreadWorker.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QMetaObject>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QVariant>

namespace {

// Reply bodies of getAllValues when polling is off and when the buffer lock is taken.
const QByteArray kVisualModeDisabled("{\"error\":true, \"message\":\"Visual mode disabled.\"}");
const QByteArray kMutexError("{\"error\":true, \"message\":\"Mutex error\"}");
// How long a stop waits for the mail thread to end.
constexpr unsigned long kMailThreadWaitMs = 5000;
constexpr int kDefaultPollIntervalMs = 5000;

// Released in the thread the buffer belongs to (the main thread), whoever lets go of it last.
void releaseBuffer(ReadBuffer *buffer)
{
    // The last holder may be an HTTP thread that took a copy in getAllValues; then the delete is
    // posted to the buffer's own thread.
    if (buffer->thread() == QThread::currentThread())
        delete buffer;
    else
        buffer->deleteLater();
}

// For example, 90000 becomes 60000 and -5 becomes 0.
int clampedTimeout(int timeout) { return qBound(0, timeout, Poller::MaxLineTimeoutMs); }

// A port as a file holds it, never cut to 16 bits (65538 would reach port 2): out of range is 0,
// which no connection reaches.
int storedPort(const QVariant &value)
{
    const qlonglong port = value.toLongLong();
    // For example, 502 stays 502, while 65538 and 0 both give 0.
    return port >= 1 && port <= 65535 ? int(port) : 0;
}

} // namespace

Poller::Poller(ConnectionManager *connections, QObject *parent) : QObject(parent) { Q_UNUSED(connections) }

// stopPolling does nothing unless polling runs, so destroying an idle Poller only drops a pending
// start.
Poller::~Poller() { stopPolling(); }

void Poller::startInThread(ThreadWorker *worker, bool addToList, bool isMqtt)
{
    QThread *thread = new QThread;
    worker->moveToThread(thread);
    if (addToList) {
        if (!isMqtt) {
            // qobject_cast yields null for another worker type, which is then started but not
            // listed.
            if (ChannelWorker *channel = qobject_cast<ChannelWorker *>(worker))
                m_channWorkersList.append(channel);
        } else if (ChannelMQTTWorker *mqtt = qobject_cast<ChannelMQTTWorker *>(worker)) {
            m_mqttWorkersList.append(mqtt);
        }
    }
    connect(thread, &QThread::started, worker, &ThreadWorker::process);
    connect(worker, &ThreadWorker::finished, thread, &QThread::quit);
    connect(worker, &ThreadWorker::finished, worker, &QObject::deleteLater);
    // The thread object is deleted only after its loop has ended, which happens once the worker's
    // finished has quit it.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

QByteArray Poller::getAppState() const
{
    // Only m_running counts here, so a start still under way reports idle.
    return m_running.load() ? QByteArrayLiteral("{\"state\":\"running\"}") : QByteArrayLiteral("{\"state\":\"idle\"}");
}

// The reply is the same in every state.
QByteArray Poller::requestStart() const { return QByteArrayLiteral("{\"success\":true}"); }

QByteArray Poller::requestStop() const { return QByteArrayLiteral("{\"success\":true}"); }

QByteArray Poller::getAllValues()
{
    std::shared_ptr<ReadBuffer> buffer;
    {
        QMutexLocker lock(&m_bufferMutex);
        if (!m_running.load() || !m_pReadBuffer)
            return kVisualModeDisabled;
        // The copy keeps the buffer alive even if tearDown swaps it out right after the mutex is
        // released.
        buffer = m_pReadBuffer;
    }
    // A held lock is answered at once with an error instead of making the HTTP thread wait.
    if (!buffer->tryLock())
        return kMutexError;
    // Only the copy is made under the lock: the workers wait for that, not for the document.
    const ReadBuffer::Snapshot snapshot = buffer->snapshot();
    buffer->unlock();
    return ReadBuffer::toJson(snapshot);
}

template <typename Cfg>
bool Poller::addModbusChannel(QSqlDatabase &db, const QString &type, const Cfg &cfg, ReadBuffer *buffer)
{
    // Any type other than "serial" is read as TCP.
    const bool serial = type == QLatin1String("serial");
    const QString table = serial ? QStringLiteral("SerialConnections") : QStringLiteral("TCPConnections");
    const QString key = serial ? QStringLiteral("idSerialConnections") : QStringLiteral("idTCPConnections");
    QSqlQuery plan(db);
    if (!plan.exec(QStringLiteral("SELECT ModbusId, regAddr, valuesCnt, regType, regSize, valSize, idDevice, "
                                  "ReadIterations.ModbusReadFunction FROM ReadIterations JOIN Devices ON "
                                  "ReadIterations.idDevice = Devices.idDevices JOIN  %1 ON "
                                  "Devices.idOfConnection = %1.%2 WHERE "
                                  "Devices.idOfConnection = %3 AND Devices.isActive = 1 AND "
                                  "Devices.connectionType = '%4'")
                       .arg(table, key, QString::number(cfg.id), type)))
        return false;
    // A plan is parented to the Poller and listed in m_plans even when it stays empty. It is
    // deleted in tearDown, after the workers that read it have quit.
    auto *iterations = new ReadIterations(this);
    m_plans << iterations;
    while (plan.next())
        iterations->addFromQuery(&plan);
    // A connection whose active devices have no read iterations gets no worker but is still
    // counted.
    if (iterations->count() > 0)
        startInThread(new ChannelWorker(cfg, iterations, buffer), true, false);

    // Every device of the connection is counted, active or not.
    g_stats.addChannel(type, cfg.id);
    QSqlQuery devices(db);
    if (!devices.exec(QStringLiteral("SELECT idDevices FROM Devices WHERE connectionType = '%1'  AND "
                                     "idOfConnection = %2")
                          .arg(type, QString::number(cfg.id))))
        return false;
    while (devices.next())
        g_stats.addDevice(type, cfg.id, devices.value(0).toInt());
    return true;
}

bool Poller::beginConfigChange(bool import)
{
    QMutexLocker lock(&m_bufferMutex);
    // isRunning includes a start under way, so no change can begin between a start's check and its
    // reads.
    if (isRunning())
        return false;
    // Changes may overlap; with two open changes the counter is 2.
    ++m_configChanges;
    if (import)
        ++m_imports;
    return true;
}

void Poller::endConfigChange(bool import)
{
    {
        QMutexLocker lock(&m_bufferMutex);
        if (import)
            --m_imports;
        // Only the end that brings the counter to 0 starts a pending start. With 2 open, the first
        // end leaves 1 and returns; the second reaches 0 and, if m_startAfterChange is set, clears
        // it and goes on.
        if (--m_configChanges > 0 || !m_startAfterChange)
            return;
        m_startAfterChange = false;
    }
    // Queued, so the start runs from the Poller's event loop and outside the mutex, even when an
    // HTTP thread ends the change.
    QMetaObject::invokeMethod(this, &Poller::startPolling, Qt::QueuedConnection);
}

void Poller::startPolling()
{
    {
        // A start never reads a configuration that is being changed or replaced: the
        // configuration it would poll could be gone by the time its rows are archived.
        QMutexLocker lock(&m_bufferMutex);
        if (m_running.load() || m_starting.load())
            return;
        if (m_configChanges > 0) {
            m_startAfterChange = true;
            return;
        }
        // Set under the same mutex that beginConfigChange takes, so a change cannot begin while
        // this start reads.
        m_starting = true;
    }
    // Clears m_starting on every return, including each failure. On success m_running is already
    // set by then, so isRunning stays true.
    struct StartingFlag
    {
        std::atomic<bool> &flag;
        ~StartingFlag() { flag = false; }
    } starting{m_starting};

    // One connection scope for the whole start.
    Database scope;
    QSqlDatabase db = scope.handle();
    // A handle that is not open is asked for once more; if that fails too, the start ends before
    // anything has been created.
    if (!db.isOpen())
        db = scope.handle();
    if (!db.isOpen())
        return;

    // Created only once; while it exists a new start keeps it. initConfig is queued, so it runs in
    // the mail thread's event loop.
    if (!g_emailManager) {
        g_emailManager = new EmailManager();
        startInThread(g_emailManager, false, false);
        QMetaObject::invokeMethod(g_emailManager, "initConfig", Qt::QueuedConnection);
    }

    g_alarms.loadAlarms();

    QSqlQuery query(db);
    // The columns are in the order the ReadBuffer constructor reads them: parameter, device,
    // register, archive interval, unit.
    query.exec(QStringLiteral("SELECT idParameters, idDevice, regAddr, archInterval, unit FROM ConfiguredParameters "
                              "JOIN Devices ON Devices.idDevices = ConfiguredParameters.idDevice WHERE "
                              "Devices.isActive = 1"));
    {
        std::shared_ptr<ReadBuffer> buffer(new ReadBuffer(query, nullptr), releaseBuffer);
        QMutexLocker lock(&m_bufferMutex);
        // The pointer is swapped in under the mutex, but getAllValues still refuses it until
        // m_running is set below.
        m_pReadBuffer = buffer;
    }
    // The workers get the raw pointer. It stays valid because tearDown quits every worker before
    // it releases the buffer.
    ReadBuffer *buffer = m_pReadBuffer.get();
    const qint64 startTime = QDateTime::currentMSecsSinceEpoch();
    // A failing query ends the start; what it created so far goes again.
    const auto fail = [this, startTime] { tearDown(startTime); };

    // Serial connections that any device uses, active or not.
    QSqlQuery serial(db);
    // Connections whose devices are all inactive are read too; their plan comes out empty, so they
    // get statistics entries but no worker.
    if (!serial.exec(QStringLiteral("SELECT idSerialConnections,serialPort,baudRate,parity,stopBits,timeout FROM "
                                    "SerialConnections WHERE idSerialConnections IN (SELECT idOfConnection FROM "
                                    "Devices WHERE connectionType = 'serial')")))
        return fail();
    while (serial.next()) {
        ConnectionManager::SerialConnectionCfg cfg;
        cfg.id = serial.value(0).toInt();
        cfg.serialPort = serial.value(1).toString();
        cfg.baudRate = serial.value(2).toInt();
        const QString parity = serial.value(3).toString();
        // An empty parity text gives char(0); otherwise only its first character is kept.
        cfg.parity = parity.isEmpty() ? char(0) : parity.at(0).toLatin1();
        cfg.stopBits = char(serial.value(4).toInt());
        cfg.timeout = clampedTimeout(serial.value(5).toInt());
        // m_maxTimeout only grows, so waitForIdleWorkers always allows for the longest time-out
        // seen.
        if (cfg.timeout > m_maxTimeout)
            m_maxTimeout = cfg.timeout;

        if (!addModbusChannel(db, QStringLiteral("serial"), cfg, buffer))
            return fail();
    }

    QSqlQuery tcp(db);
    if (!tcp.exec(QStringLiteral("SELECT idTCPConnections,name,ip,portTCP,timeout FROM TCPConnections WHERE "
                                 "idTCPConnections IN (SELECT idOfConnection FROM Devices WHERE connectionType = "
                                 "'tcp')")))
        return fail();
    while (tcp.next()) {
        ConnectionManager::TCPConnectionCfg cfg;
        cfg.id = tcp.value(0).toInt();
        cfg.name = tcp.value(1).toString();
        cfg.ip = tcp.value(2).toString();
        cfg.portTCP = storedPort(tcp.value(3));
        cfg.timeout = clampedTimeout(tcp.value(4).toInt());
        if (cfg.timeout > m_maxTimeout)
            m_maxTimeout = cfg.timeout;

        if (!addModbusChannel(db, QStringLiteral("tcp"), cfg, buffer))
            return fail();
    }

    QSqlQuery mqtt(db);
    // Unlike serial and TCP, only MQTT connections with an active device are read.
    if (!mqtt.exec(QStringLiteral("SELECT idMQTTConnections,name,ip,port,clientid FROM MQTTConnections WHERE "
                                  "idMQTTConnections IN (SELECT idOfConnection FROM Devices WHERE "
                                  "connectionType='mqtt' AND isActive=1)")))
        return fail();
    while (mqtt.next()) {
        ConnectionManager::MQTTConnectionCfg cfg;
        cfg.id = mqtt.value(0).toInt();
        cfg.name = mqtt.value(1).toString();
        cfg.ip = mqtt.value(2).toString();
        cfg.port = quint16(storedPort(mqtt.value(3)));
        cfg.clientid = mqtt.value(4).toString();

        QSqlQuery devices(db);
        // If this query fails, the connection is left out of the statistics but still gets a
        // worker, with no topics.
        if (devices.exec(QStringLiteral("SELECT MqttTopic, MqttFormat, MqttMapping, idDevices FROM Devices WHERE "
                                        "connectionType='mqtt' AND isActive=1 AND idOfConnection=") +
                         QString::number(cfg.id))) {
            g_stats.addChannel(QStringLiteral("mqtt"), cfg.id);
            while (devices.next()) {
                const QString topic = devices.value(0).toString();
                // A device without a topic is skipped and not counted.
                if (topic.isEmpty())
                    continue;
                const int idDevice = devices.value(3).toInt();
                g_stats.addDevice(QStringLiteral("mqtt"), cfg.id, idDevice);
                // When two devices share a topic, the hashes keep the later device's id, format
                // and mapping, while topics lists the topic twice.
                cfg.idDeviceByTopic.insert(topic, idDevice);
                cfg.topics << topic;
                cfg.formatByTopic.insert(topic, devices.value(1).toString());
                cfg.mappingByTopic.insert(topic, devices.value(2).toString());
            }
        }
        startInThread(new ChannelMQTTWorker(cfg, buffer), true, true);
    }

    {
        QMutexLocker lock(&m_bufferMutex);
        // Set only after every worker has started; from here getAllValues serves values.
        m_running = true;
    }
    m_pTimer = new QTimer(this);
    connect(m_pTimer, &QTimer::timeout, this, &Poller::visualTimerTimeout);
    const int interval = g_settings.modbusPollInterval.load();
    // The interval is read once per start; 0 or a negative setting gives 5000 ms.
    m_pTimer->start(interval > 0 ? interval : kDefaultPollIntervalMs);
}

void Poller::visualTimerTimeout()
{
    // One timestamp is shared by every worker of the tick.
    const qint64 t = QDateTime::currentMSecsSinceEpoch();
    // A tick whose alarms are still being evaluated skips them, as one whose lock is taken.
    if (!g_alarms.isEvaluating() && g_alarms.tryLock()) {
        g_alarms.updateValues(m_pReadBuffer.get());
        g_alarms.checkAlarms();
        g_alarms.unlock();
    }
    // A worker whose previous pass still runs is left out: no pass is ever queued twice.
    for (ChannelWorker *worker : qAsConst(m_channWorkersList))
        worker->queuePass(t);
    for (ChannelMQTTWorker *worker : qAsConst(m_mqttWorkersList))
        QMetaObject::invokeMethod(worker, "visualTimerExpired", Qt::AutoConnection, Q_ARG(qint64, t));
}

void Poller::pauseTicks()
{
    // Without a timer polling does not run, and there are no passes to wait for.
    if (!m_pTimer)
        return;
    m_pTimer->stop();
    waitForIdleWorkers();
}

void Poller::resumeTicks()
{
    // start() without an argument reuses the interval given at start.
    if (m_pTimer && !m_pTimer->isActive())
        m_pTimer->start();
}

void Poller::stopPolling()
{
    {
        QMutexLocker lock(&m_bufferMutex);
        // Cleared even when idle, so a start waiting for a configuration change is dropped.
        m_startAfterChange = false;
        if (!m_running.load())
            return;
        m_running = false;
    }
    // Deleted before tearDown, so no tick can queue a pass for a worker that is being quit.
    delete m_pTimer;
    m_pTimer = nullptr;
    tearDown(QDateTime::currentMSecsSinceEpoch());
}

void Poller::waitForIdleWorkers()
{
    // The bound of the passes' time-outs, but passes that end early end the wait early.
    const qint64 bound = 1001LL * (qint64(m_maxTimeout) + 1500);
    const QDeadlineTimer deadline(bound);
    for (;;) {
        bool allIdle = true;
        for (ChannelWorker *worker : qAsConst(m_channWorkersList)) {
            // The first worker that is not ready ends the scan; the loop then sleeps StopPollMs
            // (20 ms) and checks again.
            if (!g_lineReady.isReady(worker->readyKey())) {
                allIdle = false;
                break;
            }
        }
        // An empty worker list counts as idle, so the wait returns at once.
        if (allIdle || deadline.hasExpired())
            return;
        QThread::msleep(StopPollMs);
    }
}

void Poller::tearDown(qint64 timestamp)
{
    waitForIdleWorkers();
    // Each quit returns after the worker's session breaks, with its line closed.
    for (ChannelWorker *worker : qAsConst(m_channWorkersList))
        worker->quit(timestamp);
    m_channWorkersList.clear();
    qDebug() << "clear m_channWorkersList";
    for (ChannelMQTTWorker *worker : qAsConst(m_mqttWorkersList))
        worker->quit(timestamp);
    m_mqttWorkersList.clear();

    // No worker stores any more.
    qDeleteAll(m_plans);
    m_plans.clear();
    std::shared_ptr<ReadBuffer> buffer;
    {
        QMutexLocker lock(&m_bufferMutex);
        // The swap under the mutex stops new getAllValues calls from taking the buffer; a call
        // that already holds a copy keeps it alive.
        buffer.swap(m_pReadBuffer);
    }
    if (buffer) {
        // Pending archive rows are written while the buffer is still alive. reset then drops this
        // reference, and releaseBuffer deletes it now or later.
        buffer->flushArchive();
        buffer.reset();
        qDebug() << "deleteLater m_pReadBuffer";
    }
    g_alarms.clear();
    qDebug() << "clear g_alarms";
    g_stats.clear();
    stopMailWorker();
}

void Poller::stopMailWorker()
{
    EmailManager *mail = g_emailManager;
    // Cleared first, so a later start creates a new mail manager.
    g_emailManager = nullptr;
    if (!mail)
        return;
    QThread *thread = mail->thread();
    mail->stop();
    // The thread object is released by a deferred delete in this thread, so it is still there.
    if (thread == QThread::currentThread() || !thread->wait(kMailThreadWaitMs))
        mail->deleteLater();
}
