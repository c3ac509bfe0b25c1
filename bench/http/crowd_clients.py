"""Crowds of silent connections beside honest clients of every kind, against one HTTP server on loopback.

  crowd_clients.py echo PORT [--holders 100] [--waiting 500] [--honest 400] [--reply echo|id]
  crowd_clients.py expect PORT --file F [--runs 25] [--parallel 5] [--full] [--reply echo|id]
  crowd_clients.py flood PORT --silent N [--opening none|long-head|trickle] [--trickle-ms 5] [--seconds 12]
                         [--probes 4] [--probe-timeout 3] [--probe-pause 0.1] [--pid PID]
  crowd_clients.py poll PORT [--group CLIENTS:PERIOD ...] [--seconds 21] [--newcomer-every 2]

Every honest upload goes to POST /loadFile.html?id=ID as a multipart field "uploadedfile" whose
file holds the request's own id. With --reply echo the reply's body must be that file (the
program echoes it); with --reply id it must be the id (nginx, which cannot echo a body, answers
the id from the query). A reply whose body is neither is counted as another request's.

echo: HOLDERS silent connections come first and take the server's threads, then WAITING silent
ones wait behind them; half of each send nothing, half a part of a request head; whenever the
server ends one, it connects again, as a flood does. Then HONEST clients start at once, in five
kinds in turn: keep-alive (three requests one after the other on one connection), pipelined
(three requests in one write), HTTP/1.0, "Connection: close", and one upload of 1 to 9 MB.
Prints how each request sent ended: echoed, 503, another status, no byte of a reply before the
end of the connection (FIN) or a reset, a reply cut short, a reply that is not the request's, or
a reset while the request was still being sent (with how many of those could still read a
reply). Requests after a reply that announced the close are the client's to send again and are
not counted.

expect: curl uploads the file RUNS times (PARALLEL at once) with "-F uploadedfile=@F", so that
curl itself asks for "100 Continue" and waits up to 1 s for it; with --full, 100 clients first
hold the threads with bodies that come one byte every 2 s and 20 clients fetch a page back to
back meanwhile. Prints the uploads cut (curl's exit code, or a reply that is not the echo) and
the time per upload.

flood: N silent connections (nothing sent, or 4095 bytes of a head that never ends, or with
--opening trickle a head that never ends sent one byte every TRICKLE_MS by each connection, the
crowd spread over four processes), each connecting again whenever the server ends it, for S
seconds; meanwhile PROBES honest clients fetch
a small page, one request per connection, one after another PROBE_PAUSE seconds apart (the
server's CPU is the silent connections', not that of serving a tight loop of requests). Prints
the server's CPU over the interval
(utime and stime of PID and its child processes, % of one core), its most descriptors, and the
probes answered 200 within PROBE_TIMEOUT, with their latencies.

poll: each group of CLIENTS kept-alive clients sends GET ajax.html?func=getAppState every PERIOD
seconds, each at its own phase; a client whose connection the server has closed while idle opens
a new one, and one whose reused connection ends before any byte of the reply sends the request
once more on a new one, as browsers do (counted as retries). A newcomer fetches a page on a
connection of its own every NEWCOMER_EVERY seconds. Prints each group's replies and the
newcomers served.

The clients raise their own limit of open files to the hard limit; silent crowds run in a process
of their own, so that they do not hold up the measured clients.
"""
import argparse
import errno
import heapq
import json
import multiprocessing
import os
import random
import resource
import selectors
import socket
import statistics
import subprocess
import tempfile
import threading
import time

import slow_clients

BOUNDARY = b"----crowdUpload5d1e"
# Text the uploads are cut from: it never holds the boundary.
FILLER = memoryview((b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" * 160000)[:9500000])
PARTIAL_HEAD = b"POST /loadFile.html HTTP/1.1\r\nHost: silent\r\nUser-Agent: silent\r\n"
LONG_HEAD_START = b"GET /index.html HTTP/1.1\r\nHost: silent\r\nX-Padding: "
LONG_HEAD = LONG_HEAD_START + b"p" * (4095 - len(LONG_HEAD_START))
# The start of a head whose header line never ends: the trickle goes on with one "t" at a time.
TRICKLE_HEAD = b"GET /index.html HTTP/1.1\r\nHost: trickle\r\nX-Trickle: "
TRICKLE_PROCESSES = 4


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def percentile(values, share):
    """The value below which share of values lie; None stands for "never answered" and sorts last."""
    if not values:
        return None
    ordered = sorted(values, key=lambda v: float("inf") if v is None else v)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


# ---- silent crowds -------------------------------------------------------------------------------

def crowd_loop(port, openings, pause, stop, open_now, made_now, result, trickle=0.0):
    raise_descriptor_limit()
    next_trickle = time.monotonic() + trickle
    address = ("127.0.0.1", port)
    selector = selectors.DefaultSelector()
    timers = [(0.0, i) for i in range(len(openings))]
    stats = {"connections": 0, "ended_by_server": 0, "answered": 0, "unconnected": 0}
    sockets = {}

    def schedule(slot, delay):
        heapq.heappush(timers, (time.monotonic() + delay, slot))

    def end(slot, sock):
        selector.unregister(sock)
        sock.close()
        del sockets[slot]
        schedule(slot, pause)

    while not stop.is_set():
        now = time.monotonic()
        while timers and timers[0][0] <= now:
            _, slot = heapq.heappop(timers)
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            try:
                code = sock.connect_ex(address)
            except OSError as error:
                code = error.errno
            if code not in (0, errno.EINPROGRESS):
                stats["unconnected"] += 1
                sock.close()
                schedule(slot, pause)
                continue
            sockets[slot] = sock
            selector.register(sock, selectors.EVENT_WRITE, [slot, "connecting"])
        wait = min(0.05, max(0.0, timers[0][0] - now)) if timers else 0.05
        if trickle:
            if now >= next_trickle:
                # One byte more of every open connection's endless head.
                for sock in sockets.values():
                    state = selector.get_key(sock).data
                    if state[1] == "open":
                        try:
                            sock.send(b"t")
                        except OSError:
                            pass
                next_trickle = max(next_trickle + trickle, now)
            wait = min(wait, max(0.0, next_trickle - time.monotonic()))
        for key, _ in selector.select(timeout=wait):
            sock, state = key.fileobj, key.data
            slot = state[0]
            if state[1] == "connecting":
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    stats["unconnected"] += 1
                    end(slot, sock)
                    continue
                stats["connections"] += 1
                made_now.value = stats["connections"]
                open_now.value += 1
                try:
                    if openings[slot]:
                        sock.send(openings[slot])
                except OSError:
                    pass
                state[1] = "open"
                selector.modify(sock, selectors.EVENT_READ, state)
                continue
            try:
                piece = sock.recv(65536)
            except OSError:
                piece = b""
            if piece:
                if state[1] == "open":
                    stats["answered"] += 1
                    state[1] = "answered"
                continue
            stats["ended_by_server"] += 1
            open_now.value -= 1
            end(slot, sock)
    for sock in sockets.values():
        sock.close()
    result.put(stats)


class SilentCrowd:
    """Connections that never show a request; each connects again a moment after the server ends it."""

    def __init__(self, port, openings, pause=0.05, trickle=0.0):
        context = multiprocessing.get_context("fork")
        self.count = len(openings)
        self.stop_event = context.Event()
        self.open_now = context.Value("i", 0, lock=False)
        self.made_now = context.Value("i", 0, lock=False)
        self.result = context.Queue()
        self.process = context.Process(target=crowd_loop, daemon=True,
                                       args=(port, openings, pause, self.stop_event, self.open_now,
                                             self.made_now, self.result, trickle))

    def start(self, timeout):
        """Starts the crowd and waits until every member has connected once, or the timeout."""
        self.process.start()
        deadline = time.monotonic() + timeout
        while self.made_now.value < self.count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.made_now.value

    def stop(self):
        self.stop_event.set()
        try:
            stats = self.result.get(timeout=30)
        except Exception:
            stats = {}
        self.process.join(10)
        if self.process.is_alive():
            self.process.kill()
        return stats


def mixed_openings(count):
    return [b"" if i % 2 == 0 else PARTIAL_HEAD for i in range(count)]


# ---- replies -----------------------------------------------------------------------------------

class Matcher:
    """Compares a reply's body, as it comes, with the expected pieces."""

    def __init__(self, pieces):
        self.pieces = [memoryview(p) for p in pieces if len(p)]
        self.piece = 0
        self.offset = 0
        self.same = True
        self.start = b""

    def feed(self, data):
        if len(self.start) < 48:
            self.start += bytes(data[:48 - len(self.start)])
        view = memoryview(data)
        pos = 0
        while pos < len(view) and self.same:
            if self.piece >= len(self.pieces):
                self.same = False
                break
            expected = self.pieces[self.piece]
            n = min(len(expected) - self.offset, len(view) - pos)
            if view[pos:pos + n] != expected[self.offset:self.offset + n]:
                self.same = False
                break
            pos += n
            self.offset += n
            if self.offset == len(expected):
                self.piece += 1
                self.offset = 0

    def matched(self):
        return self.same and self.piece == len(self.pieces)


class Reply:
    def __init__(self):
        self.status = 0
        self.close = False
        # None once the whole reply has come; else "fin", "reset" or "timeout", with status 0
        # when not a byte of the reply came before it.
        self.failure = None
        self.matched = False


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self, deadline):
        """More bytes into the buffer; False at the end of the stream. Raises OSError."""
        self.sock.settimeout(max(0.001, deadline - time.monotonic()))
        piece = self.sock.recv(262144)
        if not piece:
            return False
        self.buf += piece
        return True

    def read_line(self, deadline):
        while b"\r\n" not in self.buf:
            if not self.fill(deadline):
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_reply(self, matcher, deadline):
        reply = Reply()
        try:
            self._read(reply, matcher, deadline)
        except socket.timeout:
            reply.failure = "timeout"
        except OSError:
            reply.failure = "reset"
        if matcher is not None:
            reply.matched = reply.failure is None and matcher.matched()
        return reply

    def _read(self, reply, matcher, deadline):
        while True:
            while b"\r\n\r\n" not in self.buf:
                if not self.fill(deadline):
                    reply.failure = "fin"
                    return
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            lines = head.split(b"\r\n")
            parts = lines[0].split(b" ", 2)
            status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
            # "100 Continue" and its kind are not the reply.
            if 100 <= status < 200:
                continue
            reply.status = status or -1
            break
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip().lower()
        version_10 = parts[0].upper() == b"HTTP/1.0"
        connection = headers.get(b"connection", b"")
        reply.close = b"close" in connection or (version_10 and b"keep-alive" not in connection)
        feed = matcher.feed if matcher is not None else (lambda data: None)
        if headers.get(b"transfer-encoding", b"") == b"chunked":
            while True:
                line = self.read_line(deadline)
                if line is None:
                    reply.failure = "fin"
                    return
                size = int(line.split(b";")[0], 16)
                # A chunk's data, then the end of its line (after the last one, of the trailer).
                if not self._read_body(size, feed, deadline) or self.read_line(deadline) is None:
                    reply.failure = "fin"
                    return
                if size == 0:
                    return
        elif b"content-length" in headers:
            if not self._read_body(int(headers[b"content-length"]), feed, deadline):
                reply.failure = "fin"
        else:
            reply.close = True
            while True:
                feed(self.buf)
                self.buf = b""
                if not self.fill(deadline):
                    return

    def _read_body(self, length, feed, deadline):
        left = length
        while left:
            if not self.buf and not self.fill(deadline):
                return False
            take = self.buf[:left]
            self.buf = self.buf[len(take):]
            feed(take)
            left -= len(take)
        return True


def connect(port, timeout):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


# ---- uploads -----------------------------------------------------------------------------------

class Upload:
    """One multipart upload to loadFile.html whose file holds its id at both ends."""

    def __init__(self, port, request_id, size, version="1.1", close=False):
        self.id = request_id
        marker = request_id.encode()
        self.content = [marker + b":", FILLER[:size], b":" + marker]
        part_head = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"uploadedfile\"; "
                     b"filename=\"" + marker + b".txt\"\r\nContent-Type: text/plain\r\n\r\n")
        part_end = b"\r\n--" + BOUNDARY + b"--\r\n"
        length = len(part_head) + sum(len(p) for p in self.content) + len(part_end)
        head = ("POST /loadFile.html?id=%s HTTP/%s\r\nHost: 127.0.0.1:%d\r\n"
                "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n%s\r\n"
                % (request_id, version, port, BOUNDARY.decode(), length,
                   "Connection: close\r\n" if close else "")).encode()
        self.pieces = [head, part_head] + self.content + [part_end]

    def matcher(self, reply_kind):
        return Matcher(self.content if reply_kind == "echo" else [self.id.encode()])

    def small(self):
        return b"".join(bytes(p) for p in self.pieces)


KINDS = ["keep-alive", "pipelined", "http/1.0", "close", "upload"]


def honest_client(args, number, kind, go, records):
    rng = random.Random(number)
    tag = "%s-%d-%06x" % (kind.replace("/", "").replace(".", ""), number, rng.randrange(1 << 24))
    if kind == "upload":
        uploads = [Upload(args.port, tag + "-0", rng.randrange(1000000, 9000001))]
    else:
        count = 3 if kind in ("keep-alive", "pipelined") else 1
        uploads = [Upload(args.port, "%s-%d" % (tag, i), rng.randrange(100, 3000),
                          version="1.0" if kind == "http/1.0" else "1.1", close=kind == "close")
                   for i in range(count)]
    go.wait()
    start = time.monotonic()
    deadline = start + args.timeout

    def record(upload, outcome, **extra):
        entry = {"kind": kind, "id": upload.id, "outcome": outcome,
                 "at": round(time.monotonic() - go.time, 3)}
        entry.update(extra)
        records.append(entry)

    try:
        sock = connect(args.port, args.timeout)
    except OSError as error:
        # No local port free is the client machine's fault; a refused or unanswered connection
        # the server's.
        outcome = {errno.EADDRNOTAVAIL: "unconnected", errno.ECONNREFUSED: "reset"}.get(error.errno, "timeout")
        for upload in uploads:
            record(upload, outcome, error=str(error), connected=None)
        return
    connection = Connection(sock)
    connected_at = round(time.monotonic() - go.time, 3)

    def finish(upload, reply):
        if reply.status == 0:
            record(upload, reply.failure, connected=connected_at)
        elif reply.status == 200 and reply.failure is not None:
            record(upload, "cut", connected=connected_at)
        elif reply.status == 200:
            if reply.matched:
                record(upload, "echoed")
            else:
                record(upload, "wrong", got=reply.matcher_start)
        elif reply.status == 503:
            record(upload, "refused")
        else:
            record(upload, "other", status=reply.status)

    def send(pieces):
        """Sends the pieces; returns what went wrong, or None."""
        try:
            sock.settimeout(max(0.001, deadline - time.monotonic()))
            for piece in pieces:
                sock.sendall(piece)
            return None
        except OSError as error:
            return str(error)

    def exchange(upload, pieces):
        error = send(pieces)
        matcher = upload.matcher(args.reply)
        if error is not None:
            reply = connection.read_reply(None, min(deadline, time.monotonic() + 1))
            record(upload, "send_cut", error=error, status=reply.status)
            return None
        reply = connection.read_reply(matcher, deadline)
        reply.matcher_start = matcher.start.decode(errors="replace")
        finish(upload, reply)
        return reply

    try:
        if kind == "pipelined":
            error = send([b"".join(u.small() for u in uploads)])
            if error is not None:
                reply = connection.read_reply(None, min(deadline, time.monotonic() + 1))
                record(uploads[0], "send_cut", error=error, status=reply.status)
                return
            for i, upload in enumerate(uploads):
                matcher = upload.matcher(args.reply)
                reply = connection.read_reply(matcher, deadline)
                reply.matcher_start = matcher.start.decode(errors="replace")
                finish(upload, reply)
                if reply.failure is not None or reply.close:
                    # Requests after a reply that announces the close are the client's to send again;
                    # after an end without one, they too end without a byte of their replies.
                    for later in uploads[i + 1:]:
                        record(later, "after_close" if reply.failure is None else
                               ("fin" if reply.status else reply.failure), connected=connected_at)
                    break
        else:
            for i, upload in enumerate(uploads):
                reply = exchange(upload, upload.pieces if kind == "upload" else [upload.small()])
                if reply is None or reply.failure is not None or reply.close:
                    break
    finally:
        sock.close()


def mode_echo(args):
    raise_descriptor_limit()
    holders = SilentCrowd(args.port, mixed_openings(args.holders))
    waiting = SilentCrowd(args.port, mixed_openings(args.waiting))
    result = {"holders_connected": holders.start(10)}
    # The holders have their threads and are past any bound of a silent head before the rest come.
    time.sleep(1.2)
    result["waiting_connected"] = waiting.start(10)
    time.sleep(0.5)
    go = threading.Event()
    records = []
    threads = [threading.Thread(target=honest_client, args=(args, i, KINDS[i % len(KINDS)], go, records), daemon=True)
               for i in range(args.honest)]
    for thread in threads:
        thread.start()
    time.sleep(0.2)
    go.time = time.monotonic()
    go.set()
    for thread in threads:
        thread.join(max(0.1, go.time + args.timeout + 5 - time.monotonic()))
    result["seconds"] = round(time.monotonic() - go.time, 2)
    result["holders"] = holders.stop()
    result["waiting"] = waiting.stop()
    outcomes = ["echoed", "refused", "other", "fin", "reset", "timeout", "cut", "wrong", "send_cut", "unconnected",
                "after_close"]
    counts = {key: 0 for key in outcomes}
    by_kind = {kind: {} for kind in KINDS}
    for entry in records:
        counts[entry["outcome"]] += 1
        by_kind[entry["kind"]][entry["outcome"]] = by_kind[entry["kind"]].get(entry["outcome"], 0) + 1
    result.update(counts)
    result["requests"] = sum(counts[key] for key in outcomes if key not in ("after_close", "unconnected"))
    result["send_cut_with_reply"] = sum(1 for e in records if e["outcome"] == "send_cut" and e.get("status"))
    result["by_kind"] = by_kind
    # When the connections that ended without a reply had been made, and when they ended.
    dropped = [e for e in records if e["outcome"] in ("fin", "reset") and e.get("connected") is not None]
    if dropped:
        result["dropped_connected"] = [min(e["connected"] for e in dropped), max(e["connected"] for e in dropped)]
        result["dropped_at"] = [min(e["at"] for e in dropped), max(e["at"] for e in dropped)]
    result["wrong_examples"] = ["%s got %r" % (e["id"], e["got"]) for e in records if e["outcome"] == "wrong"][:3]
    return result


# ---- curl uploads with "Expect: 100-continue" -------------------------------------------------

def curl_upload(args, run, directory):
    request_id = "curl-%d" % run
    out = os.path.join(directory, "reply-%d" % run)
    command = ["curl", "-s", "-o", out, "-w", "%{http_code} %{time_total}", "--max-time", "30",
               "-F", "uploadedfile=@" + args.file, "http://127.0.0.1:%d/loadFile.html?id=%s" % (args.port, request_id)]
    done = subprocess.run(command, capture_output=True, text=True)
    code, _, seconds = done.stdout.partition(" ")
    body = b""
    if os.path.exists(out):
        with open(out, "rb") as reply_file:
            body = reply_file.read()
        os.remove(out)
    expected = args.expected if args.reply == "echo" else request_id.encode()
    return {"exit": done.returncode, "status": int(code) if code.isdigit() else 0,
            "seconds": float(seconds or 0), "echo": body == expected}


def mode_expect(args):
    raise_descriptor_limit()
    with open(args.file, "rb") as source:
        args.expected = source.read()
    stop = threading.Event()
    lock = threading.Lock()
    stats = {"normal": 0, "ok": 0, "other_status": 0, "no_reply": 0, "slow_connections": 0}
    background = []
    if args.full:
        # As row (c): slow bodies hold the threads, and honest clients wait for them.
        holder_args = argparse.Namespace(port=args.port, slow_kind="body", slow_from="127.0.0.1", interval=2)
        background = [threading.Thread(target=slow_clients.slow_client, args=(holder_args, stop, stats, lock),
                                       daemon=True) for _ in range(100)]
        for thread in background:
            thread.start()
        time.sleep(3)
        normal_args = argparse.Namespace(port=args.port, path="/index.html", normal_from="127.0.0.1")
        normal = [threading.Thread(target=slow_clients.normal_client, args=(normal_args, stop, stats, lock),
                                   daemon=True) for _ in range(20)]
        for thread in normal:
            thread.start()
        background += normal
        time.sleep(1)
    runs = []
    with tempfile.TemporaryDirectory() as directory:
        for first in range(0, args.runs, args.parallel):
            batch = []
            for run in range(first, min(args.runs, first + args.parallel)):
                entry = {}
                thread = threading.Thread(target=lambda e=entry, r=run: e.update(curl_upload(args, r, directory)))
                thread.start()
                batch.append((thread, entry))
            for thread, entry in batch:
                thread.join()
                runs.append(entry)
    stop.set()
    for thread in background:
        thread.join(10)
    seconds = [r["seconds"] for r in runs]
    ok = [r for r in runs if r["exit"] == 0 and r["status"] == 200 and r["echo"]]
    return {"runs": len(runs), "cut": len(runs) - len(ok),
            "exit_52": sum(1 for r in runs if r["exit"] == 52), "exit_56": sum(1 for r in runs if r["exit"] == 56),
            "exit_other": sum(1 for r in runs if r["exit"] not in (0, 52, 56)),
            "not_echo": sum(1 for r in runs if r["exit"] == 0 and not (r["status"] == 200 and r["echo"])),
            "statuses": sorted({r["status"] for r in runs if r["exit"] == 0 and r["status"] != 200}),
            "median": round(statistics.median(seconds), 3) if seconds else 0, "max": round(max(seconds or [0]), 3),
            "waited_1s": sum(1 for s in seconds if s >= 1.0),
            "background_normal": stats["normal"], "background_ok": stats["ok"]}


# ---- floods of silent connections --------------------------------------------------------------

def process_tree(pid):
    pids, todo = [], [pid]
    while todo:
        current = todo.pop()
        pids.append(current)
        try:
            for task in os.listdir("/proc/%d/task" % current):
                with open("/proc/%d/task/%s/children" % (current, task)) as children:
                    todo += [int(child) for child in children.read().split()]
        except OSError:
            pass
    return pids


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def descriptors(pids):
    total = 0
    for pid in pids:
        try:
            total += len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            pass
    return total


def probe_client(port, path, timeout, pause, stop, latencies, statuses, lock):
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode()
    while not stop.is_set():
        start = time.monotonic()
        deadline = start + timeout
        status = 0
        try:
            sock = connect(port, timeout)
            try:
                sock.sendall(request)
                reply = Connection(sock).read_reply(None, deadline)
                status = reply.status if reply.failure is None else 0
            finally:
                sock.close()
        except OSError:
            pass
        elapsed = time.monotonic() - start
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
            latencies.append(elapsed if status == 200 and elapsed <= timeout else None)
        time.sleep(pause)


def mode_flood(args):
    raise_descriptor_limit()
    opening = {"long-head": LONG_HEAD, "trickle": TRICKLE_HEAD}.get(args.opening, b"")
    trickle = args.trickle_ms / 1000.0 if args.opening == "trickle" else 0.0
    # A trickling crowd sends a packet per connection every few ms: one process would not keep up.
    parts = TRICKLE_PROCESSES if trickle else 1
    crowds = [SilentCrowd(args.port, [opening] * (args.silent // parts + (i < args.silent % parts)), trickle=trickle)
              for i in range(parts)]
    result = {"silent_connected": sum(crowd.start(5) for crowd in crowds)}
    pids = process_tree(args.pid) if args.pid else []
    stop = threading.Event()
    lock = threading.Lock()
    latencies, statuses = [], {}
    ticks = os.sysconf("SC_CLK_TCK")
    before = cpu_ticks(pids)
    start = time.monotonic()
    probe_args = (args.port, args.path, args.probe_timeout, args.probe_pause, stop, latencies, statuses, lock)
    probes = [threading.Thread(target=probe_client, args=probe_args, daemon=True) for _ in range(args.probes)]
    for thread in probes:
        thread.start()
    most = 0
    while time.monotonic() < start + args.seconds:
        most = max(most, descriptors(pids))
        time.sleep(0.5)
    after = cpu_ticks(pids)
    elapsed = time.monotonic() - start
    stop.set()
    for thread in probes:
        thread.join(args.probe_timeout + 5)
    totals = {}
    for crowd in crowds:
        for key, value in crowd.stop().items():
            totals[key] = totals.get(key, 0) + value
    result["silent"] = totals
    with lock:
        answered = [v for v in latencies if v is not None]
        result.update({
            "cpu_percent": round(100.0 * (after - before) / ticks / elapsed, 1) if pids else None,
            "descriptors": most,
            "probes": len(latencies), "ok_in_time": len(answered),
            "share_ok": len(answered) / len(latencies) if latencies else 0.0,
            "statuses": {str(k): v for k, v in sorted(statuses.items())},
            "p50": percentile(latencies, 0.5), "p90": percentile(latencies, 0.9),
            "max": max(answered) if answered else None})
    return result


# ---- kept-alive pollers -------------------------------------------------------------------------

def idle_closed(sock):
    """Whether the server has ended an idle connection: a browser opens a new one then, unasked."""
    try:
        sock.settimeout(0)
        return sock.recv(1, socket.MSG_PEEK) is not None
    except BlockingIOError:
        return False
    except OSError:
        return True


def poller(args, group, period, end, stats, lock):
    request = ("GET /ajax.html?func=getAppState HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: application/json\r\n\r\n"
               % args.port).encode()
    next_at = time.monotonic() + random.uniform(0, period)
    sock = None
    connection = None
    reused = False
    while next_at < end:
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        next_at += period
        outcome = None
        retried = False
        for attempt in range(2):
            if sock is not None and idle_closed(sock):
                sock.close()
                sock = None
                with lock:
                    stats[group]["reopened"] += 1
            if sock is None:
                try:
                    sock = connect(args.port, 5)
                except OSError:
                    outcome = "no_reply"
                    break
                connection = Connection(sock)
                reused = False
            try:
                sock.settimeout(5)
                sock.sendall(request)
                reply = connection.read_reply(None, time.monotonic() + 5)
            except OSError:
                reply = Reply()
                reply.failure = "reset"
            if reply.status == 0 and reply.failure in ("fin", "reset") and reused and attempt == 0:
                # A kept-alive connection closed by the server as the request went out.
                sock.close()
                sock = None
                retried = True
                continue
            if reply.failure is not None and reply.status == 0:
                outcome = "no_reply"
            else:
                outcome = {200: "ok", 503: "refused"}.get(reply.status, "other")
            if reply.failure is not None or reply.close:
                sock.close()
                sock = None
            else:
                reused = True
            break
        with lock:
            stats[group]["requests"] += 1
            stats[group][outcome] += 1
            stats[group]["retries"] += int(retried)
    if sock is not None:
        sock.close()


def newcomer(args, stats, lock):
    request = ("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % args.port).encode()
    status = 0
    try:
        sock = connect(args.port, 5)
        try:
            sock.sendall(request)
            reply = Connection(sock).read_reply(None, time.monotonic() + 5)
            status = reply.status if reply.failure is None else 0
        finally:
            sock.close()
    except OSError:
        pass
    with lock:
        stats["newcomers"]["requests"] += 1
        stats["newcomers"][{200: "ok", 503: "refused", 0: "no_reply"}.get(status, "other")] += 1


def mode_poll(args):
    raise_descriptor_limit()
    groups = []
    for text in args.group or ["120:1", "150:2", "100:7"]:
        clients, _, period = text.partition(":")
        groups.append((int(clients), float(period)))
    keys = ["requests", "ok", "refused", "other", "no_reply", "retries", "reopened"]
    stats = {"%d/%g" % group: {key: 0 for key in keys} for group in groups}
    stats["newcomers"] = {key: 0 for key in keys}
    lock = threading.Lock()
    start = time.monotonic()
    end = start + args.seconds
    threads = []
    for clients, period in groups:
        for _ in range(clients):
            threads.append(threading.Thread(target=poller, daemon=True,
                                            args=(args, "%d/%g" % (clients, period), period, end, stats, lock)))
    for thread in threads:
        thread.start()
    comers = []
    at = start + 1
    while at < end:
        time.sleep(max(0.0, at - time.monotonic()))
        thread = threading.Thread(target=newcomer, args=(args, stats, lock), daemon=True)
        thread.start()
        comers.append(thread)
        at += args.newcomer_every
    for thread in threads + comers:
        thread.join(max(0.1, end + 15 - time.monotonic()))
    with lock:
        result = {"groups": [{"group": "%d/%g" % group} for group in groups]}
        for entry in result["groups"]:
            entry.update(stats[entry["group"]])
        result["all"] = {key: sum(stats["%d/%g" % group][key] for group in groups) for key in keys}
        result["newcomers"] = dict(stats["newcomers"])
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "expect", "flood", "poll"])
    parser.add_argument("port", type=int)
    parser.add_argument("--holders", type=int, default=100)
    parser.add_argument("--waiting", type=int, default=500)
    parser.add_argument("--honest", type=int, default=400)
    parser.add_argument("--reply", choices=["echo", "id"], default="echo")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--file")
    parser.add_argument("--runs", type=int, default=25)
    parser.add_argument("--parallel", type=int, default=5)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--silent", type=int, default=3000)
    parser.add_argument("--opening", choices=["none", "long-head", "trickle"], default="none")
    parser.add_argument("--trickle-ms", type=float, default=5)
    parser.add_argument("--seconds", type=float, default=12)
    parser.add_argument("--probes", type=int, default=4)
    parser.add_argument("--probe-timeout", type=float, default=3)
    parser.add_argument("--probe-pause", type=float, default=0.1)
    parser.add_argument("--path", default="/index.html")
    parser.add_argument("--pid", type=int, default=0)
    parser.add_argument("--group", action="append")
    parser.add_argument("--newcomer-every", type=float, default=2)
    args = parser.parse_args()
    modes = {"echo": mode_echo, "expect": mode_expect, "flood": mode_flood, "poll": mode_poll}
    print(json.dumps(modes[args.mode](args)))


if __name__ == "__main__":
    main()
