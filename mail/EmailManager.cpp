/*
 * Keeps an in-memory queue of outgoing HTML mails and delivers it from a worker thread through one
 * SmtpClient built from the stored SMTP settings. process starts a timer whose ticks run
 * checkQueue, which hands each queued mail to sendEmail. addMail2Queue may be called from other
 * threads, so queue changes go through queueMutex with timed try-locks. Until initConfig has run
 * there is no client, so checkQueue and sendEmail do nothing. stop raises m_stopping, which ends
 * the queue walk and, as the client's cancel flag, cuts short any wait for the server; the thread
 * is then ended from inside itself.
 */
#include "EmailManager.h"

#include "EmailAddress.h"
#include "Logs.h"
#include "MimeHtml.h"
#include "MimeMessage.h"
#include "SMTPManager.h"
#include "SmtpClient.h"

#include <QSslCertificate>
#include <QThread>
#include <QTimer>

EmailManager *g_emailManager = nullptr;

// Milliseconds between queue checks; not const, so it can be changed before process starts the
// timer.
int EmailManager::queueTickIntervalMs = 10000;

namespace {

// A timed try-lock that lets go on every way out of its scope.
class TimedLock
{
public:
    // Tries to take the mutex for up to timeoutMs; on failure locked() is false and nothing is
    // released later.
    TimedLock(QMutex &mutex, int timeoutMs) : m_mutex(mutex), m_locked(mutex.tryLock(timeoutMs)) {}
    ~TimedLock() { unlock(); }
    TimedLock(const TimedLock &) = delete;
    TimedLock &operator=(const TimedLock &) = delete;
    bool locked() const { return m_locked; }
    // May be called early or more than once: only a held lock is released, and the flag is cleared
    // so the destructor does not unlock twice.
    void unlock()
    {
        if (m_locked)
            m_mutex.unlock();
        m_locked = false;
    }

private:
    QMutex &m_mutex;
    bool m_locked;
};

} // namespace

void EmailManager::registerMetaType()
{
    qRegisterMetaType<EmailManager::Mail2Send>("EmailManager::Mail2Send");
}

EmailManager::EmailManager() : ThreadWorker(nullptr)
{
    registerMetaType();
}

EmailManager::~EmailManager()
{
    delete smtpClient;
    smtpClient = nullptr;
}

void EmailManager::stop()
{
    // Set first, so a send in progress sees the flag through the client's cancel pointer before
    // the queued call runs.
    m_stopping.store(true);
    // Called from the poller's thread; the timer belongs to the mail thread and may not exist yet.
    QMetaObject::invokeMethod(this, &EmailManager::finishInThread, Qt::QueuedConnection);
}

void EmailManager::finishInThread()
{
    if (queueTimer) {
        queueTimer->stop();
        queueTimer->deleteLater();
        queueTimer = nullptr;
    }
    // The thread object lives in the poller's thread, which blocks in its wait for this thread:
    // a quit queued to it by finished() would come too late, so the loop is ended from here.
    QThread::currentThread()->quit();
    emit finished();
}

void EmailManager::initConfig()
{
    const SMTPManager::SMTPSettings settings = g_smtpManager.readSMTPSettings();
    serverName = settings.serverName;
    port = settings.port;
    security = qint16(settings.security);
    username = settings.username;
    password = settings.password;
    sourceEmailAddress = settings.sourceEmailAddress;
    // Both the server and the sender address are required; without them addMail2Queue refuses
    // mails, though a client is still built.
    configured = !serverName.isEmpty() && !sourceEmailAddress.isEmpty();

    // The old client is released with deleteLater, so the event loop destroys it rather than this
    // call.
    if (smtpClient) {
        smtpClient->deleteLater();
        smtpClient = nullptr;
    }
    smtpClient = new SmtpClient(serverName, port, SmtpClient::ConnectionType(security));
    smtpClient->setUser(username);
    smtpClient->setPassword(password);
    // Ties every wait of the client to m_stopping, so stop ends a slow dialogue as if it had timed
    // out.
    smtpClient->setCancelFlag(&m_stopping);
    SmtpClient *client = smtpClient;
    connect(client, &SmtpClient::updateSelfSignedCert, client,
            [client](const QSslCertificate &certificate) { SMTPManager::logTrustedCertificate(*client, certificate); });
}

void EmailManager::process()
{
    queueTimer = new QTimer(this);
    connect(queueTimer, &QTimer::timeout, this, &EmailManager::checkQueue);
    queueTimer->start(queueTickIntervalMs);
}

void EmailManager::addMail2Queue(EmailManager::Mail2Send newMail)
{
    if (!configured) {
        Logs::addLog(Logs::Warn, tr("SMTP not configured."));
        return;
    }
    TimedLock lock(queueMutex, 5000);
    if (!lock.locked())
        return;
    // Once MaxQueuedMails are waiting, further mails are discarded without a log entry; a lock not
    // taken within 5 s drops the mail the same way.
    if (queue.size() < MaxQueuedMails)
        queue.append(newMail);
}

void EmailManager::checkQueue()
{
    if (!smtpClient)
        return;
    int index = 0;
    while (index < queue.size() && !m_stopping.load()) {
        const int before = queue.size();
        sendEmail(index);
        // A sent or dropped mail shrinks the queue, so the same index then points at the next one;
        // a kept mail or a missed lock moves the index on. Example: three mails, the first is sent
        // and leaves two at index 0, the next fails once and index becomes 1.
        if (queue.size() >= before)
            ++index;
    }
}

bool EmailManager::sendEmail(int mailIdx)
{
    if (!smtpClient)
        return false;

    // The mail is copied under a short lock so that the slow SMTP dialogue runs without holding
    // queueMutex.
    Mail2Send mail;
    {
        TimedLock lock(queueMutex, 500);
        if (!lock.locked())
            return false;
        if (mailIdx < 0 || mailIdx >= queue.size())
            return false;
        mail = queue.at(mailIdx);
    }

    MimeMessage message(true);
    EmailAddress sender(sourceEmailAddress, QStringLiteral("Dalvoran"));
    message.setSender(&sender);
    for (const QString &address : qAsConst(mail.recipients))
        message.addRecipient(new EmailAddress(address, QString(), &message), MimeMessage::To);
    message.setSubject(mail.subject);
    MimeHtml html(QStringLiteral("<!DOCTYPE html><html><head><meta http-equiv=\"Content-Type\" "
                                 "content=\"text/html; charset=UTF-8\" /></head><body>") +
                  mail.body + QStringLiteral("</body></html>"));
    message.addPart(&html);

    QString errorText;
    bool sent = false;
    if (!smtpClient->connectToHost())
        errorText = tr("Failed to connect to SMTP server.");
    else if (!smtpClient->login())
        errorText = tr("Failed to login.");
    else {
        sent = smtpClient->sendMail(message);
        // One message goes to all recipients or to none: the event names the address to mend.
        if (!sent && !smtpClient->getRefusedRecipient().isEmpty())
            errorText = tr("Recipient %1 refused: %2")
                            .arg(smtpClient->getRefusedRecipient(), smtpClient->getRefusalReply());
    }

    bool dropped = false;
    bool updated = false;
    {
        // If this lock is not taken, the queue is left as it was and the mail stays for the next
        // tick; then no QUIT is sent and nothing is logged.
        TimedLock lock(queueMutex, 2000);
        if (lock.locked()) {
            updated = true;
            if (sent) {
                if (mailIdx < queue.size())
                    queue.removeAt(mailIdx);
            } else if (mailIdx < queue.size()) {
                Mail2Send &queued = queue[mailIdx];
                ++queued.sendAttempts;
                // sendAttempts counts failures: the first and second keep the mail, the third
                // removes it and logs the warning.
                if (queued.sendAttempts > 2) {
                    queue.removeAt(mailIdx);
                    dropped = true;
                }
            }
        }
    }

    if (updated && sent) {
        try {
            smtpClient->quit();
        } catch (const SmtpClient::SendMessageTimeoutException &) {
            // The server has the mail already; a QUIT that cannot be written changes nothing.
        }
        Logs::addLog(Logs::Info, tr("Mail send"));
    } else if (dropped) {
        Logs::addLog(Logs::Warn, tr("Unable to send mail.") + QStringLiteral(" (") + errorText + QLatin1Char(')'));
    }
    // Runs after every attempt, so each mail gets its own connection.
    smtpClient->disconnect();
    return sent;
}
