"""Raw-socket HTTP client for the server's end-to-end tests.

Each mode prints one JSON object on standard output. The request bytes come from standard
input where a mode sends one. Replies are given as latin-1 text so that every byte survives.

  exchange PORT [--keep-sending N] [--timeout S] [--tls]
      send the request (over TLS with --tls, any certificate trusted), optionally keep sending
      N filler bytes (a client that goes on uploading), then read until the server closes:
      reply, eof, reset, seconds
  pieces PORT --interval S [--size N] [--head N] [--timeout S]
      send the first N bytes (--head) at once, then the rest of the request in pieces of
      --size bytes (default 1) with S seconds between them, read
      while sending; stop when the server answers or closes: reply, eof, reset, sent, seconds
  stall PORT --stall S
      send the request, read nothing for S seconds, then read everything: received, eof, reset
  hold PORT --count N [--path P] [--extra-body B]
      keep N connections busy with a request to --path each (default /sleep?ms=2000), each
      taken once the first bytes of its reply have come, then open one more and read its whole
      reply (with --extra-body, the one more is an upload of B bytes, sent whole before it
      reads); then end one busy connection and try again until one is served: extra, eof,
      reset, served_after_release
  continue PORT --body N [--wait S]
      send the request head, wait up to S seconds (default 3) for a "100 Continue" (or any
      reply), then send N body bytes and read until the server closes: interim (what came
      before the body was sent), reply (everything), eof, reset
  keepopen PORT --seconds S
      send the request and read the reply until the server ends its side, then print "READ"
      and a JSON array that holds the reply on a line of its own, but keep this side open for
      S seconds
  silent PORT --count N --seconds S [--hello]
      open N connections that send nothing (with --hello: a TLS ClientHello and then nothing;
      as many as the system lets it), print "READY" and
      the number opened on a line of its own, hold them for S seconds, then close them: opened
  burst PORT --clients N [--silent S] [--upload-bytes B]
      S silent connections first (kept open, nothing sent), then N clients at once, each of one
      kind in turn: three requests kept alive, three pipelined, HTTP/1.0, "Connection: close",
      a multipart upload of B bytes, the same waiting for "100 Continue"; every reply is checked
      against its own request: ok, cut (closed without a byte of reply), wrong (a reply that
      is not its request's), other (another status, such as 503), failures (the first few)
  crowd PORT --uploads N --parts P --big-parts B --arrivals M --interval S [--path P]
      at once: one multipart upload of B one-byte file parts and N uploads of P parts each,
      all to --path (default /sleep?ms=2000); meanwhile M plain GET /json requests, one every
      S seconds; each client on a thread of its own; then wait for every reply: big (the
      reply to the big upload), replies (all replies: the big one, the uploads, the arrivals)
  blocked PORT --size N [--wait S] [--then-hex H | --half-close] [--tls] [--timeout S]
      a client with a receive buffer of N bytes sends the request, takes the first bytes of
      the reply and then reads nothing for S seconds (default 3), so that the reply stalls in
      the server; then sends the bytes H (in a TLS record of their own) or shuts its sending
      side, and reads until the server closes: replies (each with its head, body_size and
      body_md5, the body unframed), trailing (bytes that are no whole reply), eof, reset
  tlsrecords PORT [--timeout S]
      over TLS, each request head of the input in a TLS record of its own, all records sent in
      one write; then read until the server closes: reply, eof, error
  tlskeep PORT [--timeout S]
      over TLS, sends GET /json?x=1 and reads its reply (framed by Content-Length), prints
      "READ" on a line of its own, waits for a line on standard input, then sends GET /json?x=2
      with "Connection: close" on the same connection and reads until the server closes:
      first, second, error
  tlsslow PORT --wait S [--timeout S]
      a TLS client whose ClientHello comes in two pieces, the first byte and, S seconds later,
      the rest; then the handshake, the request and its reply until the server closes:
      handshake (true once done), reply, error (what ended it otherwise), seconds
  tlsstream PORT --seconds S --stall T
      a TLS client that sends the request on standard input and then line ends behind it, as
      fast as the server takes them, for S seconds; prints "STREAMED <bytes>", holds the
      connection T seconds more, closes: sent (the bytes of line ends sent)
  tlsflood PORT --clients N --flood F --seconds S [--timeout T]
      for S seconds, F loops that send plain bytes to the TLS port and close, F loops that send
      a ClientHello and close, and N loops of honest calls (GET /json?x=<n>, "Connection:
      close", over TLS, each on a new connection), each honest call checked against its own
      reply: honest (calls made), answered (right replies), failures (the first few others)
  tlsclose PORT --then close_notify|fin [--timeout S]
      over TLS, sends the request with the handshake's last flight and, in the same write, a
      close_notify (or nothing), then
      shuts its sending side at once, and reads until the server closes: reply, error
"""
import argparse
import hashlib
import json
import resource
import socket
import ssl
import sys
import threading
import time


def connect(port, timeout, tls=False):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.settimeout(timeout)
    if tls:
        # The test's own certificate: the client trusts whatever the server shows.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
    return sock


def read_until_close(sock, deadline, first_bytes_only=False):
    """Reads until the server closes or the deadline; with first_bytes_only, only until bytes come."""
    data = b""
    eof = reset = timed_out = False
    while not (first_bytes_only and data):
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            break
        sock.settimeout(left)
        try:
            piece = sock.recv(65536)
        except socket.timeout:
            timed_out = True
            break
        except ConnectionResetError:
            reset = True
            break
        if not piece:
            eof = True
            break
        data += piece
    return data, eof, reset, timed_out


class ResponseReader:
    """Reads responses framed by Content-Length one after the other, keeping what follows."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def response(self):
        while b"\r\n\r\n" not in self.data:
            piece = self.sock.recv(65536)
            if not piece:
                reply, self.data = self.data, b""
                return reply
            self.data += piece
        head, _, rest = self.data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(rest) < length:
            piece = self.sock.recv(65536)
            if not piece:
                break
            rest += piece
        self.data = rest[length:]
        return head + b"\r\n\r\n" + rest[:length]


def read_one_response(sock):
    """Reads one response framed by Content-Length (the /json call); returns its bytes."""
    return ResponseReader(sock).response()


def text(data):
    return data.decode("latin-1")


def mode_exchange(args, request):
    start = time.monotonic()
    sock = connect(args.port, args.timeout, args.tls)
    sock.sendall(request)
    sent_extra = 0
    if args.keep_sending:
        filler = b"x" * 4096
        sock.settimeout(0.05)
        while sent_extra < args.keep_sending:
            try:
                sent_extra += sock.send(filler[: args.keep_sending - sent_extra])
            except (socket.timeout, BlockingIOError):
                break
            except (BrokenPipeError, ConnectionResetError):
                break
    data, eof, reset, timed_out = read_until_close(sock, start + args.timeout)
    sock.close()
    return {"reply": text(data), "eof": eof, "reset": reset, "timeout": timed_out,
            "seconds": time.monotonic() - start}


def mode_pieces(args, request):
    start = time.monotonic()
    sock = connect(args.port, args.timeout)
    sent = 0
    data = b""
    eof = reset = False
    while sent < len(request) and not (eof or reset):
        size = args.head if sent == 0 and args.head else args.size
        try:
            sock.sendall(request[sent: sent + size])
        except (BrokenPipeError, ConnectionResetError):
            reset = True
            break
        sent = min(len(request), sent + size)
        # Read whatever came back while waiting for the next piece.
        sock.settimeout(args.interval if sent < len(request) else 0.01)
        try:
            piece = sock.recv(65536)
            if piece:
                data += piece
            else:
                eof = True
        except socket.timeout:
            pass
        except ConnectionResetError:
            reset = True
        if data:
            break
    timed_out = False
    if not (eof or reset):
        more, eof, reset, timed_out = read_until_close(sock, time.monotonic() + args.timeout)
        data += more
    sock.close()
    return {"reply": text(data), "eof": eof, "reset": reset, "timeout": timed_out,
            "sent": sent, "seconds": time.monotonic() - start}


def mode_stall(args, request):
    sock = connect(args.port, 30)
    sock.sendall(request)
    time.sleep(args.stall)
    received = 0
    eof = reset = False
    sock.settimeout(10)
    while True:
        try:
            piece = sock.recv(1 << 20)
        except ConnectionResetError:
            reset = True
            break
        except socket.timeout:
            break
        if not piece:
            eof = True
            break
        received += len(piece)
    sock.close()
    return {"received": received, "eof": eof, "reset": reset}


def mode_hold(args, request):
    busy = []
    extra_request = b"GET /json HTTP/1.1\r\nHost: t\r\n\r\n"
    if args.extra_body:
        extra_request = upload_request(b"extra", args.extra_body)
    for _ in range(args.count):
        sock = connect(args.port, 10)
        sock.sendall(b"GET " + args.path.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        if not sock.recv(65536):
            return {"error": "busy connection closed unanswered"}
        busy.append(sock)
    extra = connect(args.port, 20)
    send_failed = False
    try:
        extra.sendall(extra_request)
    except (BrokenPipeError, ConnectionResetError):
        send_failed = True
    data, eof, reset, _ = read_until_close(extra, time.monotonic() + 10)
    reset = reset or send_failed
    extra.close()
    busy.pop().close()
    served = False
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not served:
        sock = connect(args.port, 10)
        sock.sendall(b"GET /json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        reply, _, _, _ = read_until_close(sock, time.monotonic() + 10)
        sock.close()
        served = reply.startswith(b"HTTP/1.1 200")
        if not served:
            time.sleep(0.05)
    for sock in busy:
        sock.close()
    return {"extra": text(data), "eof": eof, "reset": reset, "served_after_release": served}


def upload_request(marker, size, expect=False, path=b"/upload"):
    """A multipart upload of one file whose content starts with the marker."""
    content = marker + b":" + b"u" * max(0, size - len(marker) - 1)
    body = (b"--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n" + content + b"\r\n--b0und--\r\n")
    head = (b"POST " + path + b" HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b0und\r\n"
            + (b"Expect: 100-continue\r\n" if expect else b"") + b"Content-Length: %d\r\n\r\n" % len(body))
    return head + body


def mode_continue(args, request):
    sock = connect(args.port, 20)
    sock.sendall(request)
    interim, eof, reset, _ = read_until_close(sock, time.monotonic() + args.wait, True)
    if not (eof or reset):
        try:
            sock.sendall(b"b" * args.body)
        except (BrokenPipeError, ConnectionResetError):
            reset = True
    data, eof2, reset2, _ = read_until_close(sock, time.monotonic() + 20) if not (eof or reset) else (b"", eof, reset, False)
    sock.close()
    return {"interim": text(interim), "reply": text(interim + data), "eof": eof or eof2, "reset": reset or reset2}


def json_reply(value):
    return b'{"success":true,"value":%d}' % value


def burst_client(kind, number, port, upload_bytes):
    """One honest client of the burst; returns (outcome, detail)."""
    sock = connect(port, 60)
    expected = []
    try:
        if kind in ("keepalive", "pipelined"):
            requests = [b"GET /json?x=%d HTTP/1.1\r\nHost: t\r\n\r\n" % (number * 10 + k) for k in range(3)]
            expected = [json_reply(number * 10 + k) for k in range(3)]
            if kind == "pipelined":
                sock.sendall(b"".join(requests))
            reader = ResponseReader(sock)
            replies = []
            for request in requests:
                if kind == "keepalive":
                    sock.sendall(request)
                replies.append(reader.response())
        elif kind in ("http10", "close"):
            version = b"HTTP/1.0" if kind == "http10" else b"HTTP/1.1"
            extra = b"" if kind == "http10" else b"Connection: close\r\n"
            sock.sendall(b"GET /json?x=%d " % number + version + b"\r\nHost: t\r\n" + extra + b"\r\n")
            expected = [json_reply(number)]
            replies = [read_until_close(sock, time.monotonic() + 60)[0]]
        else:
            request = upload_request(b"m%d" % number, upload_bytes, expect=kind == "expect")
            head, _, body = request.partition(b"\r\n\r\n")
            expected = [body.split(b"\r\n\r\n", 1)[1].rsplit(b"\r\n--b0und--", 1)[0]]
            if kind == "expect":
                sock.sendall(head + b"\r\n\r\n")
                interim, _, _, _ = read_until_close(sock, time.monotonic() + 3, True)
                if interim and not interim.startswith(b"HTTP/1.1 100 Continue\r\n\r\n"):
                    replies = [interim + read_until_close(sock, time.monotonic() + 5)[0]]
                    return classify(replies, expected)
                sock.sendall(body)
            else:
                sock.sendall(request)
            replies = [ResponseReader(sock).response()]
    except (BrokenPipeError, ConnectionResetError, socket.timeout) as error:
        return "cut", "%s #%d: %s" % (kind, number, error)
    finally:
        sock.close()
    outcome, detail = classify(replies, expected)
    return outcome, "%s #%d: %s" % (kind, number, detail)


def classify(replies, expected):
    for reply, body in zip(replies, expected):
        if not reply:
            return "cut", "no reply"
        if not reply.startswith(b"HTTP/1.1 200 "):
            return "other", text(reply[:60])
        if not reply.endswith(b"\r\n\r\n" + body):
            return "wrong", text(reply[-60:])
    return "ok", ""


def mode_burst(args, _request):
    silent = [connect(args.port, 10) for _ in range(args.silent)]
    kinds = ["keepalive", "pipelined", "http10", "close", "upload", "expect"]
    results = [None] * args.clients

    def run(i):
        results[i] = burst_client(kinds[i % len(kinds)], i, args.port, args.upload_bytes)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(args.clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for sock in silent:
        sock.close()
    counts = {"ok": 0, "cut": 0, "wrong": 0, "other": 0}
    failures = []
    for outcome, detail in results:
        counts[outcome] += 1
        if outcome != "ok" and len(failures) < 5:
            failures.append(detail)
    counts["failures"] = failures
    return counts


def mode_keepopen(args, request):
    sock = connect(args.port, 20)
    sock.sendall(request)
    data, eof, reset, _ = read_until_close(sock, time.monotonic() + 20)
    print("READ " + json.dumps([text(data)]), flush=True)
    time.sleep(args.seconds)
    sock.close()
    return {"reply": text(data), "eof": eof, "reset": reset}


def client_hello():
    """The bytes of a TLS ClientHello, for a client that sends it and no more."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    outgoing = ssl.MemoryBIO()
    tls = context.wrap_bio(ssl.MemoryBIO(), outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def mode_silent(args, _request):
    held = []
    for _ in range(args.count):
        try:
            sock = connect(args.port, 10)
            if args.hello:
                sock.sendall(client_hello())
            held.append(sock)
        except OSError:
            break
    print("READY %d" % len(held), flush=True)
    time.sleep(args.seconds)
    for sock in held:
        sock.close()
    return {"opened": len(held)}


def many_file_parts(path, count):
    body = b"".join(b"--b0und\r\nContent-Disposition: form-data; name=\"f%d\"; filename=\"f\"\r\n\r\nx\r\n" % i
                    for i in range(count)) + b"--b0und--\r\n"
    return (b"POST " + path.encode() + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
            b"Content-Type: multipart/form-data; boundary=b0und\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


def mode_crowd(args, _request):
    replies = {}

    def client(key, request):
        try:
            sock = connect(args.port, 30)
            sock.sendall(request)
            data, _, reset, _ = read_until_close(sock, time.monotonic() + 30)
            sock.close()
            replies[key] = text(data) + ("<reset>" if reset else "")
        except OSError as error:
            replies[key] = "<%s>" % error

    threads = [threading.Thread(target=client, args=(0, many_file_parts(args.path, args.big_parts)))]
    threads += [threading.Thread(target=client, args=(1 + i, many_file_parts(args.path, args.parts)))
                for i in range(args.uploads)]
    for thread in threads:
        thread.start()
    for i in range(args.arrivals):
        time.sleep(args.interval)
        thread = threading.Thread(target=client, args=(1 + args.uploads + i,
                                                        b"GET /json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    return {"big": replies[0], "replies": [replies[key] for key in sorted(replies)]}


def split_replies(data):
    """Cuts what came into whole replies (Content-Length or chunked framing) and the rest."""
    replies = []
    while b"\r\n\r\n" in data:
        head, _, rest = data.partition(b"\r\n\r\n")
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip()
        body = b""
        if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
            whole = False
            while b"\r\n" in rest:
                size_line, _, after = rest.partition(b"\r\n")
                try:
                    size = int(size_line.split(b";")[0], 16)
                except ValueError:
                    # A chunk cut short, and something else after it.
                    break
                if len(after) < size + 2:
                    break
                body += after[:size]
                rest = after[size + 2:]
                if size == 0:
                    whole = True
                    break
            if not whole:
                break
        else:
            length = int(fields.get(b"content-length", b"0"))
            if len(rest) < length:
                break
            body, rest = rest[:length], rest[length:]
        replies.append({"head": text(head), "body_size": len(body), "body_md5": hashlib.md5(body).hexdigest()})
        data = rest
    return replies, data


def mode_blocked(args, request):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.size)
    sock.settimeout(args.timeout)
    sock.connect(("127.0.0.1", args.port))
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
    sock.sendall(request)
    data = sock.recv(1024)
    # The server fills what the buffers between the two hold, and then waits on this client.
    time.sleep(args.wait)
    if args.half_close:
        # Past the TLS layer, which would take the connection back to plain text.
        socket.socket.shutdown(sock, socket.SHUT_WR)
    elif args.then_hex:
        sock.sendall(bytes.fromhex(args.then_hex))
    more, eof, reset, _ = read_until_close(sock, time.monotonic() + args.timeout)
    replies, trailing = split_replies(data + more)
    return {"replies": replies, "trailing": len(trailing), "eof": eof, "reset": reset}


def tls_over_memory(args):
    """A TLS client on memory buffers, so that the caller decides what goes out in which write."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    return tls, incoming, outgoing, connect(args.port, args.timeout)


def tls_handshake(tls, incoming, outgoing, sock, send_last=True):
    """With send_last False, the handshake's last flight stays in outgoing, for the caller to
    send with what follows it."""
    while True:
        try:
            tls.do_handshake()
            if send_last:
                sock.sendall(outgoing.read())
            return
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            piece = sock.recv(65536)
            if not piece:
                raise ConnectionError("closed during the handshake")
            incoming.write(piece)


def tls_read_until_close(tls, incoming, sock):
    reply = b""
    while True:
        try:
            piece = tls.read(65536)
            if not piece:
                # The server's close_notify.
                return reply, True
            reply += piece
        except ssl.SSLWantReadError:
            piece = sock.recv(65536)
            if not piece:
                return reply, True
            incoming.write(piece)
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return reply, True


def mode_tlsrecords(args, request):
    tls, incoming, outgoing, sock = tls_over_memory(args)
    reply, eof, error = b"", False, ""
    try:
        tls_handshake(tls, incoming, outgoing, sock)
        for head in request.split(b"\r\n\r\n"):
            if head:
                tls.write(head + b"\r\n\r\n")
        sock.sendall(outgoing.read())
        reply, eof = tls_read_until_close(tls, incoming, sock)
    except (OSError, ssl.SSLError) as failure:
        error = str(failure) or type(failure).__name__
    sock.close()
    return {"reply": text(reply), "eof": eof, "error": error}


def mode_tlskeep(args, request):
    tls, incoming, outgoing, sock = tls_over_memory(args)
    first, second, error = b"", b"", ""
    heads = [b"GET /json?x=1 HTTP/1.1\r\nHost: t\r\n\r\n",
             b"GET /json?x=2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"]
    try:
        tls_handshake(tls, incoming, outgoing, sock)
        tls.write(heads[0])
        sock.sendall(outgoing.read())
        while b"\r\n\r\n" not in first or len(first.partition(b"\r\n\r\n")[2]) < int(
                first.lower().partition(b"content-length:")[2].split(b"\r\n")[0] or b"0"):
            try:
                piece = tls.read(65536)
                if not piece:
                    break
                first += piece
            except ssl.SSLWantReadError:
                piece = sock.recv(65536)
                if not piece:
                    break
                incoming.write(piece)
        print("READ", flush=True)
        sys.stdin.readline()
        tls.write(heads[1])
        sock.sendall(outgoing.read())
        second, _ = tls_read_until_close(tls, incoming, sock)
    except (OSError, ssl.SSLError) as failure:
        error = str(failure) or type(failure).__name__
    sock.close()
    return {"first": text(first), "second": text(second), "error": error}


def mode_tlsslow(args, request):
    start = time.monotonic()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    sock = connect(args.port, args.timeout)
    handshake = False
    reply = b""
    try:
        try:
            tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        sock.sendall(hello[:1])
        time.sleep(args.wait)
        sock.sendall(hello[1:])
        while not handshake:
            try:
                tls.do_handshake()
                handshake = True
            except ssl.SSLWantReadError:
                piece = sock.recv(65536)
                if not piece:
                    raise ConnectionError("closed during the handshake")
                incoming.write(piece)
            sock.sendall(outgoing.read())
        tls.write(request)
        sock.sendall(outgoing.read())
        reply, _ = tls_read_until_close(tls, incoming, sock)
        error = ""
    except (OSError, ssl.SSLError) as failure:
        error = str(failure) or type(failure).__name__
    sock.close()
    return {"handshake": handshake, "reply": text(reply), "error": error, "seconds": time.monotonic() - start}


def mode_tlsstream(args, request):
    tls, incoming, outgoing, sock = tls_over_memory(args)
    sent, error = 0, ""
    try:
        tls_handshake(tls, incoming, outgoing, sock)
        tls.write(request)
        sock.sendall(outgoing.read())
        pending = b""
        end = time.monotonic() + args.seconds
        sock.setblocking(False)
        while time.monotonic() < end:
            if not pending:
                # Each record anew: TLS takes a record once.
                tls.write(b"\r\n" * 8192)
                pending = outgoing.read()
            try:
                taken = sock.send(pending)
                pending = pending[taken:]
                sent += taken
            except BlockingIOError:
                time.sleep(0.005)
    except (OSError, ssl.SSLError) as failure:
        error = str(failure) or type(failure).__name__
    # The records are sent whole or in part; what went is counted in plain bytes, about.
    print("STREAMED %d" % sent, flush=True)
    time.sleep(args.stall)
    sock.close()
    return {"sent": sent, "error": error}


def flood_loop(kind, port, end, record):
    """Connections that the TLS port cannot use: plain bytes, or a ClientHello whose client
    leaves at once."""
    while time.monotonic() < end:
        try:
            sock = connect(port, 5)
            if kind == "plain":
                sock.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
            else:
                sock.sendall(client_hello())
            # The client leaves; the server's close is awaited, so that the loop goes as fast
            # as the server closes what it cannot use, not faster.
            sock.shutdown(socket.SHUT_WR)
            read_until_close(sock, time.monotonic() + 5)
            sock.close()
            record["flood"] += 1
        except OSError:
            pass


def honest_loop(number, port, end, timeout, record, lock):
    value = number * 100000
    while time.monotonic() < end:
        value += 1
        try:
            sock = connect(port, timeout, True)
            sock.sendall(b"GET /json?x=%d HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" % value)
            data, _, _, _ = read_until_close(sock, time.monotonic() + timeout)
            sock.close()
            failure = "" if data.endswith(json_reply(value)) else text(data[-200:]) or "closed without a reply"
        except (OSError, ssl.SSLError) as error:
            failure = str(error) or type(error).__name__
        with lock:
            record["honest"] += 1
            if failure:
                record["failures"].append(failure)
            else:
                record["answered"] += 1


def mode_tlsflood(args, _request):
    end = time.monotonic() + args.seconds
    record = {"honest": 0, "answered": 0, "flood": 0, "failures": []}
    lock = threading.Lock()
    threads = []
    for _ in range(args.flood):
        threads.append(threading.Thread(target=flood_loop, args=("plain", args.port, end, record)))
        threads.append(threading.Thread(target=flood_loop, args=("hello", args.port, end, record)))
    for number in range(args.clients):
        threads.append(threading.Thread(target=honest_loop,
                                        args=(number + 1, args.port, end, args.timeout, record, lock)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    record["failures"] = record["failures"][:5]
    return record


def mode_tlsclose(args, request):
    tls, incoming, outgoing, sock = tls_over_memory(args)
    reply, error = b"", ""
    try:
        # The last flight of the handshake goes with the request.
        tls_handshake(tls, incoming, outgoing, sock, send_last=False)
        tls.write(request)
        if args.then == "close_notify":
            try:
                tls.unwrap()
            except ssl.SSLWantReadError:
                pass
        # The request, its close_notify and the end of the stream in one burst.
        sock.sendall(outgoing.read())
        sock.shutdown(socket.SHUT_WR)
        reply, _ = tls_read_until_close(tls, incoming, sock)
    except (OSError, ssl.SSLError) as failure:
        error = str(failure) or type(failure).__name__
    sock.close()
    return {"reply": text(reply), "error": error}


def main():
    # Many connections at once need more descriptors than a process gets by default.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["exchange", "pieces", "stall", "hold", "crowd", "continue", "burst", "silent", "keepopen",
                                         "tlsslow", "blocked", "tlsrecords", "tlskeep", "tlsstream", "tlsflood", "tlsclose"])
    parser.add_argument("port", type=int)
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--keep-sending", type=int, default=0)
    parser.add_argument("--interval", type=float, default=0.1)
    parser.add_argument("--size", type=int, default=1)
    parser.add_argument("--head", type=int, default=0)
    parser.add_argument("--stall", type=float, default=3.0)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--uploads", type=int, default=0)
    parser.add_argument("--parts", type=int, default=1)
    parser.add_argument("--big-parts", type=int, default=1)
    parser.add_argument("--arrivals", type=int, default=0)
    parser.add_argument("--path", default="/sleep?ms=2000")
    parser.add_argument("--extra-body", type=int, default=0)
    parser.add_argument("--body", type=int, default=0)
    parser.add_argument("--wait", type=float, default=3.0)
    parser.add_argument("--clients", type=int, default=0)
    parser.add_argument("--silent", type=int, default=0)
    parser.add_argument("--flood", type=int, default=1)
    parser.add_argument("--upload-bytes", type=int, default=300000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--then-hex", default="")
    parser.add_argument("--half-close", action="store_true")
    parser.add_argument("--hello", action="store_true")
    parser.add_argument("--then", choices=["close_notify", "fin"], default="fin")
    args = parser.parse_args()
    request = b"" if args.mode in ("hold", "crowd", "burst", "silent", "tlskeep", "tlsflood") else sys.stdin.buffer.read()
    modes = {"exchange": mode_exchange, "pieces": mode_pieces, "stall": mode_stall, "hold": mode_hold,
             "crowd": mode_crowd, "continue": mode_continue, "burst": mode_burst, "silent": mode_silent,
             "keepopen": mode_keepopen, "tlsslow": mode_tlsslow, "blocked": mode_blocked,
             "tlsrecords": mode_tlsrecords, "tlskeep": mode_tlskeep, "tlsstream": mode_tlsstream,
             "tlsflood": mode_tlsflood, "tlsclose": mode_tlsclose}
    print(json.dumps(modes[args.mode](args, request)))


if __name__ == "__main__":
    main()
