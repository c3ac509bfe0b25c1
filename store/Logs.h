#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The event log: the writer that other parts call, and the browser's listing and deletion.
class Logs : public QObject
{
    Q_OBJECT
public:
    enum Type { Info = 1, Alarm = 2, Warn = 3, Error = 4 };

    // Writes one event (1 info, 2 alarm, 3 warn, 4 error, anything else info). The message is
    // stored JSON-escaped; a failed insert is lost silently, the caller goes on.
    static void addLog(int type, const QString &message);
    // The events a listing or a deletion selects: within the bounds (a date, a blank and a time;
    // no bound for an empty date), of one type (1 to 4; 10 any; another selects nothing and
    // fails), whose message holds descContains. refusal: the reply to a request that could not
    // be read.
    struct Selection
    {
        QByteArray refusal;
        QString startDate, startTime, endDate, endTime;
        QString descContains;
        qint64 eventsType = 0;
    };

    // "getLogsGridData" (deleteMode false) and "deleteLogsEnries" (deleteMode true).
    static QByteArray getLogsGridData(const Selection &selection, bool deleteMode);

    // The stored form of a message: escaped so that it can be copied into a JSON string.
    static QString escapeMessage(const QString &message);
    static QString typeWord(int type);
};
