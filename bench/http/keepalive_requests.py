#!/usr/bin/python3
"""Sends COUNT requests for PATH one after another on one kept-alive connection, each with the
headers a browser sends for a page's own call (Sec-Fetch-Site, Referer, and the rest), or with
"plain" only Host and Accept as a script's client sends them, and reads each reply whole before the
next request goes out. Exits non-zero on any reply but 200.

    keepalive_requests.py PORT PATH COUNT [browser|plain]
"""
import socket
import sys


def main():
    port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    plain = len(sys.argv) > 4 and sys.argv[4] == "plain"
    headers = "Host: 127.0.0.1:%d\r\nAccept: application/json\r\n" % port if plain else (
        "Host: 127.0.0.1:%d\r\n"
        "Connection: keep-alive\r\n"
        "Accept: */*\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0.0.0 Safari/537.36\r\n"
        "Sec-Fetch-Site: same-origin\r\n"
        "Sec-Fetch-Mode: cors\r\n"
        "Sec-Fetch-Dest: empty\r\n"
        "Referer: http://127.0.0.1:%d/views.html\r\n"
        "Accept-Encoding: gzip, deflate, br\r\n"
        "Accept-Language: en-US,en;q=0.9\r\n" % (port, port))
    request = ("GET %s HTTP/1.1\r\n%s\r\n" % (path, headers)).encode()
    connection = socket.create_connection(("127.0.0.1", port), timeout=60)
    pending = b""
    for _ in range(count):
        connection.sendall(request)
        while b"\r\n\r\n" not in pending:
            data = connection.recv(65536)
            if not data:
                sys.exit("connection closed by the server")
            pending += data
        head, _, pending = pending.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            sys.exit("reply: " + head.decode("latin-1"))
        length = 0
        chunked = False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length":
                length = int(value)
            elif name == b"transfer-encoding" and b"chunked" in value.lower():
                chunked = True
        if not chunked:
            pending = take(connection, pending, length)
            continue
        while True:
            while b"\r\n" not in pending:
                pending = receive(connection, pending)
            size_line, _, pending = pending.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            # The chunk and its line end; the last chunk, of size 0, has the empty trailer line.
            pending = take(connection, pending, size + 2)
            if size == 0:
                break
    connection.close()


def receive(connection, pending):
    data = connection.recv(65536)
    if not data:
        sys.exit("connection closed within a reply")
    return pending + data


# Drops the next count bytes of the reply, receiving them first where needed.
def take(connection, pending, count):
    while len(pending) < count:
        pending = receive(connection, pending)
    return pending[count:]


if __name__ == "__main__":
    main()
