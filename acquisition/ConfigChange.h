#pragma once

#include <QByteArray>

#include <mutex>

class Poller;
class QMutex;

// One span of work on the stored configuration, held by one object whatever way the span ends
// (a reply, a refusal, an exception).
//
// Who keeps whom out. A row is what comes; a column is what runs already.
//
//                       | polling runs    | read            | change          | import
//   --------------------+-----------------+-----------------+-----------------+-----------------
//   polling start       | -               | runs beside     | waits for the   | waits for the
//                       |                 |                 | last change     | last change (1)
//   configuration read  | runs beside     | database lock   | database lock   | database lock
//   configuration change| refused (2)     | database lock   | database lock   | database lock
//   import              | refused (2)     | database lock   | database lock   | database lock
//   hand-over           | ticks pause (3) | runs beside     | runs beside (4) | runs beside (4)
//
//   (1) The browser's request to start is refused meanwhile ("Configuration import in
//       progress"): the configuration it would poll is about to go.
//   (2) "App is in visual mode", before anything else, rights included.
//   (3) Polling counts as running, so changes stay refused. A request to start or stop is
//       answered but carried out only when the hand-over fails and polling goes on.
//   (4) The program that takes over waits for this one's lock, which goes at exit, once every
//       request has ended or the bound of the wait for them has passed.
//
// The database lock is a bounded wait ("Database mutex locked" when not had). Nothing here waits
// for a reader of the archive or the event log: they hold no lock, and what a change wrote
// reaches the database file once no reader needs the old pages (Database::checkpointSoon). Only
// the import's swap of the file waits out the statements in flight (Database::replaceLiveFile).
class ConfigChange
{
public:
    enum class Kind {
        Read,   // a configuration call that only reads: the database lock
        Change, // a configuration call that writes
        Import, // a whole configuration put in place of the live one
    };

    // A change or an import begins now, unless polling runs or starts; a read needs no poller.
    ConfigChange(Poller *poller, Kind kind);
    // The database lock goes, what a change wrote is let reach the file, and the change ends (a
    // start that waited for it then runs).
    ~ConfigChange();
    ConfigChange(const ConfigChange &) = delete;
    ConfigChange &operator=(const ConfigChange &) = delete;

    // False when polling refused the change.
    bool begun() const { return m_begun; }
    // Takes the database lock within waitMs; false when polling refused the change or the lock
    // is not had.
    bool lock(QMutex &databaseLock, int waitMs);
    // The reply of a span that cannot run: the refusal of polling or of the lock.
    QByteArray refusal() const;

private:
    Poller *m_poller;
    Kind m_kind;
    bool m_begun = false;
    std::unique_lock<QMutex> m_lock;
};
