/*
 * Downloads update files from an update server and installs them over the document root, answering
 * the browser's three updater calls. Connection threads call the public methods, which hand their
 * work to the object's own thread through callInOwnerThread and wait a bounded time for a JSON
 * answer. Starting an update empties a marked temporary folder and runs a chain: one file-list
 * request per module, one request per listed file saved below the temporary folder, then a copy of
 * that tree over the document root. Each step begins only when the previous reply has finished.
 * m_state is 1 while the chain runs, and storeResult ends it with the JSON that getUpdateStatus
 * reports.
 */
#include "Updates.h"

#include "HttpRequest.h"
#include "ScriptLiteral.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWaitCondition>

#include <cstdio>
#include <memory>

namespace {

// Fixed JSON replies handed back to the browser as they are.
const QByteArray g_parameterError = R"({"error":"Parameter error!"})";
const QByteArray g_connectError = R"({"error":"Unable to connect with server!"})";
const QByteArray g_started = R"({"ok":"Update started"})";
const QByteArray g_diskError = R"({"error":"Unable to write to disk!"})";
const QByteArray g_inProgress = R"({"ok":"In progress"})";
const QByteArray g_replyError = R"({"error":"Reply error!"})";
const QByteArray g_completed = R"({"ok":"Completed correctly."})";

// How long a connection thread waits for the main thread beyond the work's own time-out.
constexpr int g_ownerMarginMs = 5000;

// A call carried out by the owner thread for a waiting caller. A caller that gave up marks it
// abandoned: work not yet begun is then skipped and a late answer is dropped.
struct OwnerCall
{
    QMutex mutex;
    QWaitCondition answered;
    bool done = false;
    bool abandoned = false;
    QByteArray value;
    // Set only while the owner thread waits in a nested loop on its own call, so that done can end
    // that loop.
    QPointer<QEventLoop> loop;
};

// Only an absolute http or https URL with a host passes; the default updateServer "." and file or
// relative addresses fail.
bool isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace

QString Updates::markerName() { return QStringLiteral(".updates_tmp"); }

// The settings object must be in the group holding "path"; it is left in "updates". With the
// application in /opt/srv and path "www", the document root is /opt/srv/www and the temporary
// folder /opt/srv/tmp; with the default "." they are /opt/srv and /opt/tmp.
Updates::Updates(QSettings *settings, QObject *parent, bool configurationProgram)
    : QObject(parent)
    , m_configurationProgram(configurationProgram)
    , m_listManager(new QNetworkAccessManager(this))
    , m_fileManager(new QNetworkAccessManager(this))
    , m_queryManager(new QNetworkAccessManager(this))
    , m_transferTimer(new QTimer(this))
{
    QString path;
    {
        path = settings->value(QStringLiteral("path"), QStringLiteral(".")).toString();
        settings->endGroup();
        settings->beginGroup(QStringLiteral("updates"));
        m_updateServer = settings->value(QStringLiteral("updateServer"), QStringLiteral(".")).toString();
        m_responseMaxWaitTime = settings->value(QStringLiteral("responseMaxWaitTime"), 11000).toInt();
    }
    m_docRoot = QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(path));
    m_tmpDir = QDir::cleanPath(m_docRoot + QStringLiteral("/../tmp"));

    connect(m_listManager, &QNetworkAccessManager::finished, this, &Updates::fileListDownloadFinished);
    connect(m_fileManager, &QNetworkAccessManager::finished, this, &Updates::fileDownloadFinished);
    m_transferTimer->setSingleShot(true);
    // One timer serves the whole chain; aborting the reply makes its finished handler end the
    // chain with a reply error.
    connect(m_transferTimer, &QTimer::timeout, this, [this] {
        if (m_currentReply) {
            qWarning("Updates: %s took too long", qPrintable(m_currentReply->url().toString()));
            m_currentReply->abort();
        }
    });
}

Updates::~Updates() { abortChain(); }

QByteArray Updates::callInOwnerThread(const std::function<void(const Done &)> &work, int waitMs,
                                      const QByteArray &fallback)
{
    // The call state is shared with the done closure, so an answer arriving after this method has
    // returned still has somewhere to go. done accepts only the first answer, and none after the
    // caller gave up.
    auto call = std::make_shared<OwnerCall>();
    const Done done = [call](const QByteArray &value) {
        QMutexLocker locker(&call->mutex);
        if (call->done || call->abandoned)
            return;
        call->done = true;
        call->value = value;
        call->answered.wakeAll();
        if (call->loop)
            call->loop->quit();
    };
    // Called from the owner thread itself: work runs at once, and when it answers later (a network
    // reply) a nested event loop bounded by waitMs keeps delivering events until done quits it.
    if (QThread::currentThread() == thread()) {
        QEventLoop loop;
        work(done);
        QMutexLocker locker(&call->mutex);
        if (!call->done) {
            call->loop = &loop;
            QTimer bound;
            bound.setSingleShot(true);
            connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
            bound.start(waitMs);
            // Unlocked before exec because done, run inside this loop, locks the same
            // non-recursive mutex.
            locker.unlock();
            loop.exec();
            locker.relock();
            call->loop = nullptr;
        }
        if (!call->done) {
            call->abandoned = true;
            return fallback;
        }
        return call->value;
    }
    // From another thread the work is queued to the owner thread; work still queued when the
    // caller gives up is skipped by the abandoned check.
    QMetaObject::invokeMethod(
        this,
        [call, work, done] {
            {
                QMutexLocker locker(&call->mutex);
                if (call->abandoned)
                    return;
            }
            work(done);
        },
        Qt::QueuedConnection);
    QMutexLocker locker(&call->mutex);
    // One deadline covers all waits, so wakeups without an answer do not extend the total wait.
    const QDeadlineTimer deadline(waitMs);
    while (!call->done) {
        if (!call->answered.wait(&call->mutex, deadline))
            break;
    }
    if (!call->done) {
        // Marked under the mutex, so a done that comes afterwards is dropped instead of answering
        // a call nobody reads.
        call->abandoned = true;
        qWarning("Updates: the main thread did not answer within %d ms", waitMs);
        return fallback;
    }
    return call->value;
}

QByteArray Updates::parameterError() { return g_parameterError; }

QByteArray Updates::check4Updates(const Query &query)
{
    if (!query.refusal.isEmpty())
        return query.refusal;
    const QByteArray json = query.json;
    // The caller waits the query time-out plus 5000 ms, by default 10000 + 5000 = 15000 ms, so the
    // query's own time-out normally answers first.
    return callInOwnerThread([this, json](const Done &done) { this->query(json, done); },
                             m_queryTimeout + g_ownerMarginMs, g_connectError);
}

void Updates::query(const QByteArray &json, const Done &done)
{
    const QUrl url(QString::fromLatin1(m_updateServer.toLatin1()), QUrl::TolerantMode);
    if (!isWebUrl(url)) {
        done(g_connectError);
        return;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    // The question is posted as the form field json, unchanged from the request.
    QNetworkReply *reply = m_queryManager->post(request, "json=" + json);
    // The timer is a child of the reply and goes with it; the timedOut property tells its abort
    // apart from other failures.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, reply, [reply] {
        reply->setProperty("timedOut", true);
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, done] {
        reply->deleteLater();
        if (reply->property("timedOut").toBool()) {
            done(g_connectError);
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Only a transfer without error and with a 2xx status passes the server's body on;
        // anything else answers the connect error.
        if (reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299) {
            done(reply->readAll());
            return;
        }
        if (m_configurationProgram && reply->error() != QNetworkReply::NoError)
            qDebug("error no: %d", int(reply->error()));
        done(g_connectError);
    });
    timer->start(m_queryTimeout);
}

QByteArray Updates::getUpdateStatus()
{
    // State 1 means a chain is running; otherwise this is the last stored result, "{}" before any
    // update. If the owner thread is busy beyond 5000 ms, the caller hears "In progress".
    return callInOwnerThread([this](const Done &done) { done(m_state == 1 ? g_inProgress : m_result); },
                             g_ownerMarginMs, g_inProgress);
}

QByteArray Updates::startUpdating(const Installation &installation)
{
    if (!installation.refusal.isEmpty())
        return installation.refusal;
    const QStringList modules = installation.modules;
    // start answers at once, so only the 5000 ms margin is waited; running out reports the disk
    // error.
    return callInOwnerThread([this, modules](const Done &done) { done(start(modules)); }, g_ownerMarginMs,
                             g_diskError);
}

QByteArray Updates::start(const QStringList &modules)
{
    m_state = 0;
    if (modules.isEmpty())
        return g_parameterError;
    // The old chain is stopped before its temporary folder is emptied, so no late file of it lands
    // in the new one.
    abortChain();
    if (!prepareTmpDir())
        return g_diskError;
    m_modulesQueue = modules;
    m_state = 1;
    // Only the first request is sent here; the rest of the chain runs from the reply handlers
    // after this returns "Update started".
    downloadNextModule();
    return g_started;
}

void Updates::abortChain()
{
    // Replies already in flight carry the old generation and are ignored by the finished handlers.
    ++m_generation;
    m_transferTimer->stop();
    if (QNetworkReply *reply = m_currentReply) {
        // Cleared before abort, which can emit finished at once, so that handler already sees a
        // reply that is not current.
        m_currentReply = nullptr;
        reply->abort();
    }
}

// The temporary folder may be a folder of somebody else (beside a document root /www it is
// /tmp): only a folder that holds the updater's marker is ever emptied or removed.
bool Updates::prepareTmpDir()
{
    const QFileInfo info(m_tmpDir);
    // A link or a plain file in the folder's place is refused before anything is deleted.
    if (info.isSymLink() || (info.exists() && !info.isDir())) {
        qWarning("Updates: %s is not the updater's own folder, left alone", qPrintable(m_tmpDir));
        return false;
    }
    if (info.exists() && !removeOwnTmpDir())
        return false;
    if (!QDir().mkpath(m_tmpDir))
        return false;
    QFile marker(m_tmpDir + QLatin1Char('/') + markerName());
    // The marker's content is the 8 bytes "updates\n"; a short write fails the start with the disk
    // error.
    return marker.open(QIODevice::WriteOnly | QIODevice::Truncate) && marker.write("updates\n") == 8 && marker.flush();
}

bool Updates::removeOwnTmpDir()
{
    const QFileInfo tmp(m_tmpDir);
    // Nothing there counts as removed.
    if (!tmp.exists() && !tmp.isSymLink())
        return true;
    const QFileInfo marker(m_tmpDir + QLatin1Char('/') + markerName());
    // Both the folder and its marker must be real entries, not links.
    if (tmp.isSymLink() || !tmp.isDir() || marker.isSymLink() || !marker.isFile()) {
        qWarning("Updates: %s is not the updater's own folder, left alone", qPrintable(m_tmpDir));
        return false;
    }
    return removeDir(m_tmpDir);
}

void Updates::storeResult(const QByteArray &result)
{
    // State 0 ends the chain; from now on the result is what getUpdateStatus reports.
    m_state = 0;
    m_result = result;
}

void Updates::request(QNetworkAccessManager *manager, const QUrl &url)
{
    QNetworkReply *reply = manager->get(QNetworkRequest(url));
    // The generation ties the reply to the chain that sent it.
    reply->setProperty("generation", m_generation);
    m_currentReply = reply;
    // Restarted for each request, so the 120000 ms limit applies to one file list or one file, not
    // to the whole update.
    m_transferTimer->start(m_transferTimeout);
}

void Updates::downloadNextModule()
{
    if (m_modulesQueue.isEmpty()) {
        // All modules done: the temporary tree is copied over the document root, then the marked
        // folder is removed. A failed removal does not change the completed result.
        if (copyDir(m_tmpDir, m_docRoot)) {
            removeOwnTmpDir();
            storeResult(g_completed);
        } else {
            storeResult(g_diskError);
        }
        return;
    }
    QString address = QString::fromLatin1(m_updateServer.toLatin1());
    if (!address.endsWith(QLatin1Char('/')))
        address += QLatin1Char('/');
    address += QStringLiteral("fileList?moduleName=")
               + QString::fromLatin1(QUrl::toPercentEncoding(m_modulesQueue.first()));
    const QUrl url(address, QUrl::TolerantMode);
    if (!isWebUrl(url)) {
        // An address that is no web URL ends the chain with the reply error carrying the number of
        // QNetworkReply::ProtocolUnknownError.
        storeResult(R"({"error":"Reply error!","errorNo":)" + QByteArray::number(int(QNetworkReply::ProtocolUnknownError))
                    + '}');
        return;
    }
    request(m_listManager, url);
}

void Updates::fileListDownloadFinished(QNetworkReply *reply)
{
    // Every reply is freed, stale ones included.
    reply->deleteLater();
    if (reply != m_currentReply || reply->property("generation").toULongLong() != m_generation)
        return; // a reply of an aborted chain
    m_currentReply = nullptr;
    m_transferTimer->stop();
    if (reply->error() != QNetworkReply::NoError) {
        storeResult(R"({"error":"Reply error!","errorNo":)" + QByteArray::number(int(reply->error())) + '}');
        return;
    }
    QByteArray body = reply->readAll();
    // The body is cut at the first NUL byte before it is read as a Latin-1 array literal of file
    // URLs.
    const int zero = body.indexOf('\0');
    if (zero >= 0)
        body.truncate(zero);
    QVariantList list;
    if (!ScriptLiteral::parseArray(QString::fromLatin1(body), &list)) {
        storeResult(g_replyError);
        return;
    }
    m_filesQueue.clear();
    for (const QVariant &element : list)
        m_filesQueue << ScriptLiteral::toText(element);
    // An empty list moves straight on to the next module.
    downloadNextFile();
}

void Updates::downloadNextFile()
{
    if (m_filesQueue.isEmpty()) {
        // The module is removed only after all its files are saved, so the queue head is always
        // the module being worked on.
        m_modulesQueue.removeFirst();
        downloadNextModule();
        return;
    }
    // Each listed entry must be a full http or https URL; anything else stops the chain with the
    // reply error.
    const QUrl url(QString::fromLatin1(m_filesQueue.first().toLatin1()), QUrl::TolerantMode);
    if (!isWebUrl(url)) {
        qWarning("Updates: refused to fetch %s", qPrintable(m_filesQueue.first()));
        storeResult(g_replyError);
        return;
    }
    request(m_fileManager, url);
}

void Updates::fileDownloadFinished(QNetworkReply *reply)
{
    reply->deleteLater();
    if (reply != m_currentReply || reply->property("generation").toULongLong() != m_generation)
        return;
    m_currentReply = nullptr;
    m_transferTimer->stop();
    if (reply->error() != QNetworkReply::NoError) {
        storeResult(g_replyError);
        return;
    }
    // On failure saveFile has already stored the disk error and the chain stops, with the file
    // still at the queue head.
    if (saveFile(relativePathOf(reply->url().toString()), reply)) {
        m_filesQueue.removeFirst();
        downloadNextFile();
    }
}

// "/root/js/app.js" from any URL whose path holds a part "root" or "modules" (or "install" for the
// configuration program), from the first of them on; empty when there is none or when a part
// would climb out of the temporary folder or names a folder instead of a file.
QString Updates::relativePathOf(const QString &url) const
{
    const QStringList parts = url.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    int first = -1;
    for (int i = 0; i < parts.size() && first < 0; ++i) {
        const QString &part = parts.at(i);
        if (part == QLatin1String("root") || part == QLatin1String("modules")
            || (m_configurationProgram && part == QLatin1String("install")))
            first = i;
    }
    // A trailing slash leaves an empty last part, which names a folder, so no path is given.
    if (first < 0 || parts.last().isEmpty())
        return QString();
    const QStringList kept = parts.mid(first);
    for (const QString &part : kept) {
        // Each part is checked decoded, so "%2e%2e" or "%2F" is refused like ".." or "/", while
        // the joined result keeps the parts as they came.
        const QString decoded = QUrl::fromPercentEncoding(part.toUtf8());
        if (decoded == QLatin1String(".") || decoded == QLatin1String("..") || decoded.contains(QLatin1Char('/'))
            || decoded.contains(QChar(0)))
            return QString();
    }
    return QLatin1Char('/') + kept.join(QLatin1Char('/'));
}

bool Updates::saveFile(const QString &relativePath, QNetworkReply *reply)
{
    if (relativePath.isEmpty()) {
        qWarning("Updates: no place for %s below the document root", qPrintable(reply->url().toString()));
        storeResult(g_diskError);
        return false;
    }
    // cleanPath together with the prefix test keeps every target strictly inside the temporary
    // folder.
    const QString target = QDir::cleanPath(m_tmpDir + relativePath);
    const QByteArray body = reply->readAll();
    QFile file(target);
    // Parent folders are created as needed; a failed open, a short write or a failed flush stores
    // the disk error.
    if (!target.startsWith(m_tmpDir + QLatin1Char('/')) || !QDir().mkpath(QFileInfo(target).absolutePath())
        || !file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(body) != body.size() || !file.flush()) {
        qWarning("Updates: cannot write %s", qPrintable(target));
        storeResult(g_diskError);
        return false;
    }
    return true;
}

// Each file reaches the document root whole: it is copied beside its place and renamed over it,
// so a page is never served half written.
bool Updates::copyDir(const QString &source, const QString &destination)
{
    const QDir sourceDir(source);
    if (!sourceDir.exists())
        return false;
    // mkdir makes one level only; the recursion creates each folder before descending into it.
    if (!QDir(destination).exists() && !QDir().mkdir(destination))
        return false;
    // Without QDir::Hidden the listings leave out hidden entries, so where a leading dot hides a
    // file the marker is not carried into the document root.
    const QFileInfoList files = sourceDir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &file : files) {
        if (file.isSymLink())
            continue;
        const QString target = destination + QLatin1Char('/') + file.fileName();
        // The part file sits in the destination folder, so the rename stays within one filesystem,
        // where on POSIX systems it replaces the target in one step. For example, js/app.js is
        // staged as js/.app.js.part.
        const QString part = destination + QStringLiteral("/.") + file.fileName() + QStringLiteral(".part");
        // QFile::copy does not overwrite, hence the removal of a leftover part file first.
        QFile::remove(part);
        if (!QFile::copy(file.absoluteFilePath(), part)) {
            qWarning("Updates: cannot copy %s", qPrintable(target));
            return false;
        }
        if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0) {
            QFile::remove(part);
            qWarning("Updates: cannot replace %s", qPrintable(target));
            // Copying stops at the first failure; files already renamed stay replaced.
            return false;
        }
    }
    // A folder's files are placed before its subfolders are copied; linked folders are skipped.
    const QFileInfoList dirs = sourceDir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &dir : dirs) {
        if (dir.isSymLink())
            continue;
        if (!copyDir(dir.absoluteFilePath(), destination + QLatin1Char('/') + dir.fileName()))
            return false;
    }
    return true;
}

// Recursive, and never through a symbolic link: a link is removed, not what it points at.
bool Updates::removeDir(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    // A link or file is removed itself and never followed.
    if (info.isSymLink() || !info.isDir())
        return QFile::remove(path);
    // Hidden and system entries are included so the marker and dot files go too; otherwise rmdir
    // at the end would fail on a folder that is not empty.
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::DirsFirst);
    for (const QFileInfo &entry : entries) {
        const QString entryPath = entry.absoluteFilePath();
        if (entry.isDir() && !entry.isSymLink()) {
            if (!removeDir(entryPath))
                return false;
        } else if (!QFile::remove(entryPath)) {
            return false;
        }
    }
    return QDir().rmdir(path);
}
