#pragma once

#include "HttpCookie.h"
#include "RequestParams.h"

#include <QByteArray>
#include <QMap>
#include <QMultiMap>
#include <QTemporaryFile>

class QIODevice;

// One HTTP request, parsed step by step from the connection's socket until it is complete or
// refused; afterwards a read-only record for the request handlers. Used on one thread only.
class HttpRequest
{
    Q_DISABLE_COPY(HttpRequest)
public:
    enum RequestStatus { readingRequestLine, readingHeaders, readingBody, complete, aborted };

    // The byte limits of a request without and with a multipart body (HttpServerSettings).
    HttpRequest(qint64 maxRequestSize, qint64 maxMultiPartSize);
    // Removes every temporary file of the request from the disk.
    virtual ~HttpRequest();

    // One parsing step over what the socket holds; every call either consumes bytes or leaves
    // the status at complete or aborted. A QTcpSocket or any other sequential device.
    void readFromSocket(QIODevice *socket);
    // The same, up to the end of the head: the bytes after it stay in the device.
    void readHead(QIODevice *socket);

    RequestStatus getStatus() const;
    // The body bytes received so far, spooled multipart bytes included.
    qint64 getBodyBytesReceived() const;
    // The reply status that an aborted request calls for: 413 for an oversized request, 400 for
    // a request line that is not one and for framing the server cannot trust (bad or conflicting
    // Content-Length, a Transfer-Encoding on a request), 507 for an upload that the temporary folder could not
    // hold (a full disk). 0 while the request is not aborted.
    int getAbortCode() const;

    QByteArray getMethod() const;
    QByteArray getVersion() const;
    // The URL-decoded path; after completion without its query string.
    QByteArray getPath() const;
    // The value added last under exactly that name. The framing headers Content-Length,
    // Content-Type, Connection, Transfer-Encoding and Expect are found whatever their letter case.
    QByteArray getHeader(const QByteArray &name) const;
    QMultiMap<QByteArray, QByteArray> getHeaderMap() const;
    t_GetArray getParameterMap() const;
    QByteArray getBody() const;
    QByteArray getCookie(const QByteArray &name) const;
    QMap<QByteArray, QByteArray> &getCookieMap();
    // Open for reading and writing at its start; owned by the request; null when absent.
    QTemporaryFile *getUploadedFile(const QByteArray &fieldName) const;

    // True when the connection is to be closed after the reply: "Connection: close" in any
    // letter case, or an HTTP/1.0 request that did not ask for keep-alive.
    bool closeAfterReply() const;
    // True for an HTTP/1.0 request, whose client cannot read chunked framing.
    bool isHttp10() const;
    // Whether the request came over TLS: the scheme of the server's own origin is then https.
    bool isEncrypted() const { return m_encrypted; }
    void setEncrypted(bool encrypted) { m_encrypted = encrypted; }
    // True when the client waits for "100 Continue" before it sends the body ("Expect:
    // 100-continue" on an HTTP/1.1 request).
    bool expectsContinue() const;

    // Form decoding: "+" is a blank, and only "%" with exactly two hex digits is an escape.
    static QByteArray urlDecode(const QByteArray &source);
    // The same without the blank: for a text the browser encoded once more, where a "+" is a "+".
    static QByteArray percentDecode(const QByteArray &source);

    // The most file parts one multipart request may hold; beyond it the request is refused
    // (413) and its uploads are removed.
    static constexpr int maxFileParts = 32;

    // What the first bytes of a connection show of its request, by the parser's own rules:
    // shown when the head is complete and, where it announces a body, all of the body or at
    // least its first minBody bytes are there, or the client waits for "100 Continue" before it
    // sends the body, or the head is one the parser refuses; bodyComing when the head is
    // complete but the body is not there yet; incomplete while the head is not complete. A
    // client that sends its request at once shows it here, one that trickles it in does not.
    enum class Start { incomplete, bodyComing, shown };
    // What the request read so far shows, with bodyBytes of its body there beyond what was read.
    Start start(qint64 bodyBytes, int minBody) const;

    // The request's temporary files (a multipart body, its uploads) are named after the program
    // and its installation folder in the system's temporary folder. Most never get a name on
    // disk, but an upload handed on by its name outlives a process that is killed. Removes such
    // files left in the temporary folder by this program of this installation; call it only where
    // no other process of this installation can run, before the first request. Files of other
    // programs and installations are left alone. Returns how many were removed.
    static int removeLeftoverFiles();

private:
    static QByteArray decoded(const QByteArray &source, bool plusIsBlank);
    // line: the line as received, its line end included; false while it is not complete.
    bool readLine(QIODevice *socket, QByteArray &line);
    // Parses steps until the status passes last.
    void read(QIODevice *socket, RequestStatus last);
    void readRequest(QIODevice *socket);
    void readHeader(QIODevice *socket);
    void readBody(QIODevice *socket);
    void finishHeaders();
    void parseMultiPartFile();
    void decodeRequestParams();
    void extractCookies();
    // why: the warning written to the log.
    void refuse(int code, const char *why);
    void refuseFileParts();
    // "<program>-<mark of the installation folder>-", the start of every temporary file's name.
    static QString temporaryFilePrefix();
    static QTemporaryFile *newTemporaryFile();
    // A write into a temporary file failed: nothing of the body is passed on.
    void refuseStorage(const QString &error);
    QByteArray findFramingHeader(const QByteArray &name) const;

    QMultiMap<QByteArray, QByteArray> m_headers;
    t_GetArray m_parameters;
    QMap<QByteArray, QTemporaryFile *> m_uploadedFiles;
    QMap<QByteArray, QByteArray> m_cookies;
    QByteArray m_body;
    QByteArray m_method;
    QByteArray m_path;
    QByteArray m_version;
    RequestStatus m_status = readingRequestLine;
    int m_abortCode = 0;
    qint64 m_maxSize;
    qint64 m_maxMultiPartSize;
    qint64 m_currentSize = 0;
    qint64 m_expectedBodySize = 0;
    qint64 m_received = 0;
    QByteArray m_currentHeader;
    QByteArray m_boundary;
    QTemporaryFile *m_tempFile = nullptr;
    QByteArray m_lineBuffer;
    // The request line held the absolute form; its authority replaces any Host.
    bool m_absoluteTarget = false;
    QByteArray m_targetAuthority;
    bool m_encrypted = false;
};
