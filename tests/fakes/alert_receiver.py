#!/usr/bin/env python3
"""A stand-in for the alert receiver, for tests and the demo. Standard library only.

Listens with TLS on one loopback address and requires a client certificate that
verifies against --cafile. Every connection carries 408-byte alert records written
back to back; the receiver never sends anything back. Once it accepts connections it
prints one line "PORT <n>" to standard output (give --port 0 to let the system choose a
free port).

Each complete record is written as one line, flushed at once:
    default     "<connection> <816 hex digits>" to --out (appended) or standard output;
                connections are numbered from --first-connection on, in accept order
    --print     "rc=<rc> host=<host> object=<object> time=<iso> data=<text>" to standard
                output, one readable line per alert

--close-after N closes each connection (without a TLS closure alert) as soon as N
records have arrived on it, so a client's reconnection can be tested. A connection
that ends inside a record, or whose handshake fails, is noted on standard error.

--stall-after N stops reading on every connection once N records have arrived in all,
while still accepting connections and completing handshakes, as a receiver whose
processing hangs does; SIGUSR1 makes it read again. --rcvbuf BYTES sets the receive
buffer of every connection, so that a stalled receiver pushes back after a few records
instead of megabytes.

Options: --host (default 127.0.0.1), --port (default 0), --certfile, --keyfile,
--cafile, --out FILE, --print, --close-after N, --first-connection N, --stall-after N,
--rcvbuf BYTES.
"""

import argparse
import datetime
import errno
import itertools
import signal
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time

RECORD_SIZE = 408
HEADER = struct.Struct(">IIQI")  # flags, rc, timestamp, datalen
HOST_FIELD = (20, 84)
OBJECT_FIELD = (84, 148)
DATA_FIELD = (148, 404)


def field_text(record, bounds):
    raw = record[bounds[0]:bounds[1]].split(b"\0", 1)[0]
    return raw.decode("utf-8", errors="replace")


def readable(record):
    _flags, rc, timestamp, _datalen = HEADER.unpack_from(record, 0)
    when = datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc)
    data = field_text(record, DATA_FIELD).replace("\r", "\\r").replace("\n", "\\n")
    return "rc=%d host=%s object=%s time=%s data=%s" % (
        rc, field_text(record, HOST_FIELD), field_text(record, OBJECT_FIELD),
        when.strftime("%Y-%m-%dT%H:%M:%SZ"), data)


class Output:
    """Writes whole lines from many connection threads without interleaving them."""

    def __init__(self, stream, readable_lines):
        self.stream = stream
        self.readable_lines = readable_lines
        self.lock = threading.Lock()

    def record(self, connection, record):
        line = readable(record) if self.readable_lines else "%d %s" % (connection, record.hex())
        with self.lock:
            self.stream.write(line + "\n")
            self.stream.flush()


def read_exactly(conn, size):
    data = bytearray()
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        number = next(server.connection_numbers)
        try:
            conn = server.tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("alert_receiver: handshake failed: %s\n" % e)
            return
        count = 0
        try:
            while server.close_after == 0 or count < server.close_after:
                server.wait_while_stalled()
                record = read_exactly(conn, RECORD_SIZE)
                if len(record) < RECORD_SIZE:
                    if record:
                        sys.stderr.write("alert_receiver: connection %d ended inside a record "
                                         "(%d bytes)\n" % (number, len(record)))
                    break
                server.output.record(number, record)
                server.count_record()
                count += 1
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, address, handler, stall_after, rcvbuf):
        super().__init__(address, handler, bind_and_activate=False)
        if rcvbuf > 0:
            # Set before listen() so accepted connections inherit it (and their window
            # scale is chosen for it).
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        try:
            # A receiver started again on the port of one that was just killed may find
            # the port still held for a moment while the old process goes: try again for
            # a few seconds before giving up.
            deadline = time.monotonic() + 5
            while True:
                try:
                    self.server_bind()
                    break
                except OSError as e:
                    if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            self.server_activate()
        except BaseException:
            self.server_close()
            raise
        self.stall_after = stall_after
        self.records = 0
        self.reading = threading.Event()
        self.reading.set()
        self.lock = threading.Lock()

    def count_record(self):
        with self.lock:
            self.records += 1
            if self.stall_after > 0 and self.records >= self.stall_after:
                self.reading.clear()

    def wait_while_stalled(self):
        self.reading.wait()

    def resume(self):
        self.stall_after = 0
        self.reading.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--certfile", required=True)
    parser.add_argument("--keyfile", required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--out")
    parser.add_argument("--print", dest="readable", action="store_true")
    parser.add_argument("--close-after", type=int, default=0)
    parser.add_argument("--first-connection", type=int, default=1)
    parser.add_argument("--stall-after", type=int, default=0)
    parser.add_argument("--rcvbuf", type=int, default=0)
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.certfile, args.keyfile)
    tls.verify_mode = ssl.CERT_REQUIRED
    tls.load_verify_locations(args.cafile)

    stream = open(args.out, "a", encoding="utf-8") if args.out else sys.stdout
    server = Server((args.host, args.port), Handler, args.stall_after, args.rcvbuf)
    signal.signal(signal.SIGUSR1, lambda _signum, _frame: server.resume())
    server.tls = tls
    server.output = Output(stream, args.readable)
    server.close_after = args.close_after
    server.connection_numbers = itertools.count(args.first_connection)

    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
