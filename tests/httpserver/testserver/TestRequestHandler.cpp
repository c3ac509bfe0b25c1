/*
 * Routes each request of a test HTTP server by its path to a fixed behavior: a JSON reply, an
 * upload echo, a deliberate exception, a delay, a count of live TLS sockets, a body echo, a large
 * reply sent in pieces, or static files for any other path. Parameters are read from the request's
 * parameter map through the RequestParams helpers.
 */
#include "TestRequestHandler.h"

#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpTlsRoom.h"
#include "StaticFileController.h"

#include <QTemporaryFile>
#include <QThread>

#include <stdexcept>

TestRequestHandler::TestRequestHandler(StaticFileController *staticFiles, bool logRequests, QObject *parent)
    : HttpRequestHandler(parent), m_staticFiles(staticFiles), m_logRequests(logRequests)
{
}

void TestRequestHandler::service(HttpRequest &request, HttpResponse &response)
{
    const QByteArray path = request.getPath();
    if (m_logRequests)
        qInfo("TestServer: request %s %s", request.getMethod().constData(), path.constData());
    const t_GetArray params = request.getParameterMap();
    if (path == "/json") {
        response.setHeader("Content-Type", "application/json");
        response.write("{\"success\":true,\"value\":" + QByteArray::number(RequestParams::integer(params, "x")) + "}",
                       true);
    } else if (path == "/upload") {
        // Null when the request carries no uploaded file under the name file, which gets a 400
        // reply.
        QTemporaryFile *file = request.getUploadedFile("file");
        if (!file) {
            response.setStatus(400, "no file");
            response.write("no file", true);
            return;
        }
        response.setHeader("X-File-Name", RequestParams::raw(params, "file"));
        response.write(file->readAll(), true);
    } else if (path == "/throw") {
        if (RequestParams::text(params, "after") == "piece") {
            response.write("partial", false);
        } else {
            // What a handler set before it failed must not reach the error reply.
            response.setHeader("Content-Length", 10);
            response.setCookie(HttpCookie("half", "done", 0, "/", QByteArray(), QByteArray(), false));
        }
        // The exception leaves this method with the response unfinished.
        throw std::runtime_error("request handler failed");
    } else if (path == "/sleep") {
        // announce=1: the header block and a first piece go out before the sleep, so a client
        // knows that its request is being served.
        if (RequestParams::text(params, "announce") == "1")
            response.write("sleeping ", false);
        // Blocks this handler's thread for ms milliseconds.
        QThread::msleep(static_cast<unsigned long>(RequestParams::integer(params, "ms")));
        response.write("slept", true);
    } else if (path == "/tls-sockets") {
        // How many TLS sockets the server holds now, this request's own included.
        response.write(QByteArray::number(HttpTlsRoom::socketsAlive()), true);
    } else if (path == "/echo") {
        response.write(request.getBody(), true);
    } else if (path == "/big") {
        // A missing or non-numeric size gives 0, so only the empty final write goes out.
        qint64 left = RequestParams::text(params, "size").toLongLong();
        const QByteArray piece(65536, 'x');
        // Sends full 64 KiB pieces and a shorter last one, stopping early once a write has failed;
        // size=70000 gives 65536 then 4464 bytes.
        while (left > 0 && !response.hasWriteFailed()) {
            const QByteArray part = left < piece.size() ? piece.left(static_cast<int>(left)) : piece;
            response.write(part, false);
            left -= part.size();
        }
        // The empty write with true ends the reply whether the loop finished or stopped on a
        // failed write.
        response.write(QByteArray(), true);
        if (m_logRequests)
            qInfo("TestServer: big reply ended, %s", response.hasWriteFailed() ? "write failed" : "complete");
    } else {
        m_staticFiles->service(request, response);
    }
}
