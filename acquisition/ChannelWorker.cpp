/*
 * Drives the Modbus polling of one serial or TCP connection from the worker's own thread. The
 * constructor marks the worker busy in g_lineReady, and process() creates the line and marks it
 * idle. queuePass claims the idle flag and queues visualTimerExpired, which reads every block of
 * the plan, flags the blocks of a failed device, collects per-device statistics and sets the flag
 * idle again. quit() sets m_quitting so that a running pass skips its remaining blocks, then runs
 * finishInThread in the worker's thread, which writes session-break rows, closes the line and
 * emits finished().
 */
#include "ChannelWorker.h"

#include "LineReady.h"
#include "ModbusSerialLine.h"
#include "ModbusTCPLine.h"
#include "ReadBuffer.h"
#include "ReadIterations.h"
#include "SettingsManager.h"
#include "Stats.h"
#include "ValueFlag.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QThread>

namespace {
// Blocks of this type are placeholders of the plan: never read, never flagged.
constexpr int kSkippedRegType = 18;
} // namespace

ChannelWorker::ChannelWorker(const ConnectionManager::SerialConnectionCfg &cfg, ReadIterations *plan,
                             ReadBuffer *buffer)
    : ThreadWorker(nullptr), m_type(QStringLiteral("serial")), m_serialCfg(cfg), m_pReadIterations(plan),
      m_pBuffer(buffer)
{
    notIdleYet();
}

ChannelWorker::ChannelWorker(const ConnectionManager::TCPConnectionCfg &cfg, ReadIterations *plan,
                             ReadBuffer *buffer)
    : ThreadWorker(nullptr), m_type(QStringLiteral("tcp")), m_tcpCfg(cfg), m_pReadIterations(plan),
      m_pBuffer(buffer)
{
    notIdleYet();
}

void ChannelWorker::notIdleYet()
{
    // The worker of an earlier polling run of this connection left the flag idle. Were a pass
    // claimed on it before process() has set up the line, process() would mark the worker idle
    // while that pass still waits, and a second pass or a stop would be let in.
    g_lineReady.setReady(readyKey(), false);
}

ChannelWorker::~ChannelWorker()
{
    // The line is normally released by finishInThread, which nulls m_pLine, so this only closes a
    // line that quit() never reached.
    if (m_pLine) {
        m_pLine->disconnectLine();
        delete m_pLine;
        m_pLine = nullptr;
    }
}

QString ChannelWorker::lineKey() const
{
    return m_type == QLatin1String("serial") ? m_serialCfg.serialPort : m_tcpCfg.ip;
}

QString ChannelWorker::readyKey() const
{
    // For example, port COM3 on connection 5 gives "COM3#serial#5", so two connections on one line
    // still get flags of their own.
    return lineKey() + QLatin1Char('#') + m_type + QLatin1Char('#') + QString::number(connectionId());
}

int ChannelWorker::connectionId() const
{
    return m_type == QLatin1String("serial") ? m_serialCfg.id : m_tcpCfg.id;
}

bool ChannelWorker::queuePass(qint64 timestamp)
{
    // The claim fails while a pass is queued or running, so at most one pass waits per worker.
    if (!g_lineReady.claim(readyKey()))
        return false;
    // If the call cannot be queued, the claim is undone; otherwise the flag would stay busy and no
    // later tick could queue a pass.
    if (!QMetaObject::invokeMethod(this, "visualTimerExpired", Qt::QueuedConnection, Q_ARG(qint64, timestamp))) {
        g_lineReady.setReady(readyKey(), true);
        return false;
    }
    return true;
}

qint64 ChannelWorker::blockPauseMs()
{
    // For example, modbusIterDelay 100 gives 120 ms, and a setting of -50 gives -30, which is
    // clamped to 0.
    const qint64 pause = qint64(g_settings.modbusIterDelay.load()) + 20;
    return pause > 0 ? pause : 0;
}

int ChannelWorker::addressStep(const ReadIteration &block)
{
    // Only 16-bit registers holding 32-bit values take two addresses each, so value j of such a
    // block sits at regAddr + 2j.
    return (block.regSize == 16 && block.valSize == 32) ? 2 : 1;
}

void ChannelWorker::pauseUnlessQuitting(qint64 ms)
{
    // In slices, so that a stop does not sit out a long pause before the pass can end.
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // The remaining time is in microseconds. For example, a 120 ms pause after 30 ms elapsed
        // leaves 90000 µs, slept as 50000 and then the rest.
        const qint64 leftUs = ms * 1000 - timer.nsecsElapsed() / 1000;
        if (leftUs <= 0 || m_quitting)
            return;
        // Each sleep is at most 50 ms, which bounds how long a stop waits for the pause to notice
        // m_quitting.
        QThread::usleep(static_cast<unsigned long>(qMin<qint64>(leftUs, 50000)));
    }
}

void ChannelWorker::process()
{
    qDebug().noquote() << "Hello World from " + lineKey();
    if (m_type == QLatin1String("serial"))
        m_pLine = new ModbusSerialLine(m_serialCfg, nullptr);
    else
        m_pLine = new ModbusTCPLine(m_tcpCfg, nullptr);
    // A failed connect is not reported: every failed read connects again.
    m_pLine->connectLine();
    // The flag becomes idle only now that m_pLine exists, which completes the busy state set by
    // notIdleYet.
    g_lineReady.setReady(readyKey(), true);
}

void ChannelWorker::handOverStats(int deviceId, const StatRecord &record)
{
    g_stats.updateStats(m_type, connectionId(), deviceId, record);
}

void ChannelWorker::visualTimerExpired(qint64 timestamp)
{
    const QString key = readyKey();
    // The flag stays busy for the whole pass and is set idle again on both exits: the empty-plan
    // return and the end of the loop.
    g_lineReady.setReady(key, false);
    const int n = m_pReadIterations ? m_pReadIterations->count() : 0;
    if (n == 0) {
        g_lineReady.setReady(key, true);
        return;
    }
    // Statistics accumulate in one record while consecutive blocks belong to the same idDevice.
    int curDeviceId = m_pReadIterations->at(0).idDevice;
    StatRecord record;
    int lastFailedModbusId = -1;
    int lastFailedResult = 0;
    bool endedEarly = false;

    for (int i = 0; i < n; ++i) {
        const ReadIteration &block = m_pReadIterations->at(i);
        if (block.regType == kSkippedRegType)
            continue;
        // After quit() or without a line, the remaining blocks are skipped without a read and
        // without error rows.
        if (m_quitting || !m_pLine) {
            qDebug() << "**** connection marked for deletion (readRegisters skipped)";
            continue;
        }
        // Only the most recently failed ModbusId is remembered. Its later blocks get the same flag
        // without a read, so a silent device costs one time-out per pass.
        if (block.ModbusId == lastFailedModbusId) {
            markBlockError(block, m_pBuffer, timestamp, lastFailedResult);
            continue;
        }
        // The pause comes before every block after plan index 0, even when the blocks before it
        // were skipped.
        if (i > 0) {
            pauseUnlessQuitting(blockPauseMs());
            if (m_quitting) {
                qDebug() << "**** connection marked for deletion (readRegisters skipped)";
                continue;
            }
        }
        // If g_stats is not locked in time, the record and curDeviceId stay as they are, so the
        // new device's counts are added to the previous device's record until a later hand-over
        // succeeds.
        if (block.idDevice != curDeviceId && g_stats.tryLock()) {
            handOverStats(curDeviceId, record);
            g_stats.unlock();
            record = StatRecord();
            curDeviceId = block.idDevice;
        }

        ++record.poolsCnt;
        QElapsedTimer elapsed;
        elapsed.start();
        // readBlock stores the values of a good reply into the buffer itself.
        const int result = m_pLine->readBlock(block, m_pBuffer, timestamp, 0);
        if (result == ModbusLine::Success || result == ModbusLine::BufferBusy) {
            // A busy buffer is no fault of the device: the reply was good, nothing was stored.
            ++record.validRespCnt;
        } else {
            lastFailedModbusId = block.ModbusId;
            lastFailedResult = result;
            // Flagged a second time, each value would be offered to the archive twice.
            if (!ModbusLine::flagsFailedBlock(result))
                markBlockError(block, m_pBuffer, timestamp, result);
            // When stopping, the reconnect is skipped, and endedEarly keeps the partial record
            // from being handed over.
            if (m_quitting) {
                endedEarly = true;
                break;
            }
            // The line is reconnected so that the next device's block does not start on a line
            // left in a failed state.
            m_pLine->disconnectLine();
            m_pLine->connectLine();
        }
        const qint64 d = elapsed.elapsed();
        record.lastRespTime = d;
        // This is a running halving average. For example, an average of 100 and a new 40 ms give
        // 70. A stored 0 counts as no sample yet, so the next time replaces it.
        record.avgRespTime = record.avgRespTime == 0 ? qint32(d) : qint32((qint64(record.avgRespTime) + d) / 2);
    }

    if (!endedEarly && !m_quitting && g_stats.tryLock()) {
        handOverStats(curDeviceId, record);
        g_stats.unlock();
    }
    g_lineReady.setReady(key, true);
}

void ChannelWorker::markBlockError(const ReadIteration &block, ReadBuffer *buffer, qint64 timestamp, int code)
{
    if (!buffer)
        return;
    // Every value address of the block gets the value 0 with the flag mapped from the result code.
    const int flag = ValueFlag::fromLineResult(code);
    const int step = addressStep(block);
    // If the buffer's lock is not had within its wait, the block's error rows are dropped.
    if (!buffer->tryLock())
        return;
    for (int j = 0; j < block.valuesCnt; ++j)
        buffer->storeValue(block.idDevice, block.regAddr + j * step, 0.0, timestamp, flag, 0, false);
    buffer->unlock();
}

void ChannelWorker::insertSessionBreaks(qint64 timestamp)
{
    // With nothing archived there is nothing to mark a break in, so no rows are written.
    if (!m_pBuffer || !m_pReadIterations || m_pBuffer->archivedCount() == 0)
        return;
    for (int i = 0; i < m_pReadIterations->count(); ++i) {
        const ReadIteration &block = m_pReadIterations->at(i);
        const int step = addressStep(block);
        // The lock is taken per block, so a block whose lock is not had is skipped while the
        // others still get their rows.
        if (!m_pBuffer->tryLock())
            continue;
        for (int j = 0; j < block.valuesCnt; ++j)
            m_pBuffer->insertSessionBreakValue(block.idDevice, block.regAddr + j * step, 0.0, timestamp,
                                               ValueFlag::SessionBreak, 0);
        m_pBuffer->unlock();
    }
}

void ChannelWorker::quit(qint64 timestamp)
{
    // The exchange makes every call after the first return at once.
    if (m_finished.exchange(true))
        return;
    m_quitting = true;
    QThread *own = thread();
    // A blocking queued call into the caller's own thread would deadlock, and one into a thread
    // that no longer runs would never be served, so both cases run directly.
    if (own == QThread::currentThread() || !own->isRunning()) {
        finishInThread(timestamp);
        return;
    }
    // Queued behind the pass that may still be reading, so the line is never closed under a read.
    QMetaObject::invokeMethod(this, "finishInThread", Qt::BlockingQueuedConnection, Q_ARG(qint64, timestamp));
}

void ChannelWorker::finishInThread(qint64 timestamp)
{
    if (m_pLine) {
        // Break rows and the close happen only when a line was created, that is, after process()
        // ran.
        insertSessionBreaks(timestamp + 1000);
        m_pLine->disconnectLine();
        m_pLine->deleteLater();
        m_pLine = nullptr;
    }
    // finished() is emitted even when no line existed, so the thread still ends.
    emit finished();
}
