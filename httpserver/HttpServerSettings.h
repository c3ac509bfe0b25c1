#pragma once

#include <QString>

class QSettings;

// The "listener" settings of one HTTP server, read once when it starts listening and then handed
// by value to the waiting room, the pool and every handler thread, which read them without a
// lock. Each default is written here and nowhere else. The bounds are the server's own timing,
// not keys of the file: a test or a benchmark shortens them before the listener starts.
struct HttpServerSettings
{
    // How long a slow connection keeps its thread before it gives way, and how long a connection
    // waits for a thread while all are busy (see HttpConnection for the states they bound).
    struct Bounds
    {
        // A request head that is not complete after this long.
        int headMs = 1000;
        // A body that, after this grace time, has come slower than bodyMinRate bytes a second.
        int bodyGraceMs = 1000;
        int bodyMinRate = 500;
        // A connection that has shown its request and finds no thread waits this long for one
        // before it is refused.
        int newcomerWaitMs = 2000;
        // At most this many connections wait without a thread, as many as the system's queue of
        // connections not yet accepted holds.
        int newcomersWaiting = 4096;
        // A finished or refused connection is drained until its client closes, for at most this
        // long in all, and this long without a byte.
        int lingerMs = 10000;
        int lingerGapMs = 2000;
    };

    QString host;
    // An absent key reads as 0: the system chooses a free port.
    int port = 0;
    int minThreads = 1;
    int maxThreads = 100;
    int cleanupInterval = 1000;
    // Resolved against the folder of the settings file when relative; empty when not set.
    QString sslKeyFile;
    QString sslCertFile;
    // How long a connection may stay silent, in ms.
    int readTimeout = 10000;
    // Byte limits of a request without and with a multipart body; a request of exactly the limit
    // is allowed.
    qint64 maxRequestSize = 16000;
    qint64 maxMultiPartSize = 1000000;
    Bounds bounds;

    // The keys of the group the settings object is positioned in. A limit that is not a positive
    // number is logged, and its default used.
    static HttpServerSettings read(const QSettings &settings, const Bounds &bounds);
    static HttpServerSettings read(const QSettings &settings);
};
