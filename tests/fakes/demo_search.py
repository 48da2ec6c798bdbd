#!/usr/bin/env python3
"""A small search service for scripts/demo. Standard library only.

Answers `<index>/_search` (any method) for the sample rules in packaging/sample-rules,
with the response shapes of the real service, and lets the data move from pass to pass
so that the daemon has something to report:

  weblogs-*  a terms aggregation (the name is taken from the request's "aggs", "hosts"
             by default) with buckets web01..web03. Their document counts follow a
             fixed schedule, one step per request, so that the thresholds of the sample
             rule (warning 10, critical 100) are crossed now and then.
  syslog-*   hits whose _source has "hostname" and "message": some passes find a few
             "No space left on device" lines, others none.

Any other index answers 404 with the service's index_not_found_exception body; any
other path answers 400. On start it prints "PORT <n>" once it accepts connections
(--port 0 lets the system choose). Options: --host (default 127.0.0.1), --port.
"""

import argparse
import json
import sys
import threading
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

from search_double import index_not_found

# Document counts per pass (the schedule starts over after the last step). web01 climbs
# through warning and critical and back, web02 stays quiet, web03 wavers around the
# warning threshold.
WEB_COUNTS = {
    "web01": [4, 25, 140, 60, 7, 3],
    "web02": [2, 1, 2, 3, 1, 2],
    "web03": [8, 12, 9, 15, 11, 6],
}

# Hosts that log a disk-full line, per pass.
DISK_FULL_HOSTS = [["db02"], ["db02", "web03"], [], ["db01"], [], ["db02"]]


class Passes:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def next(self, index):
        with self.lock:
            n = self.counts.get(index, 0)
            self.counts[index] = n + 1
            return n


def iso_millis(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def aggregation_name(request_body):
    try:
        aggs = json.loads(request_body or b"{}").get("aggs") or {}
        return next(iter(aggs), "hosts")
    except (ValueError, AttributeError):
        return "hosts"


def terms_response(name, step):
    counts = {host: steps[step % len(steps)] for host, steps in WEB_COUNTS.items()}
    # A terms aggregation orders its buckets by count, highest first, then by key.
    buckets = [{"key": host, "doc_count": count}
               for host, count in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))]
    return {
        "took": 7,
        "timed_out": False,
        "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
        "hits": {"total": {"value": sum(counts.values()), "relation": "eq"},
                 "max_score": None, "hits": []},
        "aggregations": {name: {"doc_count_error_upper_bound": 0, "sum_other_doc_count": 0,
                                "buckets": buckets}},
    }


def hits_response(step):
    now = datetime.now(timezone.utc)
    hosts = DISK_FULL_HOSTS[step % len(DISK_FULL_HOSTS)]
    hits = []
    for i, host in enumerate(hosts):
        logged = now - timedelta(seconds=30 + 20 * i)
        hits.append({
            "_index": "syslog-" + logged.strftime("%Y.%m.%d"),
            "_id": "demo-%d-%d" % (step, i),
            "_score": 0.0,
            "_source": {
                "@timestamp": iso_millis(logged),
                "hostname": host,
                "program": "postgres",
                "message": "could not write to file \"pg_wal/xlogtemp.%d\": "
                           "No space left on device" % (4000 + 17 * step + i),
            },
        })
    return {
        "took": 3,
        "timed_out": False,
        "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
        "hits": {"total": {"value": len(hits), "relation": "eq"},
                 "max_score": 0.0 if hits else None, "hits": hits},
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "demo-search"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def answer(self, status, body):
        payload = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=UTF-8")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0].rstrip("/")
        if not path.endswith("/_search"):
            reason = "no handler found for uri [%s] and method [%s]" % (self.path, self.command)
            self.answer(400, json.dumps({"error": reason, "status": 400}))
            return
        index = unquote(path[1:-len("/_search")])
        if index == "weblogs-*":
            step = self.server.passes.next(index)
            self.answer(200, json.dumps(terms_response(aggregation_name(body), step)))
        elif index == "syslog-*":
            step = self.server.passes.next(index)
            self.answer(200, json.dumps(hits_response(step)))
        else:
            self.answer(404, index_not_found(index))

    do_GET = do_POST = do_PUT = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server((args.host, args.port), Handler)
    server.passes = Passes()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
