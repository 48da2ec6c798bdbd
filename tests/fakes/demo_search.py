#!/usr/bin/env python3
"""Log lines for scripts/demo: posts a generated stream of web-server and system log
documents to the search double (search_double.py --serve) over /_bulk, so that the
sample rules in packaging/sample-rules alert because of what the documents say. Standard
library only.

  weblogs-YYYY.MM.DD  {"@timestamp", "host", "method", "path", "status", "bytes",
                      "message"}: steady 200s from web01..web03; web01's 5xx rise in a
                      30-minute wave (quiet, past the rule's warning of 10 and critical
                      of 100 per 15 minutes, and back), web02's stay rare, web03's waver
                      around the warning threshold, and web03 falls silent altogether
                      from minute 20 to minute 35 of every hour.
  syslog-YYYY.MM.DD   {"@timestamp", "hostname", "program", "message"}: ordinary lines
                      from db01, db02 and web03 (silent with it), and now and then
                      "No space left on device" from db02 (and from db01 later on).

It first posts the 15 minutes before it started, then every --interval seconds what was
logged since. Options: --url (the double, e.g. http://127.0.0.1:9200), --interval
(seconds, default 5), --seed (default 1).
"""

import argparse
import json
import math
import random
import sys
import time
import urllib.error
import urllib.request
from datetime import datetime, timezone

WEB_HOSTS = ("web01", "web02", "web03")
PATHS = ("/", "/api/v1/orders", "/api/v1/users", "/static/app.js", "/health")


def minute_of(t, start):
    return (t - start) / 60.0


def silent(host, minute):
    return host == "web03" and 20 <= minute % 60 < 35


def error_rate(host, minute):
    """5xx lines per minute."""
    if host == "web01":
        return 20.0 * max(0.0, math.sin(2 * math.pi * minute / 30.0)) ** 2
    if host == "web03":
        return 0.8
    return 0.1


def disk_full_rate(host, minute):
    if host == "db02":
        return 0.5 if minute % 12 < 4 else 0.0
    if host == "db01":
        return 0.3 if 25 <= minute % 40 < 30 else 0.0
    return 0.0


def iso(t):
    moment = datetime.fromtimestamp(t, timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


def index_of(prefix, t):
    return prefix + datetime.fromtimestamp(t, timezone.utc).strftime("%Y.%m.%d")


def times(rng, rate_per_minute, t0, t1):
    """Moments in [t0, t1) for lines logged at about that rate."""
    expected = rate_per_minute * (t1 - t0) / 60.0
    return sorted(rng.uniform(t0, t1) for _ in range(int(expected + rng.random())))


def documents(rng, start, t0, t1):
    """(index, _source) of everything logged in [t0, t1)."""
    out = []
    minute = minute_of(t0, start)
    for host in WEB_HOSTS:
        if silent(host, minute):
            continue
        for t in times(rng, 12.0, t0, t1):
            out.append(web_line(rng, host, t, 200))
        for t in times(rng, error_rate(host, minute), t0, t1):
            out.append(web_line(rng, host, t, rng.choice((500, 502, 503, 504))))
    for host in ("db01", "db02", "web03"):
        if silent(host, minute):
            continue
        for t in times(rng, 2.0, t0, t1):
            out.append(sys_line(host, t, "systemd", "Started Session %d of user deploy."
                                % rng.randint(100, 999)))
        for t in times(rng, disk_full_rate(host, minute), t0, t1):
            out.append(sys_line(host, t, "postgres",
                                "could not write to file \"pg_wal/xlogtemp.%d\": "
                                "No space left on device" % rng.randint(1000, 9999)))
    return sorted(out, key=lambda item: item[1]["@timestamp"])


def web_line(rng, host, t, status):
    method, path = rng.choice(("GET", "GET", "POST")), rng.choice(PATHS)
    size = rng.randint(200, 40000) if status == 200 else rng.randint(100, 600)
    return index_of("weblogs-", t), {
        "@timestamp": iso(t), "host": host, "method": method, "path": path,
        "status": status, "bytes": size,
        "message": "%s %s HTTP/1.1 %d %d" % (method, path, status, size)}


def sys_line(host, t, program, message):
    return index_of("syslog-", t), {"@timestamp": iso(t), "hostname": host,
                                    "program": program, "message": message}


def post(url, batch):
    lines = []
    for index, source in batch:
        lines.append(json.dumps({"index": {"_index": index}}))
        lines.append(json.dumps(source))
    request = urllib.request.Request(url.rstrip("/") + "/_bulk",
                                     data=("\n".join(lines) + "\n").encode("utf-8"),
                                     headers={"Content-Type": "application/x-ndjson"},
                                     method="POST")
    with urllib.request.urlopen(request, timeout=30) as response:
        answer = json.load(response)
    if answer.get("errors"):
        refused = [item for item in answer["items"] if "error" in item["index"]]
        print("demo_search: %d documents refused, the first: %s"
              % (len(refused), refused[0]["index"]["error"]), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--interval", type=float, default=5.0)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.interval <= 0:
        parser.error("--interval is seconds, above 0")
    rng = random.Random(args.seed)
    start = time.time()
    last = start - 15 * 60
    pending = []  # kept until the double has taken them
    try:
        while True:
            now = time.time()
            # A minute at a time, so that the rates follow the minute they belong to.
            while last < now:
                upto = min(now, last + 60)
                pending += documents(rng, start, last, upto)
                last = upto
            if pending:
                try:
                    post(args.url, pending)
                    pending = []
                except (OSError, urllib.error.URLError, ValueError) as e:
                    print("demo_search: posting to %s failed (trying again): %s"
                          % (args.url, e), file=sys.stderr)
            time.sleep(args.interval)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
