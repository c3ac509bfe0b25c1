#pragma once

#include "ArchiveBound.h"
#include "ArchiveRequest.h"

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include <memory>

class ArchiveCsvFile;
class QFile;

// The read side of the measurement archive for the browser: general information, the grid of
// archived values, interval reports, the CSV export and the deletion of the archive.
//
// Every call runs on the calling HTTP connection's thread with a database connection of its own
// and reads forward only. A read of the archive goes through four stages, each with its contract
// in its own header: the typed request (ArchiveRequest, read where the call is dispatched), the
// statements (ArchiveQuery), the row walk (ArchiveWalk, ArchiveReportWalk) and the writer of its reply
// (ArchiveGridWriter, ArchiveReportWriter, ArchiveCsvWriter). A reply is held once, while it is
// built; one that would pass the reply limit is refused by ArchiveBound with an error naming its
// range, so that no request can take the memory that polling needs. The generated CSV file waits
// for its download in ArchiveCsvFile.
class ArchiveManager : public QObject
{
    Q_OBJECT
public:
    explicit ArchiveManager(QObject *parent = nullptr);
    ~ArchiveManager() override;

    // Web call "getArchGeneralInfo": first and last time stamp, row counts, archived parameters.
    QByteArray getArchGeneralInfo();
    // Web call "getArchGridData": one page of time stamps of the chosen parameters.
    QByteArray grid(const ArchiveRequest::Grid &request);
    // Web call "getReportGridData": minimum, maximum and average per interval of time.
    QByteArray report(const ArchiveRequest::Report &request);
    // Web call "generateCSVFile": writes the file that the download page sends next.
    QByteArray csv(const ArchiveRequest::Csv &request);
    // Web call "deleteArchivedData".
    QByteArray deleteArchivedData();

    // The CSV file that waits for the download page.
    ArchiveCsvFile &csvFile() const { return *m_csvFile; }
    // A read handle of its own on the waiting CSV file, or null when no file waits.
    std::unique_ptr<QFile> openCsvFile() const;

    // The largest grid or report reply (see ArchiveBound).
    static const qint64 kReplyLimit = ArchiveBound::kReplyLimit;
    // Replaces the reply limit (tests).
    void setReplyLimit(qint64 bytes);

private:
    ArchiveCsvFile *m_csvFile;
    qint64 m_replyLimit = kReplyLimit;
};
