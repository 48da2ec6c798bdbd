#!/usr/bin/env python3
"""A stand-in for the search service, for tests. Standard library only.

Listens on one loopback address and answers `<index>/_search` (any method, with or
without a query string or a trailing "/") from scenarios. On start it prints one line
"PORT <n>" to standard output once it accepts connections (give --port 0 to let the
system choose a free port).

A scenario is per index: the index text is the path part before "/_search",
percent-decoded ("logs%202024" and "logs 2024" are the same index). A scenario is one
response or a list of responses that successive requests for that index take in turn,
starting over after the last. A response is a JSON object:
    status  HTTP status (default: 200, or the "status" of a sample's error body)
    body    the body: text is sent as it is, any other JSON value as its JSON text
    sample  instead of body: the name of a file in --samples-dir, sent byte for byte
    delay   seconds to wait before answering (default 0); a client that gave up by
            then simply finds its connection answered late or closed
    drop    instead of answering (after the delay): "close" closes the connection
            without a byte of answer (the client sees an empty reply), "reset" aborts
            it with a TCP reset
An index may instead hold documents (see "Held documents" below); a scenario for the
index, while it is set, answers in their place (a way to make a search fail for a while).
An index with neither answers 404 with the service's index_not_found_exception body for
that index. Any other path answers 400 with the service's "no handler" shape.

Held documents: each document is {"_source": {...}, "indexed_at": T}, T in seconds since
the epoch (default: when it was loaded). A search sees a document only once the double's
clock (real time) has reached its indexed_at, as a service shows a document only after it
was indexed. A search body is read as the daemon writes it:
    query   {"bool": {"filter": [...]}}, each filter one of
              {"range": {FIELD: {"gte": TIME, "lte": TIME}}} (either bound may be
                absent; TIME is ISO-8601 text, "Z" or an offset, fractions allowed; a
                document whose FIELD is missing or does not read as a time is outside)
              {"query_string": {"query": "*"}} (every document; no other query)
            absent: every document
    size    most hits returned (default 10), in the order the documents were loaded
    aggs    (or "aggregations") NAME: {"terms": {"field": F, "size": N (default 10),
            "min_doc_count": M (default 1)}}: buckets of the values of F, most documents
            first, then by key; no other kind of aggregation, none nested
FIELD and F name a member of _source, or a dotted path into it. The answer has the
service's shape: took, timed_out, _shards, hits {total {value, relation}, max_score,
hits [{_index, _id, _score, _source}]} and, when asked, aggregations NAME
{doc_count_error_upper_bound, sum_other_doc_count, buckets [{key, doc_count}]}. A body
the double cannot read answers 400 with the service's parsing_exception shape, the
reason naming what it could not read.

Control API (never recorded):
    PUT    /_double/scenario   body {"index": I, "response": {...}}
                                 or {"index": I, "responses": [{...}, ...]}
    DELETE /_double/scenario   forget every scenario
    PUT    /_double/documents  body {"index": I, "documents": [{...}, ...]}: adds them to
                                 the documents index I holds
    DELETE /_double/documents  forget every held document
    GET    /_double/requests   every request so far, oldest first (see below)
    DELETE /_double/requests   forget them
    GET    /_double/ping       200 {"ok": true}

Each recorded request is {"method", "path" (as sent, query string included), "index"
(decoded, or null when the path is no search), "query" (text after "?", or null when
there is no "?"), "headers" ({name: value} as sent; repeated names joined by ", "),
"body" (text, or null when the request had no body), "client_port" (the client's
source port: equal ports mean a reused connection), "connection" (a number per accepted
connection, from 1), "time" (when it arrived, seconds since the epoch), "status" (the
status answered, or null before the answer and when the connection was dropped)}.

Options: --host (default 127.0.0.1), --port (default 0), --samples-dir, --scenario FILE
(a JSON object {index: response or [responses]} loaded at start), --certfile and
--keyfile (serve https with that certificate instead of http).
"""

import argparse
import datetime
import itertools
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def index_not_found(index):
    # Shape of a real 7.17 / 8.x answer for a search of a missing index.
    cause = {
        "type": "index_not_found_exception",
        "reason": "no such index [%s]" % index,
        "resource.type": "index_or_alias",
        "resource.id": index,
        "index_uuid": "_na_",
        "index": index,
    }
    error = {"root_cause": [cause]}
    error.update(cause)
    return json.dumps({"error": error, "status": 404}, separators=(",", ":"))


class Unreadable(ValueError):
    """A search body the double cannot read."""


def parsing_exception(reason):
    cause = {"type": "parsing_exception", "reason": reason}
    return json.dumps({"error": {"root_cause": [cause], **cause}, "status": 400})


def epoch_seconds(text):
    """ISO-8601 text as seconds since the epoch (UTC when it names no offset)."""
    if not isinstance(text, str):
        raise ValueError("not text")
    value = text.strip()
    if value.endswith(("Z", "z")):
        value = value[:-1] + "+00:00"
    moment = datetime.datetime.fromisoformat(value)
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.timestamp()


def field_value(source, field):
    """The member FIELD of a document's _source, or the member at its dotted path."""
    if field in source:
        return source[field]
    value = source
    for part in field.split("."):
        if not isinstance(value, dict) or part not in value:
            return None
        value = value[part]
    return value


def document_filter(query):
    """The test of one document that a search body's query asks for."""
    if query is None:
        return lambda source: True
    if not isinstance(query, dict) or set(query) != {"bool"} or set(query["bool"]) != {"filter"}:
        raise Unreadable("the double reads only a query {\"bool\": {\"filter\": [...]}}")
    filters = query["bool"]["filter"]
    filters = filters if isinstance(filters, list) else [filters]
    tests = []
    for item in filters:
        if isinstance(item, dict) and set(item) == {"range"} and isinstance(item["range"], dict):
            for field, bounds in item["range"].items():
                try:
                    low = epoch_seconds(bounds["gte"]) if "gte" in bounds else None
                    high = epoch_seconds(bounds["lte"]) if "lte" in bounds else None
                except (ValueError, TypeError) as e:
                    raise Unreadable("range of [%s]: %s" % (field, e))
                tests.append(lambda source, f=field, lo=low, hi=high: in_range(source, f, lo, hi))
        elif isinstance(item, dict) and set(item) == {"query_string"}:
            text = item["query_string"].get("query") if isinstance(item["query_string"], dict) else None
            if not isinstance(text, str) or text.strip() != "*":
                raise Unreadable("the double reads only query_string \"*\", not %s"
                                 % json.dumps(text))
        else:
            raise Unreadable("the double reads only range and query_string filters, not %s"
                             % json.dumps(item))
    return lambda source: all(test(source) for test in tests)


def in_range(source, field, low, high):
    try:
        at = epoch_seconds(field_value(source, field))
    except (ValueError, TypeError):
        return False
    return (low is None or at >= low) and (high is None or at <= high)


def terms_buckets(name, spec, sources):
    if not isinstance(spec, dict) or set(spec) != {"terms"} or not isinstance(spec["terms"], dict):
        raise Unreadable("aggregation [%s]: the double reads only a terms aggregation" % name)
    terms = spec["terms"]
    field = terms.get("field")
    if not isinstance(field, str):
        raise Unreadable("aggregation [%s]: terms needs a field" % name)
    size = terms.get("size", 10)
    least = terms.get("min_doc_count", 1)
    counts = {}
    for source in sources:
        key = field_value(source, field)
        if key is None or isinstance(key, (dict, list)):
            continue
        counts[key] = counts.get(key, 0) + 1
    ranked = sorted((item for item in counts.items() if item[1] >= least),
                    key=lambda item: (-item[1], str(item[0])))
    kept = ranked[:size]
    return {
        "doc_count_error_upper_bound": 0,
        "sum_other_doc_count": sum(count for _, count in ranked[size:]),
        "buckets": [{"key": key, "doc_count": count} for key, count in kept],
    }


def search_documents(index, documents, body, now):
    """The answer (status, JSON text) of a search of held documents at time `now`."""
    try:
        request = json.loads(body) if body else {}
        if not isinstance(request, dict):
            raise Unreadable("the search body is not a JSON object")
        wanted = document_filter(request.get("query"))
        size = request.get("size", 10)
        if not isinstance(size, int) or size < 0:
            raise Unreadable("size must be a whole number of at least 0")
        matched = [(doc_id, source) for doc_id, source, indexed_at in documents
                   if indexed_at <= now and wanted(source)]
        aggs = request.get("aggs", request.get("aggregations"))
        aggregations = None
        if aggs is not None:
            if not isinstance(aggs, dict):
                raise Unreadable("aggs must be an object")
            sources = [source for _, source in matched]
            aggregations = {name: terms_buckets(name, spec, sources) for name, spec in aggs.items()}
    except Unreadable as e:
        return 400, parsing_exception(str(e))
    except ValueError as e:
        return 400, parsing_exception("the search body is not JSON: %s" % e)
    hits = [{"_index": index, "_id": doc_id, "_score": 0.0, "_source": source}
            for doc_id, source in matched[:size]]
    answer = {
        "took": 1,
        "timed_out": False,
        "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
        "hits": {"total": {"value": len(matched), "relation": "eq"},
                 "max_score": 0.0 if hits else None, "hits": hits},
    }
    if aggregations is not None:
        answer["aggregations"] = aggregations
    return 200, json.dumps(answer)


class State:
    def __init__(self, samples_dir):
        self.samples_dir = samples_dir
        self.lock = threading.Lock()
        self.scenarios = {}  # index -> [responses]
        self.turns = {}  # index -> how many requests it has answered
        self.requests = []
        self.connections = itertools.count(1)
        self.documents = {}  # index -> [(id, _source, indexed_at)]

    def add_documents(self, index, documents):
        if not isinstance(documents, list):
            raise ValueError("documents is a list")
        now = time.time()
        prepared = []
        for document in documents:
            if not isinstance(document, dict) or not isinstance(document.get("_source"), dict):
                raise ValueError("each document is an object with a \"_source\" object")
            indexed_at = document.get("indexed_at", now)
            if isinstance(indexed_at, bool) or not isinstance(indexed_at, (int, float)):
                raise ValueError("indexed_at is seconds since the epoch")
            prepared.append((document["_source"], float(indexed_at)))
        with self.lock:
            held = self.documents.setdefault(index, [])
            for source, indexed_at in prepared:
                held.append((str(len(held) + 1), source, indexed_at))

    def held_documents(self, index):
        with self.lock:
            held = self.documents.get(index)
            return None if held is None else list(held)

    def set_scenario(self, index, responses):
        if not isinstance(responses, list):
            responses = [responses]
        if not responses or not all(isinstance(r, dict) for r in responses):
            raise ValueError("a scenario is a response object or a non-empty list of them")
        prepared = [self.prepare(r) for r in responses]
        with self.lock:
            self.scenarios[index] = prepared
            self.turns[index] = 0

    def prepare(self, response):
        """Turns a response description into (status, body bytes, delay, drop)."""
        drop = response.get("drop")
        if drop not in (None, "close", "reset"):
            raise ValueError("drop is \"close\" or \"reset\"")
        status = response.get("status")
        if "sample" in response:
            with open(os.path.join(self.samples_dir or ".", response["sample"]), "rb") as f:
                body = f.read()
            if status is None:
                try:
                    parsed = json.loads(body)
                    if isinstance(parsed, dict) and "error" in parsed:
                        status = int(parsed.get("status", 500))
                except ValueError:
                    pass
        else:
            body = response.get("body", "")
            if not isinstance(body, str):
                body = json.dumps(body)
            body = body.encode("utf-8")
        return (int(status if status is not None else 200), body,
                float(response.get("delay", 0)), drop)

    def next_response(self, index):
        with self.lock:
            responses = self.scenarios.get(index)
            if responses is None:
                return None
            turn = self.turns[index]
            self.turns[index] = turn + 1
            return responses[turn % len(responses)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so a client can reuse its connection
    server_version = "search-double"

    def setup(self):
        super().setup()
        self.connection_number = next(self.server.state.connections)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = self.headers.get("Content-Length")
        if length is None:
            return None
        return self.rfile.read(int(length))

    def answer(self, status, body, content_type="application/json; charset=UTF-8"):
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def answer_json(self, status, value):
        self.answer(status, json.dumps(value).encode("utf-8"))

    def handle_any(self):
        body = self.read_body()
        # The request target as sent: the server base class folds a leading "//" into
        # "/" in self.path, and a test may want to see exactly that.
        parts = self.requestline.split(" ")
        target = parts[1] if len(parts) == 3 else self.path
        path = target.split("?", 1)[0]  # not urlsplit: it reads "//x" as a host name
        if path.startswith("/_double/"):
            self.control(path, body)
            return
        state = self.server.state
        search_path = path[:-1] if path.endswith("/_search/") else path
        index = None
        if search_path.endswith("/_search"):
            index = urllib.parse.unquote(search_path[1:-len("/_search")], errors="replace")
        headers = {}
        for name, value in self.headers.items():
            headers[name] = headers[name] + ", " + value if name in headers else value
        record = {
            "method": self.command,
            "path": target,
            "index": index,
            "query": target.split("?", 1)[1] if "?" in target else None,
            "headers": headers,
            "body": None if body is None else body.decode("utf-8", errors="replace"),
            "client_port": self.client_address[1],
            "connection": self.connection_number,
            "time": time.time(),
            "status": None,
        }
        with state.lock:
            state.requests.append(record)

        def answered(status):
            with state.lock:
                record["status"] = status
            return status

        if index is None:
            reason = "no handler found for uri [%s] and method [%s]" % (target, self.command)
            self.answer_json(answered(400), {"error": reason, "status": 400})
            return
        response = state.next_response(index)
        if response is None:
            documents = state.held_documents(index)
            if documents is None:
                self.answer(answered(404), index_not_found(index).encode("utf-8"))
                return
            status, payload = search_documents(index, documents, body, time.time())
            self.answer(answered(status), payload.encode("utf-8"))
            return
        status, payload, delay, drop = response
        if delay > 0:
            time.sleep(delay)
        if drop == "reset":
            # With a zero linger time close() sends a reset. The descriptor is closed
            # here, before the server's usual shutdown would send a FIN first.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
        if drop is not None:
            self.close_connection = True
            return
        self.answer(answered(status), payload)

    def control(self, path, body):
        state = self.server.state
        try:
            if path == "/_double/ping" and self.command == "GET":
                self.answer_json(200, {"ok": True})
            elif path == "/_double/requests" and self.command == "GET":
                with state.lock:
                    recorded = list(state.requests)
                self.answer_json(200, recorded)
            elif path == "/_double/requests" and self.command == "DELETE":
                with state.lock:
                    state.requests.clear()
                self.answer_json(200, {"ok": True})
            elif path == "/_double/scenario" and self.command == "PUT":
                scenario = json.loads(body or b"null")
                if not isinstance(scenario, dict) or not isinstance(scenario.get("index"), str):
                    raise ValueError("the body needs an \"index\" text")
                responses = scenario.get("responses", scenario.get("response"))
                state.set_scenario(scenario["index"], responses)
                self.answer_json(200, {"ok": True})
            elif path == "/_double/documents" and self.command == "PUT":
                loaded = json.loads(body or b"null")
                if not isinstance(loaded, dict) or not isinstance(loaded.get("index"), str):
                    raise ValueError("the body needs an \"index\" text")
                state.add_documents(loaded["index"], loaded.get("documents"))
                self.answer_json(200, {"ok": True})
            elif path == "/_double/documents" and self.command == "DELETE":
                with state.lock:
                    state.documents.clear()
                self.answer_json(200, {"ok": True})
            elif path == "/_double/scenario" and self.command == "DELETE":
                with state.lock:
                    state.scenarios.clear()
                    state.turns.clear()
                self.answer_json(200, {"ok": True})
            else:
                self.answer_json(404, {"error": "unknown control call %s %s" % (self.command, path)})
        except (ValueError, TypeError, OSError) as e:
            self.answer_json(400, {"error": str(e)})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--samples-dir")
    parser.add_argument("--scenario")
    parser.add_argument("--certfile")
    parser.add_argument("--keyfile")
    args = parser.parse_args()

    state = State(args.samples_dir)
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            for index, responses in json.load(f).items():
                state.set_scenario(index, responses)

    server = Server((args.host, args.port), Handler)
    server.state = state
    if args.certfile:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.certfile, args.keyfile)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
