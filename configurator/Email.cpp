/*
 * Takes a support message from a request, checks it, and mails it through the curl tool over
 * SMTPS. sendEmail serializes callers with m_sendLock and keeps a minimum gap between mails, using
 * the time saved in the default QSettings store. It also caps the mails sent per run with
 * m_sendCount, then pulls seven fields out of the json parameter and hands them to send. send
 * reads the server settings from the INI file at m_configPath, writes the mail to a file, and runs
 * curl on it, recording any failure in the error file through writeErrorFile. Only the exact ok
 * reply of send raises the count and saves the time.
 */
#include "Email.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>

namespace vexo {

namespace {

const char kMessageFile[] = "emailMessage.txt";
const char kErrorFile[] = "emailError.txt";
// Maximum length of each extracted field, by the field's position: name, surname, email, company,
// phone, active module, message.
const int kFieldLimits[] = {20, 30, 30, 50, 25, 20, 2000};

// A value in curl's config syntax: quoted, with backslash and quote escaped.
QByteArray curlQuoted(const QString &text)
{
    // Example: user:pa"ss becomes "user:pa\"ss". Backslashes are doubled first, so the backslash
    // added before a quote is not doubled again.
    QByteArray out = text.toUtf8();
    out.replace('\\', "\\\\").replace('"', "\\\"");
    return '"' + out + '"';
}

} // namespace

// Static and atomic, so every Email shares one value and another thread may change it while a send
// runs.
std::atomic<int> Email::s_toolTimeoutMs{30000};
// How long a call over the per-run cap waits before it answers.
std::atomic<int> Email::s_capWaitMs{1500};

// The path is only read later, by send, when it opens the INI file.
Email::Email(const QString &configPath, QObject *parent) : QObject(parent), m_configPath(configPath) {}

// Overwrites the error file with the latest failure only. If the file cannot be opened, the text
// is dropped without any report.
void Email::writeErrorFile(const QString &text)
{
    QFile file(QString::fromLatin1(kErrorFile));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(text.toUtf8());
}

// Answers, in this order: a time reply while the gap has not passed, a silent ok once the cap is
// reached, a parameter or err2 reply for a bad json field, and otherwise whatever send answers.
QByteArray Email::sendEmail(const t_GetArray &params)
{
    // One send at a time, the time check included, so two calls never both pass it.
    QMutexLocker locker(&m_sendLock);
    const QDateTime now = QDateTime::currentDateTime();
    QSettings store;
    const QDateTime last = store.value(QStringLiteral("time")).toDateTime();
    if (last.isValid()) {
        const qint64 seconds = last.secsTo(now);
        // A stored time in the future gives a negative difference and does not block. Example: a
        // mail sent 10 s ago answers timeleft MinSecondsBetweenMails - 10.
        if (seconds >= 0 && seconds < MinSecondsBetweenMails)
            return "{\"status\":\"time\",\"timeleft\":\"" + QByteArray::number(MinSecondsBetweenMails - seconds) + "\"}";
    }
    // Past the cap, the call waits and answers ok without sending anything and without touching
    // the store.
    if (m_sendCount >= MaxMailsPerRun) {
        QThread::msleep(ulong(s_capWaitMs.load()));
        return QByteArrayLiteral("{\"status\":\"ok!\"}");
    }
    bool twice = false;
    const QByteArray sent = RequestParams::raw(params, "json", &twice);
    // The json parameter must appear exactly once.
    if (!RequestParams::has(params, "json") || twice)
        return QByteArrayLiteral("{\"error\":\"Parameter error!\"}");

    const QByteArray decoded = QByteArray::fromPercentEncoding(sent);
    // Checked on the bytes before UTF-8 conversion, so an encoded %00 is refused.
    if (decoded.contains('\0'))
        return QByteArrayLiteral("{\"error\":\"err2!\"}");
    QString json = QString::fromUtf8(decoded);
    // All braces and quotes are dropped, including any inside a value.
    json.remove(QLatin1Char('{')).remove(QLatin1Char('}')).remove(QLatin1Char('"'));
    const QStringList pieces = json.split(QLatin1Char(','));
    QStringList fields;
    for (int i = 0; i < 7; ++i) {
        // Only the text between the first and second colon is kept, and a comma inside a value
        // ends it. Example: {"name":"Ann","surname":"Lee",...} gives the pieces name:Ann and
        // surname:Lee, and the fields Ann and Lee. Fewer than seven pieces, or a piece with no
        // colon, is refused.
        const QStringList parts = i < pieces.size() ? pieces.at(i).split(QLatin1Char(':')) : QStringList();
        if (parts.size() < 2)
            return QByteArrayLiteral("{\"error\":\"Parameter error!\"}");
        fields << parts.at(1);
    }
    for (int i = 0; i < 7; ++i) {
        const QString &field = fields.at(i);
        // A line break would start a header of its own in the mail.
        if (field.size() > kFieldLimits[i] || field.contains(QLatin1Char('\r')) || field.contains(QLatin1Char('\n')) ||
            field.contains(QChar(0)))
            return QByteArrayLiteral("{\"error\":\"err2!\"}");
    }
    // A literal backslash-n pair in the message, as sent in JSON text, becomes a space.
    fields[6].replace(QLatin1String("\\n"), QLatin1String(" "));

    const QByteArray reply = send(fields);
    // Only a real send counts toward the cap and restarts the gap; failures leave the store as it
    // was.
    if (reply == "{\"status\":\"ok!\"}") {
        ++m_sendCount;
        store.setValue(QStringLiteral("time"), now);
        store.setValue(QStringLiteral("how_many_email_send"), m_sendCount);
        store.sync();
    }
    return reply;
}

QByteArray Email::send(const QStringList &fields)
{
    // Every failure answers this same reply; the cause goes only to the error file.
    const QByteArray failed = QByteArrayLiteral("{\"status\":\"err!\"}");
    QSettings config(m_configPath, QSettings::IniFormat);
    config.beginGroup(QStringLiteral("supportMail"));
    const QString host = config.value(QStringLiteral("host")).toString();
    if (host.isEmpty()) {
        writeErrorFile(QStringLiteral("The support mail is not configured: config.ini has no host in the group "
                                      "supportMail.\n"));
        return failed;
    }
    // 465 is the usual SMTPS port, used when the INI file gives none.
    const int port = config.value(QStringLiteral("port"), 465).toInt();
    const QString caFile = config.value(QStringLiteral("caFile")).toString();
    const QString from = config.value(QStringLiteral("from")).toString();
    const QString to = config.value(QStringLiteral("to")).toString();
    const QString user = config.value(QStringLiteral("user")).toString();
    const QString password = config.value(QStringLiteral("password")).toString();

    QFile message(QString::fromLatin1(kMessageFile));
    // Truncate discards the earlier mail before this one is written.
    if (!message.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
        // Never send what an earlier call left there.
        QFile::remove(QString::fromLatin1(kMessageFile));
        writeErrorFile(QStringLiteral("Cannot write %1: %2\n").arg(QLatin1String(kMessageFile), message.errorString()));
        return failed;
    }
    const QString crlf = QStringLiteral("\r\n");
    // Headers and body are joined with CRLF, as mail needs, and the blank line ends the headers.
    // Fields 0 and 1 form the subject. The check in sendEmail keeps line breaks out of them, so no
    // header can be added.
    const QString text = QStringLiteral("Subject: ") + fields.at(0) + QLatin1Char(' ') + fields.at(1) +
                         QStringLiteral(" sent a message.") + crlf + QStringLiteral("MIME-Version: 1.0") + crlf +
                         QStringLiteral("Content-Transfer-Encoding: 8bit") + crlf +
                         QStringLiteral("Content-Type: text/plain;charset=utf-8") + crlf + crlf +
                         QStringLiteral("Client name   ") + fields.at(0) + crlf + QStringLiteral("Client surname   ") +
                         fields.at(1) + crlf + QStringLiteral("Client email   ") + fields.at(2) + crlf +
                         QStringLiteral("Client company   ") + fields.at(3) + crlf + QStringLiteral("Client phone   ") +
                         fields.at(4) + crlf + QStringLiteral("Client Vexo version   0.3.4") + crlf +
                         QStringLiteral("Client Vexo active module   ") + fields.at(5) + crlf +
                         QStringLiteral("Client message   ") + crlf + fields.at(6) + crlf;
    const QByteArray bytes = text.toUtf8();
    // A short write or a failed flush removes the file, so curl never uploads half a mail.
    const bool written = message.write(bytes) == bytes.size() && message.flush();
    message.close();
    if (!written) {
        QFile::remove(QString::fromLatin1(kMessageFile));
        writeErrorFile(QStringLiteral("Cannot write %1\n").arg(QLatin1String(kMessageFile)));
        return failed;
    }

    // Each option goes as its own argument, not through a shell, so host, from and to are never
    // split or interpreted.
    QStringList args{QStringLiteral("--silent"), QStringLiteral("--show-error"), QStringLiteral("--ssl-reqd"),
                     QStringLiteral("--url"), QStringLiteral("smtps://%1:%2").arg(host).arg(port),
                     QStringLiteral("--mail-from"), from, QStringLiteral("--mail-rcpt"), to,
                     QStringLiteral("--upload-file"), QString::fromLatin1(kMessageFile)};
    if (!caFile.isEmpty())
        args << QStringLiteral("--cacert") << caFile;
    // The login goes in on standard input, never on a command line that others can read.
    args << QStringLiteral("--config") << QStringLiteral("-");
    QProcess tool;
    // curl is looked up on the PATH. If it is missing, waitForStarted fails below.
    tool.start(QStringLiteral("curl"), args);
    if (!tool.waitForStarted(10000)) {
        writeErrorFile(QStringLiteral("curl could not be started: %1\n").arg(tool.errorString()));
        return failed;
    }
    if (!user.isEmpty())
        tool.write("user = " + curlQuoted(user + QLatin1Char(':') + password) + '\n');
    // Closing standard input ends the config that curl reads from "-". Without it, curl would wait
    // for more input until the timeout.
    tool.closeWriteChannel();
    const bool finished = tool.waitForFinished(s_toolTimeoutMs);
    QByteArray errors = tool.readAllStandardError();
    // Only the text before the first NUL byte is kept for the error file.
    const int zero = errors.indexOf('\0');
    if (zero >= 0)
        errors.truncate(zero);
    const QString errorText = QString::fromLatin1(errors);
    if (!finished) {
        // After a timeout, the process is killed and briefly waited for, so no curl is left
        // running.
        tool.kill();
        tool.waitForFinished(5000);
        writeErrorFile(errorText + QStringLiteral("curl did not finish within %1 ms\n").arg(s_toolTimeoutMs.load()));
        return failed;
    }
    // Even with exit code 0, curl's own messages on standard error count as a failure.
    if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0 || errorText.contains(QLatin1String("'curl'")) ||
        errorText.contains(QLatin1String("curl:"))) {
        // With no error text, the file records the exit code or, after a crash, the number that
        // QProcess reports as exitCode.
        writeErrorFile(errorText.isEmpty() ? QStringLiteral("curl ended with %1 %2\n")
                                                 .arg(tool.exitStatus() == QProcess::NormalExit ? QStringLiteral("exit code")
                                                                                                : QStringLiteral("a crash, signal"))
                                                 .arg(tool.exitCode())
                                           : errorText);
        return failed;
    }
    return QByteArrayLiteral("{\"status\":\"ok!\"}");
}

} // namespace vexo
