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
A search whose index names no held index and has no scenario answers 404 with the
service's index_not_found_exception body for that index. Any other path answers 400 with
the service's "no handler" shape.

Held documents come from --documents FILE (NDJSON, at start), from POST /_bulk or
/INDEX/_bulk (the service's bulk format: an action line {"index": {"_index": I, "_id":
ID}} ("create" too; _id optional, an existing _id is replaced), then the document's
source line), or from the control call below. A file may also hold bare source lines,
which go to --index. A bulk or file document needs a readable ISO-8601 time in
--timestamp-field (default @timestamp): a bulk item without one is refused with status
400 and the service's item error shape, a file with one makes the double exit, naming
the line. The bulk answer has the service's shape {"took", "errors", "items": [{"index":
{"_index", "_id", "_version", "result": "created" or "updated", "_shards", "status":
201 or 200}}]}.

A search sees a document only once the double's clock (real time) has reached its
indexed_at: when it was loaded plus --indexing-delay seconds (default 0), or the
indexed_at a control-call document gives. An index expression is one name, a wildcard
pattern ("weblogs-*"), several of them separated by commas, or nothing / "_all" (every
held index). The search body and the URL parameters q, size, from, sort,
track_total_hits, rest_total_hits_as_int, filter_path (dotted paths), terminate_after and
pretty are read as search_query.py describes: bool / range / query_string / match_all
queries, sort, size, terms aggregations with nested aggs, avg, min, max and sum. The
answer has the service's shape: took, timed_out, _shards, hits {total {value, relation},
max_score, hits [{_index, _id, _score, _source}]} and, when asked, aggregations. Anything
the double cannot read answers 400 with the service's parsing_exception shape, the reason
naming what it could not read.

Control API (never recorded):
    PUT    /_double/scenario   body {"index": I, "response": {...}}
                                 or {"index": I, "responses": [{...}, ...]}
    DELETE /_double/scenario   forget every scenario
    PUT    /_double/documents  body {"index": I, "documents": [{"_source": {...},
                                 "indexed_at": T}, ...]}: adds them to index I (T in
                                 seconds since the epoch, optional; no timestamp needed)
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
(a JSON object {index: response or [responses]} loaded at start), --documents FILE,
--index NAME (for bare lines of that file; default "documents"), --timestamp-field,
--indexing-delay SECONDS, --serve (standalone, for scripts/demo and for trying rules by
hand: it also says on standard error what it loaded), --certfile and --keyfile (serve
https with that certificate instead of http).
"""

import argparse
import fnmatch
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

import search_answer
import search_query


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


def document_error(reason):
    return {"type": "document_parsing_exception", "reason": reason}


def bulk_error(reason):
    cause = {"type": "illegal_argument_exception", "reason": reason}
    return {"error": {"root_cause": [cause], **cause}, "status": 400}


def read_ndjson(text, default_index):
    """The documents of NDJSON text: bulk pairs (an action line {"index": {...}} or
    {"create": {...}}, then the source line) or bare source lines, which go to
    default_index. Returns [(line number, index or None, id or None, source)];
    raises ValueError naming the line for a line that is no JSON object or an action
    the double does not take."""
    out = []
    action = None
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except ValueError as e:
            raise ValueError("line %d is not JSON: %s" % (number, e))
        if not isinstance(value, dict):
            raise ValueError("line %d is not a JSON object" % number)
        if action is None and len(value) == 1 and next(iter(value)) in BULK_ACTIONS:
            (kind, meta), = value.items()
            if kind not in ("index", "create"):
                raise ValueError("line %d: the double takes only index and create actions, "
                                 "not %s" % (number, kind))
            if not isinstance(meta, dict):
                raise ValueError("line %d: the %s action's metadata is not an object"
                                 % (number, kind))
            action = (meta.get("_index", default_index), meta.get("_id"))
            continue
        index, doc_id = action if action is not None else (default_index, None)
        action = None
        if not isinstance(index, str) or not index:
            raise ValueError("line %d: no index for the document (give _index in its action "
                             "line)" % number)
        out.append((number, index, None if doc_id is None else str(doc_id), value))
    if action is not None:
        raise ValueError("the last action line has no document after it")
    return out


BULK_ACTIONS = ("index", "create", "update", "delete")


class State:
    def __init__(self, samples_dir, indexing_delay=0.0, timestamp_field="@timestamp"):
        self.samples_dir = samples_dir
        self.indexing_delay = indexing_delay
        self.timestamp_field = timestamp_field
        self.lock = threading.Lock()
        self.scenarios = {}  # index -> [responses]
        self.turns = {}  # index -> how many requests it has answered
        self.requests = []
        self.connections = itertools.count(1)
        self.documents = {}  # index -> {id: (_source, indexed_at)}, in load order
        self.next_id = itertools.count(1)

    def add_documents(self, index, documents):
        if not isinstance(documents, list):
            raise ValueError("documents is a list")
        visible = time.time() + self.indexing_delay
        prepared = []
        for document in documents:
            if not isinstance(document, dict) or not isinstance(document.get("_source"), dict):
                raise ValueError("each document is an object with a \"_source\" object")
            indexed_at = document.get("indexed_at", visible)
            if isinstance(indexed_at, bool) or not isinstance(indexed_at, (int, float)):
                raise ValueError("indexed_at is seconds since the epoch")
            prepared.append((None, document["_source"], float(indexed_at)))
        self.hold(index, prepared)

    def hold(self, index, prepared):
        """Keeps (id or None, _source, indexed_at) documents; returns [(id, created)]."""
        results = []
        with self.lock:
            held = self.documents.setdefault(index, {})
            for doc_id, source, indexed_at in prepared:
                if doc_id is None:
                    doc_id = str(len(held) + 1)
                    while doc_id in held:
                        doc_id = "d%d" % next(self.next_id)
                created = doc_id not in held
                held.pop(doc_id, None)
                held[doc_id] = (source, indexed_at)
                results.append((doc_id, created))
        return results

    def problem_of(self, source):
        """Why a bulk or file document cannot be held (no readable timestamp), or None."""
        value = search_query.field_values(source, self.timestamp_field)
        if not value:
            return "the document has no [%s] field" % self.timestamp_field
        try:
            search_query.epoch_seconds(value[0])
        except (ValueError, TypeError):
            return "[%s] %s is no ISO-8601 time" % (self.timestamp_field, json.dumps(value[0]))
        return None

    def load_ndjson(self, text, default_index):
        """Loads NDJSON documents (see read_ndjson); returns the bulk answer's items.
        A document without a readable timestamp is refused with its own item."""
        visible = time.time() + self.indexing_delay
        items = []
        for _, index, doc_id, source in read_ndjson(text, default_index):
            problem = self.problem_of(source)
            if problem is not None:
                items.append({"index": {"_index": index, "_id": doc_id, "status": 400,
                                        "error": document_error(problem)}})
                continue
            (doc_id, created), = self.hold(index, [(doc_id, source, visible)])
            items.append({"index": {"_index": index, "_id": doc_id, "_version": 1,
                                    "result": "created" if created else "updated",
                                    "_shards": {"total": 1, "successful": 1, "failed": 0},
                                    "status": 201 if created else 200}})
        return items

    def load_file(self, path, default_index):
        """Loads an NDJSON file at start; raises ValueError naming the file and line."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for number, _, _, source in read_ndjson(text, default_index):
            problem = self.problem_of(source)
            if problem is not None:
                raise ValueError("line %d: %s" % (number, problem))
        return len(self.load_ndjson(text, default_index))

    def held_documents(self, expression):
        """[(index, id, _source, indexed_at)] of the indices an index expression names
        (comma-separated names and wildcard patterns; empty or _all: every index), or
        None when it names no held index."""
        parts = [p for p in expression.split(",") if p] or ["_all"]
        with self.lock:
            names = []
            for part in parts:
                if part == "_all" or (("*" in part or "?" in part)
                                      and any(fnmatch.fnmatchcase(n, part)
                                              for n in self.documents)):
                    names += [n for n in self.documents
                              if part == "_all" or fnmatch.fnmatchcase(n, part)]
                elif part in self.documents:
                    names.append(part)
                else:
                    return None
            if not names:
                return None
            return [(name, doc_id, source, indexed_at)
                    for name in dict.fromkeys(names)
                    for doc_id, (source, indexed_at) in self.documents[name].items()]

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
        bulk_path = path[:-1] if path.endswith("/_bulk/") else path
        bulk_index = None
        if bulk_path.endswith("/_bulk") and self.command in ("POST", "PUT"):
            bulk_index = urllib.parse.unquote(bulk_path[1:-len("/_bulk")], errors="replace")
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

        if bulk_index is not None:
            self.bulk(bulk_index or None, body, answered)
            return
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
            now = time.time()
            visible = [(name, doc_id, source) for name, doc_id, source, indexed_at in documents
                       if indexed_at <= now]
            query = target.split("?", 1)[1] if "?" in target else ""
            params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            status, payload = search_answer.search(visible, body, params)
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

    def bulk(self, default_index, body, answered):
        """POST /_bulk, /INDEX/_bulk: NDJSON in the service's bulk format."""
        started = time.time()
        try:
            text = (body or b"").decode("utf-8")
            if not text.strip():
                raise ValueError("request body is required")
            items = self.server.state.load_ndjson(text, default_index)
        except (UnicodeDecodeError, ValueError) as e:
            self.answer_json(answered(400), bulk_error("bulk: %s" % e))
            return
        if self.server.serving:
            refused = sum(1 for item in items if "error" in item["index"])
            print("search double: %d documents posted, %d refused" % (len(items) - refused, refused),
                  file=sys.stderr, flush=True)
        self.answer_json(answered(200), {
            "took": round((time.time() - started) * 1000),
            "errors": any("error" in item["index"] for item in items),
            "items": items,
        })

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
    serving = False  # --serve: say on standard error what was loaded


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--samples-dir")
    parser.add_argument("--scenario")
    parser.add_argument("--documents", metavar="FILE")
    parser.add_argument("--index", default="documents")
    parser.add_argument("--timestamp-field", default="@timestamp")
    parser.add_argument("--indexing-delay", type=float, default=0.0, metavar="SECONDS")
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--certfile")
    parser.add_argument("--keyfile")
    args = parser.parse_args()
    if args.indexing_delay < 0:
        parser.error("--indexing-delay is seconds, at least 0")

    state = State(args.samples_dir, args.indexing_delay, args.timestamp_field)
    try:
        if args.scenario:
            with open(args.scenario, encoding="utf-8") as f:
                for index, responses in json.load(f).items():
                    state.set_scenario(index, responses)
        if args.documents:
            loaded = state.load_file(args.documents, args.index)
            if args.serve:
                print("search double: %d documents from %s" % (loaded, args.documents),
                      file=sys.stderr, flush=True)
    except (OSError, ValueError) as e:
        name = args.documents if args.documents else args.scenario
        print("search double: %s: %s" % (name, e), file=sys.stderr)
        return 2

    server = Server((args.host, args.port), Handler)
    server.state = state
    server.serving = args.serve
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
