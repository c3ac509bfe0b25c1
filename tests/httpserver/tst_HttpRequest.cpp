/*
 * Tests an HTTP request parser by driving HttpRequest with in-memory sequential devices that
 * behave like a socket between reads. It then checks the status, abort code, method, path,
 * parameters, headers, cookies, body and uploaded temporary files. FeedDevice hands out bytes as
 * the test feeds them and records the largest read asked of it. GeneratedRequest produces a
 * multipart request of any size on demand. feedRequest cuts a request into pieces and calls
 * readFromSocket after each one, the way a connection handler would. initTestCase must run first:
 * it points TMPDIR at a private directory, so that leftovers() can find upload files left behind,
 * by name or through /proc/self/fd.
 */
#include "HttpRequest.h"
#include "HttpServerSettings.h"
#include "NativeDescriptors.h"

#include <QDir>
#include <QIODevice>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>

// Lets HttpRequest::Start serve as a QTest data column, as in startShownByHead_data.
Q_DECLARE_METATYPE(HttpRequest::Start)

namespace {

// A sequential device that hands out what the test feeds it, like a socket between reads.
class FeedDevice : public QIODevice
{
public:
    // Opened here so that the parser can read at once; QIODevice refuses reads on a device that is
    // not open.
    FeedDevice() { open(QIODevice::ReadOnly); }
    // Sequential, so QIODevice offers no seek or size and reads only move forward, as on a socket.
    bool isSequential() const override { return true; }
    // QIODevice may already hold bytes in its own read buffer, so they are added to those still
    // unread in m_data; counting m_data alone could report zero while bytes are still waiting.
    qint64 bytesAvailable() const override { return m_data.size() + QIODevice::bytesAvailable(); }
    // Bytes are appended behind any that are still unread and become readable on the next read.
    void feed(const QByteArray &bytes) { m_data.append(bytes); }
    // Drains everything still unread, buffered or not; after a complete request it shows what the
    // parser left on the device.
    QByteArray remaining() { return readAll(); }
    // The most that one read asked for.
    qint64 largestAsked() const { return m_largestAsked; }

protected:
    // Copies up to maxSize bytes from the front of m_data and drops them, so each byte is handed
    // out once. With 5 bytes held and 16384 asked, it copies 5 and empties the store. Returning 0
    // when empty means no data for now.
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Recorded before clamping, so it is the size that was asked for, not the size that was
        // delivered.
        m_largestAsked = qMax(m_largestAsked, maxSize);
        const qint64 n = qMin<qint64>(maxSize, m_data.size());
        // memcpy is skipped when there is nothing to copy.
        if (n > 0)
            memcpy(data, m_data.constData(), size_t(n));
        // The cast cannot lose anything, since n never exceeds m_data.size().
        m_data.remove(0, int(n));
        return n;
    }
    // The device is read-only; -1 reports any write as an error.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Bytes fed but not yet read, oldest first.
    QByteArray m_data;
    // Starts at 0 and only grows; it is never reset between reads.
    qint64 m_largestAsked = 0;
};

// A request whose multipart body is made as it is read, so that one of several GiB costs no
// memory: one file part of fillerSize bytes, lines of 4096 bytes with letters that change per line.
class GeneratedRequest : public QIODevice
{
public:
    // head is the request line and headers plus the single part's header block; tail is the CRLF
    // and closing delimiter. Content-Length is the part head, plus the filler, plus the 11 tail
    // bytes, so the body ends exactly where the announced length says it does.
    explicit GeneratedRequest(qint64 fillerSize) : m_fillerSize(fillerSize)
    {
        const QByteArray partHead = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n";
        m_tail = "\r\n--XyZ--\r\n";
        // Computed in 64 bits, so that filler sizes past 2 GiB do not overflow.
        const qint64 bodySize = partHead.size() + fillerSize + m_tail.size();
        m_head = "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: "
                 + QByteArray::number(bodySize) + "\r\n\r\n" + partHead;
        // Opened read-only, so the parser can read from it right away.
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    // Bytes not yet generated, plus any that QIODevice has already buffered.
    qint64 bytesAvailable() const override { return total() - m_at + QIODevice::bytesAvailable(); }
    // Offset counts from the first filler byte. Byte 4095 of every 4096-byte line is a line feed;
    // the rest of the line repeats one letter, chosen by line index mod 26. Offset 0 gives 'a',
    // 4095 gives '\n', 4096 gives 'b', and 26*4096 gives 'a' again. Being static, it lets the test
    // recompute the byte expected at any offset without storing the file.
    static char fillerByte(qint64 offset) { return offset % 4096 == 4095 ? '\n' : char('a' + (offset / 4096) % 26); }

protected:
    // Walks m_at through head, filler and tail. Head and tail bytes are copied one at a time;
    // filler goes in runs that fill up to the next line feed with memset, so gigabytes are
    // produced without a byte-by-byte loop.
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Capped by what is left, so the read returns 0 once the tail has been handed out.
        const qint64 n = qMin(maxSize, total() - m_at);
        for (qint64 i = 0; i < n;) {
            // Position within the filler: negative while still in the head, m_fillerSize or more
            // once in the tail.
            const qint64 filler = m_at - m_head.size();
            qint64 run = 1;
            if (filler < 0) {
                // The cast holds because m_at is still below the head size here.
                data[i] = m_head.at(int(m_at));
            } else if (filler < m_fillerSize) {
                // The rest of a line at once: one letter, then its line end.
                run = qMin(qMin(n - i, 4095 - filler % 4096), m_fillerSize - filler);
                // The run is 0 only on the line-feed byte, where filler % 4096 is 4095; the other
                // two bounds are positive inside the loop. For example, filler 4090 gives a run of
                // 5 letters, and the next pass at 4095 writes the single '\n'.
                if (run <= 0) {
                    run = 1;
                    data[i] = fillerByte(filler);
                } else {
                    // Every byte of a run lies on one line and before its line feed, so a single
                    // fillerByte value covers it.
                    memset(data + i, fillerByte(filler), size_t(run));
                }
            } else {
                // Tail index, counted from the end of the filler.
                data[i] = m_tail.at(int(filler - m_fillerSize));
            }
            // i and m_at advance together, so the next pass starts exactly where this one stopped.
            i += run;
            m_at += run;
        }
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    // Full request size in 64 bits; bytesAvailable and readData both measure against it.
    qint64 total() const { return m_head.size() + m_fillerSize + m_tail.size(); }

    // Bytes of generated content between the part head and the tail.
    qint64 m_fillerSize;
    QByteArray m_head;
    QByteArray m_tail;
    // Offset of the next byte to hand out, counted from the first byte of the request line.
    qint64 m_at = 0;
};

// How feedRequest cuts the bytes. SplitAfterCR ends each piece right after a CR, so a CR and its
// LF arrive in different reads.
enum FeedMode { Whole, ByteByByte, SplitAfterCR };

// Feeds the bytes in the given pieces, calling the parser after each piece the way the
// connection handler does: while bytes are there and the request is still being read.
void feedRequest(HttpRequest &request, FeedDevice &device, const QByteArray &bytes, FeedMode mode)
{
    // For SplitAfterCR, "A\r\nB\r\n" becomes "A\r", "\nB\r" and "\n". The last piece can be empty,
    // and feeding it adds nothing.
    QList<QByteArray> pieces;
    if (mode == Whole) {
        pieces << bytes;
    } else if (mode == ByteByByte) {
        for (const char c : bytes)
            pieces << QByteArray(1, c);
    } else {
        int start = 0;
        for (int i = 0; i < bytes.size(); ++i) {
            if (bytes.at(i) == '\r') {
                pieces << bytes.mid(start, i + 1 - start);
                start = i + 1;
            }
        }
        pieces << bytes.mid(start);
    }
    // Each piece is fed, then parsed until the device is empty or the request ends. Stopping at
    // complete or aborted leaves any bytes after the request on the device, which is what the
    // pipelining test reads back.
    for (const QByteArray &piece : pieces) {
        device.feed(piece);
        while (device.bytesAvailable() > 0 && request.getStatus() != HttpRequest::complete
               && request.getStatus() != HttpRequest::aborted)
            request.readFromSocket(&device);
    }
}

// Joins the parameters as key=value with '&', in the map's iteration order. The expected strings
// in parse_data record that order, for example x=2 before x=1 for a query of x=1&x=2. A name
// without a value prints as "y=".
QByteArray paramsText(const t_GetArray &params)
{
    QByteArray text;
    for (auto it = params.constBegin(); it != params.constEnd(); ++it) {
        if (!text.isEmpty())
            text.append('&');
        text.append(it.key()).append('=').append(it.value());
    }
    return text;
}

// With boundary "XyZ" and parts {"P"}, the result is "--XyZ\r\nP\r\n--XyZ--\r\n". The CRLF after
// each part belongs to the delimiter that follows it, not to the part's content.
QByteArray multipart(const QByteArray &boundary, const QList<QByteArray> &parts)
{
    QByteArray body;
    for (const QByteArray &part : parts)
        body.append("--").append(boundary).append("\r\n").append(part).append("\r\n");
    body.append("--").append(boundary).append("--\r\n");
    return body;
}

// Content-Length is the exact body size, so the parser reads the body and nothing after it. The
// default boundary matches the "XyZ" used by the callers of multipart.
QByteArray multipartRequest(const QByteArray &body, const QByteArray &boundary = "XyZ")
{
    return "POST /upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=" + boundary
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// Lets FeedMode and RequestStatus serve as QTest data columns.
Q_DECLARE_METATYPE(FeedMode)
Q_DECLARE_METATYPE(HttpRequest::RequestStatus)

class tst_HttpRequest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void limits_data();
    void limits();
    void requestLineShapes_data();
    void requestLineShapes();
    void framing_data();
    void framing();
    void urlDecode_data();
    void urlDecode();
    void urlDecodeIsLinear();
    void headers();
    void cookies();
    void pipelinedRequestStaysOnTheSocket();
    void closeAfterReply_data();
    void closeAfterReply();
    void startShownByHead_data();
    void startShownByHead();
    void multipartFields();
    void multipartPartHeaderNames_data();
    void multipartPartHeaderNames();
    void targetAuthorityIsTheHost_data();
    void absoluteTargetWithoutAHost_data();
    void absoluteTargetWithoutAHost();
    void targetAuthorityIsTheHost();
    void multipartLimit_data();
    void multipartLimit();
    void bodyOverTwoGiB();
    void bodyReadInPieces();
    void temporaryFilesRemoved_data();
    void temporaryFilesRemoved();
    void settingsRead();
    void fileParts_data();
    void fileParts();
    void filePartsLeaveTheLastDescriptors();

private:
    // Files under m_tmp that are still present or still held open by this process.
    QStringList leftovers() const;
    // Shared by every test; it lives as long as the test object, and TMPDIR points at it from
    // initTestCase onward.
    QTemporaryDir m_tmp;
};

void tst_HttpRequest::initTestCase()
{
    // Without a valid directory, the checks for leftovers would have nothing to inspect.
    QVERIFY(m_tmp.isValid());
    // Uploads go to the temporary directory; a private one shows what is left behind.
    qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    // QDir::tempPath returns a canonical path, so the comparison resolves any symbolic links in
    // m_tmp's path. A match shows that uploads will land in m_tmp.
    QCOMPARE(QDir::tempPath(), QDir(m_tmp.path()).canonicalPath());
}

// Every case is crossed with every feed mode, so each request is parsed whole, byte by byte, and
// cut between CR and LF. Rows are named "case, mode".
void tst_HttpRequest::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<FeedMode>("mode");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("params");
    QTest::addColumn<QByteArray>("body");

    struct Case
    {
        const char *name;
        QByteArray bytes, method, path, params, body;
    };
    // Several expectations are worth noting. "%20" in the path is decoded. A '+' becomes a blank
    // that is kept. Form fields from the body join the query parameters. A body without a content
    // type is read as a form. LF-only line ends are accepted. An absolute-form target loses its
    // scheme and authority, falling back to "/" when it has no path, whatever the case of the
    // scheme.
    const QList<Case> cases = {
        {"query with repeated name", "GET /a%20b?x=1&x=2&y HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a b",
         "x=2&x=1&y=", ""},
        {"plus before trimming", "GET /p?v=+abc HTTP/1.1\r\n\r\n", "GET", "/p", "v= abc", ""},
        {"form body joins query",
         "POST /f?b=2 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 3\r\n\r\na=1",
         "POST", "/f", "a=1&b=2", "a=1"},
        {"json body stays a body",
         "POST /j HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}", "POST",
         "/j", "", "{\"a\":1}"},
        {"body without content type is a form",
         "POST /n HTTP/1.1\r\nContent-Length: 7\r\n\r\nk=v&w=2", "POST", "/n", "k=v&w=2", "k=v&w=2"},
        {"empty line before the request line", "\r\n\r\nGET /e HTTP/1.1\r\n\r\n", "GET", "/e", "", ""},
        {"LF-only line ends", "GET /lf?q=1 HTTP/1.1\nHost: h\n\n", "GET", "/lf", "q=1", ""},
        {"lower-case content-length frames the body",
         "POST /l HTTP/1.1\r\ncontent-length: 3\r\n\r\nz=9", "POST", "/l", "z=9", "z=9"},
        {"absolute form", "GET http://127.0.0.1:8080/a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a b", "x=1", ""},
        {"absolute form without a path", "GET https://h:1?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "x=1", ""},
        {"absolute form, scheme in capitals", "GET HTTP://h/index.html HTTP/1.1\r\nHost: h\r\n\r\n", "GET",
         "/index.html", "", ""},
    };
    const QList<QPair<FeedMode, const char *>> modes = {
        {Whole, "whole"}, {ByteByByte, "byte by byte"}, {SplitAfterCR, "split between CR and LF"}};
    for (const Case &c : cases) {
        for (const auto &mode : modes)
            QTest::addRow("%s, %s", c.name, mode.second)
                << c.bytes << mode.first << c.method << c.path << c.params << c.body;
    }
}

// The first constructor argument is the request size limit and the second the multipart limit, as
// settingsRead shows by passing maxRequestSize and maxMultiPartSize.
void tst_HttpRequest::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(FeedMode, mode);
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device, bytes, mode);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QTEST(request.getMethod(), "method");
    QTEST(request.getPath(), "path");
    QTEST(paramsText(request.getParameterMap()), "params");
    QTEST(request.getBody(), "body");
    // The device is empty, so the parser took exactly the announced request, neither stopping
    // short nor reading past it.
    QCOMPARE(device.bytesAvailable(), 0);
}

void tst_HttpRequest::limits_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<FeedMode>("mode");
    QTest::addColumn<HttpRequest::RequestStatus>("status");
    QTest::addColumn<int>("abortCode");

    const QByteArray requestLine = "GET / HTTP/1.1\r\n";
    // Pads one header so that the whole head is exactly total bytes long. The request line is 16
    // bytes and the fixed header text 11, so 16000 needs 15973 pad bytes.
    auto headBlockOf = [&](int total) {
        const int pad = total - requestLine.size() - int(strlen("X-Pad: \r\n\r\n"));
        return requestLine + "X-Pad: " + QByteArray(pad, 'a') + "\r\n\r\n";
    };
    QCOMPARE(headBlockOf(16000).size(), 16000);
    for (FeedMode mode : {Whole, ByteByByte}) {
        const char *how = mode == Whole ? "whole" : "byte by byte";
        QTest::addRow("head of exactly the limit, %s", how)
            << headBlockOf(16000) << mode << HttpRequest::complete << 0;
        QTest::addRow("head one byte over, %s", how)
            << headBlockOf(16001) << mode << HttpRequest::aborted << 413;
        // 8001 empty lines make 16002 bytes, so empty lines before the request line count toward
        // the limit.
        QTest::addRow("8001 empty lines, %s", how)
            << QByteArray("\r\n").repeated(8001) << mode << HttpRequest::aborted << 413;
        // 20000 bytes with no line end at all must still be refused once they pass the limit.
        QTest::addRow("endless line, %s", how)
            << QByteArray(20000, 'x') << mode << HttpRequest::aborted << 413;
    }
    // Only the head is sent, about 200 bytes, yet 16000 announced body bytes push the total past
    // 16000. The limit therefore covers head plus announced body and is enforced before any body
    // byte arrives.
    QTest::newRow("body announced over the limit")
        << "POST / HTTP/1.1\r\nContent-Length: 16000\r\nX-Pad: " + QByteArray(150, 'p')
               + "\r\n\r\n"
        << Whole << HttpRequest::aborted << 413;
    // A line that is no request line is a bad request, not one over a limit.
    QTest::newRow("two-part request line") << QByteArray("GET /\r\n\r\n") << Whole
                                           << HttpRequest::aborted << 400;
    QTest::newRow("third part without HTTP")
        << QByteArray("GET / FTP/1.0\r\n\r\n") << Whole << HttpRequest::aborted << 400;
}

void tst_HttpRequest::requestLineShapes_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<HttpRequest::RequestStatus>("status");
    QTest::addColumn<int>("abortCode");
    // A target of 16100 bytes passes the 16000 limit on its own.
    const QByteArray overLimit = "GET /" + QByteArray(16100, 'a') + " HTTP/1.1";
    const struct
    {
        const char *name;
        QByteArray line;
        HttpRequest::RequestStatus status;
        int abortCode;
    } rows[] = {
        {"one word", "R", HttpRequest::aborted, 400},
        {"method and path", "GET /", HttpRequest::aborted, 400},
        {"four parts", "GET / HTTP/1.1 x", HttpRequest::aborted, 400},
        {"two blanks between method and path", "GET  / HTTP/1.1", HttpRequest::aborted, 400},
        {"tabs for blanks", "GET\t/\tHTTP/1.1", HttpRequest::aborted, 400},
        {"version without HTTP", "GET / FTP/1.0", HttpRequest::aborted, 400},
        {"version only", "HTTP/1.1", HttpRequest::aborted, 400},
        {"bytes that are no text", QByteArray("\x16\x03\x01\x02\x00", 5), HttpRequest::aborted, 400},
        {"blanks around a request line", "  GET / HTTP/1.1  ", HttpRequest::complete, 0},
        {"request line over the limit", overLimit, HttpRequest::aborted, 413},
    };
    for (const auto &row : rows)
        QTest::newRow(row.name) << row.line << row.status << row.abortCode;
    // Every byte in each part of the line: visible ASCII is taken as it stands, anything else
    // (NUL, control bytes, a CR that ends no line, DEL, bytes beyond ASCII) is refused, in the
    // middle of a part and at its ends. A line feed ends the line, which then is no request.
    for (int value = 0; value < 256; ++value) {
        const char byte = char(value);
        if (value == ' ')
            continue;
        const bool visible = value > 0x20 && value < 0x7f;
        const HttpRequest::RequestStatus status = visible ? HttpRequest::complete : HttpRequest::aborted;
        const int code = visible ? 0 : 400;
        // Two hex digits for the row name, so 10 becomes "0a".
        const QByteArray hex = QByteArray::number(value, 16).rightJustified(2, '0');
        QTest::addRow("0x%s in the target", hex.constData())
            << ("GET /a" + QByteArray(1, byte) + "b HTTP/1.1") << status << code;
        QTest::addRow("0x%s ending the target", hex.constData())
            << ("GET /a" + QByteArray(1, byte) + " HTTP/1.1") << status << code;
        QTest::addRow("0x%s in the method", hex.constData()) << ("G" + QByteArray(1, byte) + "T /a HTTP/1.1") << status << code;
        // Only non-visible bytes other than LF get a row after the version; a line feed there
        // would end the request line as usual.
        if (!visible && value != '\n')
            QTest::addRow("0x%s after the version", hex.constData())
                << ("GET /a HTTP/1.1" + QByteArray(1, byte)) << status << code;
    }
}

// What the request line alone decides, sent at once and byte by byte: a line that is not
// "method target version" of visible ASCII is a bad request (400), and only a line past the
// limit is too large (413).
void tst_HttpRequest::requestLineShapes()
{
    // Each row is parsed twice, once whole and once byte by byte, with a fresh request and device
    // each time.
    QFETCH(QByteArray, line);
    for (const FeedMode mode : {Whole, ByteByByte}) {
        HttpRequest request(16000, 1000000);
        FeedDevice device;
        // A Host header and an empty line complete the head, so the request line alone decides the
        // outcome.
        feedRequest(request, device, line + "\r\nHost: t\r\n\r\n", mode);
        QTEST(request.getStatus(), "status");
        QTEST(request.getAbortCode(), "abortCode");
    }
}

void tst_HttpRequest::limits()
{
    QFETCH(QByteArray, bytes);
    QFETCH(FeedMode, mode);
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device, bytes, mode);
    QTEST(request.getStatus(), "status");
    QTEST(request.getAbortCode(), "abortCode");
}

// Each row's headers are followed by an empty line and "abc". The body column shows how much of
// that the declared framing takes; it is empty when the request is refused or declares no length.
void tst_HttpRequest::framing_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<HttpRequest::RequestStatus>("status");
    QTest::addColumn<int>("abortCode");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("plain length") << QByteArray("Content-Length: 3\r\n") << HttpRequest::complete << 0
                                  << QByteArray("abc");
    QTest::newRow("upper-case name") << QByteArray("CONTENT-LENGTH: 3\r\n") << HttpRequest::complete
                                     << 0 << QByteArray("abc");
    QTest::newRow("repeated equal lengths")
        << QByteArray("Content-Length: 3\r\ncontent-length: 3\r\n") << HttpRequest::complete << 0
        << QByteArray("abc");
    QTest::newRow("conflicting lengths")
        << QByteArray("Content-Length: 3\r\ncontent-length: 5\r\n") << HttpRequest::aborted << 400
        << QByteArray();
    QTest::newRow("negative length") << QByteArray("Content-Length: -1\r\n") << HttpRequest::aborted
                                     << 400 << QByteArray();
    QTest::newRow("signed length") << QByteArray("Content-Length: +3\r\n") << HttpRequest::aborted
                                   << 400 << QByteArray();
    QTest::newRow("not a number") << QByteArray("Content-Length: abc\r\n") << HttpRequest::aborted
                                  << 400 << QByteArray();
    QTest::newRow("two numbers") << QByteArray("Content-Length: 1 2\r\n") << HttpRequest::aborted
                                 << 400 << QByteArray();
    QTest::newRow("empty length") << QByteArray("Content-Length:\r\n") << HttpRequest::aborted << 400
                                  << QByteArray();
    // A length beyond 32 bits is a length like any other: over the limit, it is too large.
    QTest::newRow("beyond int") << QByteArray("Content-Length: 99999999999\r\n")
                                << HttpRequest::aborted << 413 << QByteArray();
    QTest::newRow("blank before the colon of a length")
        << QByteArray("Content-Length : 3\r\n") << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("tab before the colon of a transfer coding")
        << QByteArray("Transfer-Encoding\t: chunked\r\n") << HttpRequest::aborted << 400 << QByteArray();
    // A header name is a token: anything else is refused, whatever the name would have been.
    const QByteArray zero(1, '\0');
    QTest::newRow("zero byte after a length name")
        << "Content-Length" + zero + ": 3\r\n" << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("zero byte inside a name")
        << "X-" + zero + "A: 1\r\nContent-Length: 3\r\n" << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("blank inside a name") << QByteArray("X A: 1\r\nContent-Length: 3\r\n")
                                         << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("control character inside a name") << QByteArray("X\x01A: 1\r\nContent-Length: 3\r\n")
                                                     << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("vertical tab before a length name") << QByteArray("\x0b" "Content-Length: 3\r\n")
                                                       << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("separator inside a name") << QByteArray("X(A): 1\r\nContent-Length: 3\r\n")
                                             << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("line without a colon") << QByteArray("Content-Length 3\r\n") << HttpRequest::aborted
                                          << 400 << QByteArray();
    QTest::newRow("empty name") << QByteArray("Content-Length: 3\r\n: 5\r\n") << HttpRequest::aborted
                                << 400 << QByteArray();
    QTest::newRow("every token character")
        << QByteArray("!#$%&'*+-.^_`|~09azAZ: 1\r\nContent-Length: 3\r\n") << HttpRequest::complete << 0
        << QByteArray("abc");
    // A folded line continues the header above it, a colon in it included.
    QTest::newRow("folded line holding a length")
        << QByteArray("X-A: one\r\n Content-Length: 3\r\n") << HttpRequest::complete << 0 << QByteArray();
    // Only an empty line ends the head. A line of blanks is a fold that adds nothing: taken for
    // the end, it would hide the headers after it and leave them to be read as a request.
    QTest::newRow("line of one blank before a length")
        << QByteArray("X-A: one\r\n \r\nContent-Length: 3\r\n") << HttpRequest::complete << 0 << QByteArray("abc");
    QTest::newRow("line of one tab before a length")
        << QByteArray("X-A: one\r\n\t\r\nContent-Length: 3\r\n") << HttpRequest::complete << 0 << QByteArray("abc");
    QTest::newRow("line of blanks before the first header")
        << QByteArray(" \t \r\nContent-Length: 3\r\n") << HttpRequest::complete << 0 << QByteArray("abc");
    QTest::newRow("line of a blank and a bare line feed")
        << QByteArray("X-A: one\n \nContent-Length: 3\n") << HttpRequest::complete << 0 << QByteArray("abc");
    QTest::newRow("line of a form feed") << QByteArray("X-A: one\r\n\f\r\nContent-Length: 3\r\n")
                                         << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("line of a carriage return before the line end")
        << QByteArray("X-A: one\r\n\r\r\nContent-Length: 3\r\n") << HttpRequest::aborted << 400 << QByteArray();
    // A transfer coding is refused in any case, even alongside a valid Content-Length.
    QTest::newRow("transfer encoding") << QByteArray("Transfer-Encoding: chunked\r\n")
                                       << HttpRequest::aborted << 400 << QByteArray();
    QTest::newRow("transfer encoding any case")
        << QByteArray("transfer-encoding: gzip\r\nContent-Length: 3\r\n") << HttpRequest::aborted << 400
        << QByteArray();
}

// All rows are sent whole and as POST, so the headers alone decide the framing.
void tst_HttpRequest::framing()
{
    QFETCH(QByteArray, headers);
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device, "POST /x HTTP/1.1\r\n" + headers + "\r\nabc", Whole);
    QTEST(request.getStatus(), "status");
    QTEST(request.getAbortCode(), "abortCode");
    QTEST(request.getBody(), "body");
}

// "%41%252F" shows that decoding is a single pass: "%25" yields '%', which is not combined with
// the following "2F". "%%41" gives "%A" for the same reason.
void tst_HttpRequest::urlDecode_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("decoded percent not decoded again") << QByteArray("%41%252F") << QByteArray("A%2F");
    QTest::newRow("plus") << QByteArray("a+b") << QByteArray("a b");
    QTest::newRow("encoded plus") << QByteArray("a%2Bb") << QByteArray("a+b");
    QTest::newRow("not hex") << QByteArray("%zz") << QByteArray("%zz");
    QTest::newRow("lone percent at end") << QByteArray("50%") << QByteArray("50%");
    QTest::newRow("one digit at end") << QByteArray("a%4") << QByteArray("a%4");
    QTest::newRow("one digit before text") << QByteArray("%4g") << QByteArray("%4g");
    QTest::newRow("encoded line feed") << QByteArray("%0a%0A") << QByteArray("\n\n");
    // Only two hex digits make an escape: a number parser would take a sign or a blank.
    QTest::newRow("plus before a digit") << QByteArray("%+a") << QByteArray("% a");
    QTest::newRow("blank before a digit") << QByteArray("% a") << QByteArray("% a");
    QTest::newRow("minus sign") << QByteArray("%-1") << QByteArray("%-1");
    QTest::newRow("hex prefix") << QByteArray("%0x41") << QByteArray("%0x41");
    QTest::newRow("percent before an escape") << QByteArray("%%41") << QByteArray("%A");
    QTest::newRow("zero byte") << QByteArray("a%00b") << QByteArray("a\0b", 3);
    QTest::newRow("utf-8 bytes") << QByteArray("%C3%B3") << QByteArray("\xC3\xB3");
}

// urlDecode is static and runs without any request.
void tst_HttpRequest::urlDecode()
{
    QFETCH(QByteArray, source);
    QTEST(HttpRequest::urlDecode(source), "decoded");
}

// 350000 three-byte escapes make 1,050,000 bytes of input that decode to 350000 bytes of 'A'.
void tst_HttpRequest::urlDecodeIsLinear()
{
    // One megabyte of escapes: decoding in place moved the rest of the text for every escape
    // and took seconds; a single pass takes milliseconds. The bound leaves a wide margin.
    const QByteArray source = QByteArray("%41").repeated(350000);
    QElapsedTimer clock;
    clock.start();
    const QByteArray decoded = HttpRequest::urlDecode(source);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(decoded, QByteArray(350000, 'A'));
    // On failure, the elapsed milliseconds are reported.
    QVERIFY2(elapsed < 2000, qPrintable(QString::number(elapsed)));
}

// Fed byte by byte, so header folding and line ends are split across reads.
void tst_HttpRequest::headers()
{
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device,
                "GET / HTTP/1.1\r\nX-A: one\r\n  two\r\n\tthree\r\nx-b:  spaced  \r\nX-C: b\r\n c: d\r\n"
                "connection: Keep-Alive\r\nContent-type: text/plain\r\n\r\n",
                ByteByByte);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    // A continuation line, whether led by blanks or by a tab, is joined to the previous value with
    // one blank, and the leading whitespace is dropped.
    QCOMPARE(request.getHeader("X-A"), QByteArray("one two three"));
    QCOMPARE(request.getHeader("X-C"), QByteArray("b c: d"));
    // The continuation extends the one entry, it does not add copies.
    QCOMPARE(request.getHeaderMap().values("X-A").size(), 1);
    // The value's surrounding blanks are trimmed, and the name keeps the case it was sent in.
    QCOMPARE(request.getHeader("x-b"), QByteArray("spaced"));
    // Ordinary headers keep exact matching; the framing headers are found in any case.
    QCOMPARE(request.getHeader("X-B"), QByteArray());
    QCOMPARE(request.getHeader("Connection"), QByteArray("Keep-Alive"));
    QCOMPARE(request.getHeader("Content-Type"), QByteArray("text/plain"));
}

// The value in quotes keeps its semicolon and loses its quotes, and a name without '=' is stored
// with an empty value.
void tst_HttpRequest::cookies()
{
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device,
                "GET / HTTP/1.1\r\nCookie: sessionid={a-b}; user=\"bo;b\"; flag\r\n\r\n", Whole);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QCOMPARE(request.getCookie("sessionid"), QByteArray("{a-b}"));
    QCOMPARE(request.getCookie("user"), QByteArray("bo;b"));
    QVERIFY(request.getCookieMap().contains("flag"));
    QCOMPARE(request.getCookie("flag"), QByteArray());
    // Once the header has been split into cookies, the Cookie header itself is not returned.
    QCOMPARE(request.getHeader("Cookie"), QByteArray());
}

// The second request follows the first body in one feed; only the 5 announced bytes belong to the
// first request.
void tst_HttpRequest::pipelinedRequestStaysOnTheSocket()
{
    const QByteArray second = "GET /second HTTP/1.1\r\n\r\n";
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device, "POST /first HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello" + second,
                Whole);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QCOMPARE(request.getBody(), QByteArray("hello"));
    QCOMPARE(device.remaining(), second);
}

// HTTP/1.1 stays open unless "close" is listed, while HTTP/1.0 closes unless "keep-alive" is
// listed. The header is a comma list compared case-insensitively, whole tokens only, and "close"
// wins over "keep-alive".
void tst_HttpRequest::closeAfterReply_data()
{
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<QByteArray>("connection");
    QTest::addColumn<bool>("close");
    QTest::newRow("1.1 plain") << QByteArray("HTTP/1.1") << QByteArray() << false;
    QTest::newRow("1.1 close mixed case") << QByteArray("HTTP/1.1") << QByteArray("cLoSe") << true;
    QTest::newRow("1.1 keep-alive") << QByteArray("HTTP/1.1") << QByteArray("keep-alive") << false;
    QTest::newRow("1.0 plain") << QByteArray("HTTP/1.0") << QByteArray() << true;
    QTest::newRow("1.0 keep-alive") << QByteArray("HTTP/1.0") << QByteArray("Keep-Alive") << false;
    QTest::newRow("token list") << QByteArray("HTTP/1.1") << QByteArray("TE, close") << true;
    // The items of the list as a reading of the bytes in place must still tell them.
    QTest::newRow("close first, blanks around") << QByteArray("HTTP/1.1") << QByteArray("close \t, TE") << true;
    QTest::newRow("empty items around close") << QByteArray("HTTP/1.1") << QByteArray(",,close,") << true;
    QTest::newRow("close as part of a word") << QByteArray("HTTP/1.1") << QByteArray("closed, enclose") << false;
    QTest::newRow("close with a blank inside") << QByteArray("HTTP/1.1") << QByteArray("clo se") << false;
    QTest::newRow("close with a zero byte") << QByteArray("HTTP/1.1") << QByteArray("clos\0e", 6) << false;
    QTest::newRow("only commas") << QByteArray("HTTP/1.1") << QByteArray(",") << false;
    QTest::newRow("1.0 keep-alive in a list") << QByteArray("HTTP/1.0") << QByteArray("TE,  KEEP-ALIVE ") << false;
    QTest::newRow("1.0 keep-alive and close") << QByteArray("HTTP/1.0") << QByteArray("keep-alive, close") << true;
    QTest::newRow("1.0 keep-alive as part of a word") << QByteArray("HTTP/1.0") << QByteArray("keep-alive2") << true;
}

void tst_HttpRequest::closeAfterReply()
{
    QFETCH(QByteArray, version);
    QFETCH(QByteArray, connection);
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    // The header name is sent in lower case, so its lookup ignores case.
    QByteArray bytes = "GET / " + version + "\r\n";
    if (!connection.isEmpty())
        bytes += "connection: " + connection + "\r\n";
    feedRequest(request, device, bytes + "\r\n", Whole);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QTEST(request.closeAfterReply(), "close");
}

// The file content holds every byte value, CRLFs, and a line starting with "--XY", so that only
// the exact delimiter line ends a part. It is run in all three feed modes.
void tst_HttpRequest::multipartFields()
{
    QByteArray content;
    for (int i = 0; i < 256; ++i)
        content.append(char(i));
    content.append("\r\nline\r\n--XY not a boundary\r\n");
    const QByteArray body = multipart(
        "XyZ", {"Content-Disposition: form-data; name=\"note\"\r\n\r\nhi",
                "Content-Disposition: form-data; name=\"uploadedfile\"; filename=\"a.sql\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n"
                    + content,
                "Content-Disposition: form-data; name=\"empty\"; filename=\"e.txt\"\r\n\r\n",
                "Content-Disposition: attachment; name=\"other\"\r\n\r\nignored"});
    for (FeedMode mode : {Whole, ByteByByte, SplitAfterCR}) {
        HttpRequest request(16000, 1000000);
        FeedDevice device;
        feedRequest(request, device, multipartRequest(body), mode);
        QCOMPARE(request.getStatus(), HttpRequest::complete);
        const t_GetArray params = request.getParameterMap();
        QCOMPARE(RequestParams::raw(params, "note"), QByteArray("hi"));
        // A file part's parameter value is its filename; the content goes to the temporary file.
        QCOMPARE(RequestParams::raw(params, "uploadedfile"), QByteArray("a.sql"));
        QVERIFY(!params.contains("other"));
        QTemporaryFile *file = request.getUploadedFile("uploadedfile");
        QVERIFY(file);
        QVERIFY(file->isOpen());
        // The file is handed over open and rewound, ready for reading from the start.
        QCOMPARE(file->pos(), 0);
        QCOMPARE(file->readAll(), content);
        QTemporaryFile *empty = request.getUploadedFile("empty");
        QVERIFY(empty);
        // A file part with no content still gets a file, of size 0.
        QCOMPARE(empty->size(), 0);
        // A plain field gets no file, and the "attachment" part gets neither a parameter nor a
        // file.
        QCOMPARE(request.getUploadedFile("note"), nullptr);
    }
}

void tst_HttpRequest::multipartPartHeaderNames_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("as usual") << QByteArray("Content-Disposition");
    QTest::newRow("lower case") << QByteArray("content-disposition");
    QTest::newRow("capitals") << QByteArray("CONTENT-DISPOSITION");
    QTest::newRow("mixed") << QByteArray("content-Disposition");
}

// Header names are case-insensitive in the parts of a form (RFC 7578) as anywhere else.
void tst_HttpRequest::multipartPartHeaderNames()
{
    QFETCH(QByteArray, name);
    const QByteArray body = multipart(
        "XyZ", {name + ": form-data; name=\"note\"\r\n\r\nhi",
                name + ": Form-Data; name=\"uploadedfile\"; filename=\"a.sql\"\r\ncontent-type: text/plain\r\n\r\nfile"});
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device, multipartRequest(body), Whole);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QCOMPARE(RequestParams::raw(request.getParameterMap(), "note"), QByteArray("hi"));
    QCOMPARE(RequestParams::raw(request.getParameterMap(), "uploadedfile"), QByteArray("a.sql"));
    QTemporaryFile *file = request.getUploadedFile("uploadedfile");
    QVERIFY(file);
    QCOMPARE(file->readAll(), QByteArray("file"));
}

void tst_HttpRequest::targetAuthorityIsTheHost_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("origin form keeps its Host") << QByteArray("GET /x HTTP/1.1\r\nHost: a:1\r\n\r\n") << QByteArray("/x")
                                                << QByteArray("a:1");
    // RFC 9112: the authority of an absolute-form target replaces the Host header.
    QTest::newRow("absolute form over another Host")
        << QByteArray("GET http://b:2/x HTTP/1.1\r\nHost: a:1\r\n\r\n") << QByteArray("/x") << QByteArray("b:2");
    QTest::newRow("absolute form over a lower-case host")
        << QByteArray("GET http://b:2/x HTTP/1.1\r\nhost: a:1\r\n\r\n") << QByteArray("/x") << QByteArray("b:2");
    QTest::newRow("absolute form, HTTP/1.0 without Host")
        << QByteArray("GET http://b/x?y=1 HTTP/1.0\r\n\r\n") << QByteArray("/x") << QByteArray("b");
    QTest::newRow("a path that merely holds a scheme")
        << QByteArray("GET /http://b/x HTTP/1.1\r\nHost: a\r\n\r\n") << QByteArray("/http://b/x") << QByteArray("a");
}

// Besides the path and Host value, exactly one Host entry must remain, counted case-insensitively
// so that "Host" and "host" both count.
void tst_HttpRequest::targetAuthorityIsTheHost()
{
    QFETCH(QByteArray, bytes);
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device, bytes, Whole);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    QTEST(request.getPath(), "path");
    QTEST(request.getHeader("Host"), "host");
    int hosts = 0;
    const QMultiMap<QByteArray, QByteArray> headers = request.getHeaderMap();
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        hosts += it.key().compare("Host", Qt::CaseInsensitive) == 0 ? 1 : 0;
    QCOMPARE(hosts, 1);
}

void tst_HttpRequest::absoluteTargetWithoutAHost_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("empty authority") << QByteArray("http:///x");
    QTest::newRow("empty authority, query") << QByteArray("http://?x=1");
    QTest::newRow("user information") << QByteArray("http://u@h/x");
    QTest::newRow("user information only") << QByteArray("https://u:p@/x");
}

// Such a target would stand for a Host that names nothing: the request is bad, not foreign.
void tst_HttpRequest::absoluteTargetWithoutAHost()
{
    QFETCH(QByteArray, target);
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    // QTest fails the test if this exact warning is not emitted, so the refusal must also be
    // logged.
    QTest::ignoreMessage(QtWarningMsg, "HttpRequest: absolute-form target without a host of its own");
    feedRequest(request, device, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n", Whole);
    QCOMPARE(request.getStatus(), HttpRequest::aborted);
    QCOMPARE(request.getAbortCode(), 400);
}

void tst_HttpRequest::multipartLimit_data()
{
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<HttpRequest::RequestStatus>("status");
    QTest::newRow("one byte under the limit") << 999999 << HttpRequest::complete;
    QTest::newRow("at the limit") << 1000000 << HttpRequest::complete;
    QTest::newRow("announced over the limit") << 1000001 << HttpRequest::aborted;
}

// The body is built to exactly bodySize bytes, so the rows sit at, just under and just over the
// 1000000-byte multipart limit.
void tst_HttpRequest::multipartLimit()
{
    QFETCH(int, bodySize);
    const QByteArray head = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\n";
    const QByteArray tail = "\r\n--XyZ--\r\n";
    const QByteArray body = head + QByteArray(bodySize - head.size() - tail.size(), 'd') + tail;
    QCOMPARE(body.size(), bodySize);
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device, multipartRequest(body), Whole);
    QTEST(request.getStatus(), "status");
    // On success, the file holds exactly the filler between the part head and the CRLF before the
    // closing delimiter.
    if (request.getStatus() == HttpRequest::complete)
        QCOMPARE(request.getUploadedFile("f")->size(), bodySize - head.size() - tail.size());
    else
        QCOMPARE(request.getAbortCode(), 413);
}

// The multipart body is bounded by the second limit of 3000000000, not the first of 16000. A fresh
// TMPDIR holds the multi-GiB upload, and the scope guard restores the previous value even when a
// QCOMPARE returns early.
void tst_HttpRequest::bodyOverTwoGiB()
{
    // A backup with its archive is larger than 2 GiB: with a limit above it, it comes in whole.
    QTemporaryDir dir;
    const QByteArray previous = qgetenv("TMPDIR");
    qputenv("TMPDIR", dir.path().toLocal8Bit());
    const auto restore = qScopeGuard([&]() { qputenv("TMPDIR", previous); });
    // 2147483648 + 150000007 = 2297483655 filler bytes, past the 2 GiB mark.
    const qint64 fillerSize = (qint64(1) << 31) + 150000007;
    {
        HttpRequest request(16000, qint64(3000000000));
        GeneratedRequest device(fillerSize);
        // The same loop as feedRequest, reading straight from the generated device.
        while (device.bytesAvailable() > 0 && request.getStatus() != HttpRequest::complete
               && request.getStatus() != HttpRequest::aborted)
            request.readFromSocket(&device);
        QCOMPARE(request.getStatus(), HttpRequest::complete);
        QTemporaryFile *file = request.getUploadedFile("f");
        QVERIFY(file);
        QCOMPARE(file->size(), fillerSize);
        // Bytes beyond 2 GiB are where they belong.
        for (const qint64 at : {qint64(0), qint64(1) << 31, fillerSize - 1}) {
            QVERIFY(file->seek(at));
            char byte = 0;
            QVERIFY(file->getChar(&byte));
            QCOMPARE(byte, GeneratedRequest::fillerByte(at));
        }
    }
    // The request is destroyed at the end of the inner block, so its upload file must be gone by
    // now.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

void tst_HttpRequest::temporaryFilesRemoved_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray filePart =
        "Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nfirst";
    // Rows in turn cover a finished upload, a second file part under the same name, a body that
    // stops inside an unterminated part, a body whose last 5 bytes never arrive, and a million
    // announced bytes that never contain the boundary.
    QTest::newRow("finished") << multipartRequest(multipart("XyZ", {filePart}));
    QTest::newRow("field repeated")
        << multipartRequest(multipart(
               "XyZ", {filePart, "Content-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\nsecond"}));
    QTest::newRow("body ends inside a file part")
        << multipartRequest("--XyZ\r\n" + filePart + "\r\nmore\r\n");
    const QByteArray whole = multipartRequest(multipart("XyZ", {filePart}));
    QTest::newRow("aborted while reading the body") << whole.left(whole.size() - 5);
    QTest::newRow("too many multipart bytes")
        << "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: 1000000\r\n\r\n"
               + QByteArray(1000000, 'x');
}

// Upload files in the temporary directory, named or not: Linux may create them without a name
// (O_TMPFILE), and then only the open descriptor shows that one was left behind.
QStringList tst_HttpRequest::leftovers() const
{
    // Hidden is included so that dot-named files count too.
    QStringList found = QDir(m_tmp.path()).entryList(QDir::Files | QDir::Hidden);
    const QDir fds("/proc/self/fd");
    // Each entry of /proc/self/fd is a link to what the descriptor refers to; System lists those
    // links as well, and any target inside m_tmp is counted.
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.startsWith(m_tmp.path() + '/'))
            found << target;
    }
    return found;
}

void tst_HttpRequest::temporaryFilesRemoved()
{
    QFETCH(QByteArray, bytes);
    {
        HttpRequest request(16000, 1000000);
        FeedDevice device;
        feedRequest(request, device, bytes, Whole);
        // A replaced upload is released at once, not only with the request.
        if (request.getStatus() == HttpRequest::complete && request.getUploadedFile("f")) {
            QCOMPARE(leftovers().size(), 1);
            QVERIFY(!request.getUploadedFile("f")->fileName().isEmpty());
        }
    }
    // Whatever state the request ended in, destroying it must leave nothing behind.
    QCOMPARE(leftovers(), QStringList());
}

void tst_HttpRequest::settingsRead()
{
    QTemporaryDir dir;
    // The value is written under listener/, and read() is handed the settings inside that group,
    // so it reads keys relative to the group.
    QSettings settings(dir.filePath("config.ini"), QSettings::IniFormat);
    settings.setValue("listener/maxRequestSize", 100);
    settings.beginGroup("listener");
    const HttpServerSettings limits = HttpServerSettings::read(settings);
    HttpRequest request(limits.maxRequestSize, limits.maxMultiPartSize);
    FeedDevice device;
    // A 100-byte header value alone exceeds the 100-byte request limit read from the settings.
    feedRequest(request, device, "GET / HTTP/1.1\r\nX: " + QByteArray(100, 'a') + "\r\n\r\n", Whole);
    QCOMPARE(request.getStatus(), HttpRequest::aborted);
}

void tst_HttpRequest::fileParts_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<HttpRequest::RequestStatus>("status");
    // maxFileParts is accepted; one more, or 3000, must be refused.
    QTest::newRow("at the bound") << HttpRequest::maxFileParts << HttpRequest::complete;
    QTest::newRow("one more") << HttpRequest::maxFileParts + 1 << HttpRequest::aborted;
    QTest::newRow("thousands of one-byte files") << 3000 << HttpRequest::aborted;
}

void tst_HttpRequest::fileParts()
{
    QFETCH(int, count);
    QList<QByteArray> parts;
    // One file part per count, each holding one byte; the last is replaced by an empty file part
    // named "last", and a plain field "note" follows.
    for (int i = 0; i < count; ++i)
        parts << "Content-Disposition: form-data; name=\"f" + QByteArray::number(i) + "\"; filename=\"a\"\r\n\r\nx";
    // Empty file parts count as well.
    parts.last() = "Content-Disposition: form-data; name=\"last\"; filename=\"e\"\r\n\r\n";
    parts << "Content-Disposition: form-data; name=\"note\"\r\n\r\nhi";
    {
        HttpRequest request(16000, 1000000);
        FeedDevice device;
        feedRequest(request, device, multipartRequest(multipart("XyZ", parts)), Whole);
        QTEST(request.getStatus(), "status");
        if (request.getStatus() == HttpRequest::aborted) {
            // A refused request keeps no uploads and leaves no files.
            QCOMPARE(request.getAbortCode(), 413);
            QCOMPARE(request.getUploadedFile("f0"), nullptr);
            QCOMPARE(leftovers(), QStringList());
        } else {
            // While the request lives, each file part holds one temporary file.
            QCOMPARE(leftovers().size(), count);
            QVERIFY(request.getUploadedFile("last"));
            QCOMPARE(RequestParams::raw(request.getParameterMap(), "note"), QByteArray("hi"));
        }
    }
    QCOMPARE(leftovers(), QStringList());
}

// Descriptors are capped at the number open now plus 40, and a scope guard restores the old limit
// on every return.
void tst_HttpRequest::filePartsLeaveTheLastDescriptors()
{
    // A process a few descriptors short of its limit: file parts that took the last ones
    // would leave nothing for a new connection thread, which ends the program without one.
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    // Counts every entry in /proc/self/fd, the descriptor used for this listing included.
    const int open = descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size();
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(open + 40);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto restore = qScopeGuard([&saved]() { ::setrlimit(RLIMIT_NOFILE, &saved); });
    QList<QByteArray> parts;
    for (int i = 0; i < HttpRequest::maxFileParts; ++i)
        parts << "Content-Disposition: form-data; name=\"f" + QByteArray::number(i) + "\"; filename=\"a\"\r\n\r\nx";
    HttpRequest request(16000, 1000000);
    FeedDevice device;
    feedRequest(request, device, multipartRequest(multipart("XyZ", parts)), Whole);
    QCOMPARE(request.getStatus(), HttpRequest::complete);
    // NativeDescriptors::haveFree(32) is asked for 32 descriptors after parsing; the parser must
    // leave at least that many free.
    QVERIFY(NativeDescriptors::haveFree(32));
    // The first parts have their files; those that found too few descriptors have none, and
    // are not passed off as empty uploads.
    QVERIFY(request.getUploadedFile("f0"));
    QCOMPARE(request.getUploadedFile("f" + QByteArray::number(HttpRequest::maxFileParts - 1)), nullptr);
}

void tst_HttpRequest::bodyReadInPieces()
{
    // A large limit and a large announced body: each read asks for a bounded piece, not for
    // all that is still to come, which the device would reserve memory for.
    HttpRequest request(1000000000, 1000000);
    FeedDevice device;
    device.feed("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 300000000\r\n\r\nabc");
    // Only 3 body bytes arrive, so the loop ends when the device is empty, with the request still
    // reading its body.
    while (device.bytesAvailable() > 0 && request.getStatus() != HttpRequest::aborted)
        request.readFromSocket(&device);
    QCOMPARE(request.getStatus(), HttpRequest::readingBody);
    QCOMPARE(request.getBodyBytesReceived(), qint64(3));
    // At most 1 MiB was asked of the device in any one read.
    QVERIFY2(device.largestAsked() <= 1024 * 1024, QByteArray::number(device.largestAsked()).constData());
}

void tst_HttpRequest::startShownByHead_data()
{
    // What the first bytes of a connection show: a thread is given only to a request that can be
    // read at once, or that the parser refuses on its head (limits of 16000 and 1000000 bytes,
    // the first 1024 bytes of a body asked for).
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<HttpRequest::Start>("start");
    using Start = HttpRequest::Start;
    // The expected Start values rest on a few rules. A line of blanks is a fold, not the end of
    // the head. 1024 body bytes are enough to start, and 1023 are not. HTTP/1.1 with Expect:
    // 100-continue starts with no body, while HTTP/1.0 ignores Expect. Any head the parser will
    // refuse starts at once.
    const QByteArray post = "POST /x HTTP/1.1\r\nHost: t\r\n";
    QTest::newRow("nothing") << QByteArray() << Start::incomplete;
    QTest::newRow("part of a head") << QByteArray("GET /x HTTP/1.1\r\nHost: t\r\n") << Start::incomplete;
    QTest::newRow("a head ended by a line of blanks only") << QByteArray("GET /x HTTP/1.1\r\nHost: t\r\n \r\n")
                                                          << Start::incomplete;
    QTest::newRow("a whole GET") << QByteArray("GET /x HTTP/1.1\r\nHost: t\r\n\r\n") << Start::shown;
    QTest::newRow("a GET after empty lines, bare line ends") << QByteArray("\r\n\nGET /x HTTP/1.1\nHost: t\n\n")
                                                            << Start::shown;
    QTest::newRow("a short body whole") << post + "Content-Length: 3\r\n\r\nabc" << Start::shown;
    QTest::newRow("a short body in part") << post + "Content-Length: 3\r\n\r\nab" << Start::bodyComing;
    QTest::newRow("a long body, its first kilobyte there")
        << post + "Content-Length: 5000\r\n\r\n" + QByteArray(1024, 'a') << Start::shown;
    QTest::newRow("a long body, less than a kilobyte there")
        << post + "Content-Length: 5000\r\n\r\n" + QByteArray(1023, 'a') << Start::bodyComing;
    QTest::newRow("a body that waits for 100 Continue") << post + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n"
                                                        << Start::shown;
    QTest::newRow("HTTP/1.0 does not wait for 100 Continue")
        << QByteArray("POST /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n") << Start::bodyComing;
    QTest::newRow("a body over the limit") << post + "Content-Length: 20000\r\n\r\n" << Start::shown;
    QTest::newRow("a multipart body over the limit")
        << post + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 2000000\r\n\r\n" << Start::shown;
    QTest::newRow("a length that is no number") << post + "Content-Length: 12x\r\n\r\n" << Start::shown;
    QTest::newRow("lengths that differ") << post + "Content-Length: 3\r\ncontent-length: 30\r\n\r\n" << Start::shown;
    QTest::newRow("a chunked body") << post + "Transfer-Encoding: chunked\r\n\r\n" << Start::shown;
    QTest::newRow("a header line without a name") << post + ": 3\r\n" << Start::shown;
    QTest::newRow("a head over the limit") << "GET /x HTTP/1.1\r\nX-Long: " + QByteArray(16000, 'a') << Start::shown;
}

void tst_HttpRequest::startShownByHead()
{
    QFETCH(QByteArray, bytes);
    QFETCH(HttpRequest::Start, start);
    // The waiting room reads the head once, as it comes: a refusal is logged once.
    static int logged = 0;
    logged = 0;
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) { ++logged; });
    HttpRequest request(16000, 1000000);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The head is read once from the buffer, and start() is then given the bytes left after it and
    // the 1024-byte threshold.
    request.readHead(&buffer);
    const HttpRequest::Start seen = request.start(buffer.bytesAvailable(), 1024);
    // The old handler is restored before any QCOMPARE, which may return early and would otherwise
    // leave the counter installed.
    qInstallMessageHandler(previous);
    QCOMPARE(seen, start);
    QVERIFY(logged <= 1);
}

// Runs the test without creating an application object.
QTEST_APPLESS_MAIN(tst_HttpRequest)
#include "tst_HttpRequest.moc"
