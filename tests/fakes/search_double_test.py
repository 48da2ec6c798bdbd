#!/usr/bin/env python3
"""Tests of the search double's answers over held documents (search_double.py,
search_query.py, search_answer.py): the recorded responses of the real service in
tests/data/search-samples reproduced from documents, the query_string forms, the
aggregations, sort and size, what it refuses, /_bulk, and --serve.

Run by ctest (SearchDoubleAnswers); by hand: python3 tests/fakes/search_double_test.py
"""

import copy
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
SAMPLES = os.path.join(os.path.dirname(HERE), "data", "search-samples")

import search_double  # noqa: E402

NOW = 0.0  # indexed_at for documents a search must see: long past


class Double:
    """A search double on 127.0.0.1, a port the system chose, in this process."""

    def __init__(self, indexing_delay=0.0):
        self.state = search_double.State(SAMPLES, indexing_delay)
        self.server = search_double.Server(("127.0.0.1", 0), search_double.Handler)
        self.server.state = self.state
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def request(self, method, path, body=None, content_type="application/json"):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            if body is not None and not isinstance(body, (str, bytes)):
                body = json.dumps(body)
            connection.request(method, path, body=body,
                               headers={"Content-Type": content_type})
            response = connection.getresponse()
            return response.status, json.loads(response.read())
        finally:
            connection.close()

    def hold(self, index, sources, indexed_at=NOW):
        self.state.add_documents(index, [{"_source": s, "indexed_at": indexed_at}
                                         for s in sources])

    def search(self, body, index="logs", query=""):
        return self.request("POST", "/%s/_search%s" % (index, query), body)


def load_sample(name):
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as f:
        return json.load(f)


# Members whose value the documents do not determine: only their kind must match.
FREE = {"took", "_score", "max_score", "doc_count_error_upper_bound", "total@_shards",
        "successful@_shards"}


def kind(value):
    if isinstance(value, bool) or value is None:
        return repr(value) if value is None else "bool"
    return type(value).__name__


def compare_shape(test, recorded, answer, fragment, where="$", parent=""):
    """Fails unless answer has recorded's keys, nesting and value kinds (and, for a
    whole recorded body, no other keys), with equal values outside FREE."""
    if isinstance(recorded, dict):
        test.assertIsInstance(answer, dict, where)
        missing = set(recorded) - set(answer)
        test.assertFalse(missing, "%s lacks %s" % (where, sorted(missing)))
        if not fragment:
            extra = set(answer) - set(recorded)
            test.assertFalse(extra, "%s has more than recorded: %s" % (where, sorted(extra)))
        for key, value in recorded.items():
            compare_shape(test, value, answer[key], fragment, "%s.%s" % (where, key), key)
    elif isinstance(recorded, list):
        test.assertIsInstance(answer, list, where)
        test.assertEqual(len(answer), len(recorded), where)
        for i, (r, a) in enumerate(zip(recorded, answer)):
            compare_shape(test, r, a, fragment, "%s[%d]" % (where, i), parent)
    else:
        name = where.rsplit(".", 1)[-1]
        free = name in FREE or "%s@%s" % (name, where.rsplit(".", 2)[-2]) in FREE
        if free and not (recorded is None or answer is None):
            test.assertEqual(kind(answer) in ("int", "float"), kind(recorded) in ("int", "float"),
                             where)
        else:
            test.assertEqual((kind(answer), answer), (kind(recorded), recorded), where)


def states_of_bank():
    """Documents of the bank data set as terms-agg-7x saw them: its ten biggest states
    and 770 documents of smaller ones."""
    counts = {"ID": 27, "TX": 27, "AL": 25, "MD": 25, "TN": 23, "MA": 21, "NC": 21, "ND": 21,
              "ME": 20, "MO": 20}
    counts.update({"Z%02d" % i: 19 for i in range(40)})
    counts["ZZZ"] = 10
    return [{"state": state, "balance": 1} for state, n in counts.items() for _ in range(n)]


# name: (fragment?, {index: [_source or (_id, _source)]}, changes to the recorded request:
# "query" (one the double reads, in place of the recorded one), "drop" (body members it
# does not read), "path")
RECORDED = {
    "hits-8x": (False, {"my-index-000001": [("kxWFcnMByiguvud1Z8vC", {
        "@timestamp": "2099-11-15T14:12:12",
        "http": {"request": {"method": "get"},
                 "response": {"bytes": 1070000, "status_code": 200}, "version": "1.1"},
        "message": "GET /search HTTP/1.1 200 1070000", "source": {"ip": "127.0.0.1"},
        "user": {"id": "kimchy"}}), {"user": {"id": "elkbee"}}]},
        {"query": {"query_string": {"query": "user.id:kimchy"}}}),
    "hits-8x-q-param": (False, {"twitter": [("0", {
        "date": "2009-11-15T14:12:12", "likes": 0, "message": "trying out Elasticsearch",
        "user": "kimchy"}), {"user": "someone else"}]}, {}),
    "hits-total-gte": (True, {"my-index-000001": [{"user": {"id": "elkbee"}}] * 120},
                       {"query": {"query_string": {"query": "user.id:elkbee"}}}),
    "hits-total-absent": (True, {"my-index-000001": [{"user": {"id": "elkbee"}}] * 3},
                          {"query": {"query_string": {"query": "user.id:elkbee"}}}),
    "size0-8x": (False, {"my-index-000001": [{"user": {"id": "elkbee"}}] * 3}, {}),
    "terms-agg-7x": (False, {"bank": states_of_bank()}, {}),
    "terms-agg-8x": (False, {"music": [{"genre": g} for g in ["electronic"] * 6 +
                                       ["rock"] * 3 + ["jazz"] * 2]}, {}),
    "terms-avg": (True, {"my-index-000001": [{"my-field": "foo", "my-other-field": v}
                                             for v in (50, 100, 75, 60, 90)]}, {}),
    "metric-avg-no-values": (True, {"test_1": [{"number": n} for n in range(4)]}, {}),
    "metric-min-no-values": (True, {"test_1": [{"number": n} for n in range(4)]}, {}),
    "metric-sum-no-values": (True, {"test_1": [{"number": n} for n in range(4)]}, {}),
    "terms-min-doc-count-2": (True, None, {"query": {"query_string": {
        "query": "str:sheep OR str:cow"}}}),
    "terms-min-doc-count-null-metric": (True, None, {"query": {"query_string": {
        "query": "str:sheep OR str:cow"}}}),
    "terms-subterms": (True, None, {"drop": ["profile"]}),
    "terms-key-boolean": (True, None, {}),
    "terms-key-long": (True, None, {}),
    "terms-key-double": (True, None, {}),
    "terms-key-date": (True, None, {}),
    "terms-key-ip": (True, None, {}),
    "terms-key-mixed-long-double": (True, None, {}),
}


class RecordedResponses(unittest.TestCase):
    """Each recorded search the double should answer, from documents that reproduce the
    recorded result: the answer has the recorded shape and, where the documents decide
    them, the recorded hits, bucket keys, counts and metric values."""

    def test_every_search_sample_is_in_the_table_or_left_out_for_a_reason(self):
        # Errors are scenarios' business; 6.x and 7.x shapes are not what the double
        # writes; terms-agg-order-key has no recorded response (ordering is tested below).
        left_out = {"hits-6x", "hits-7x", "size0-6x", "terms-agg-order-key"}
        names = {f[:-len(".request.json")] for f in os.listdir(SAMPLES)
                 if f.endswith(".request.json") and not f.startswith("error-")}
        self.assertEqual(names - left_out, set(RECORDED))

    def test_answers_match_the_recorded_responses(self):
        double = Double()
        self.addCleanup(double.close)
        for name, (fragment, indices, change) in RECORDED.items():
            with self.subTest(name):
                double.state.documents.clear()
                self.check(double, name, fragment, indices, change)

    def check(self, double, name, fragment, indices, change):
        request = load_sample(name + ".request.json")
        body = copy.deepcopy(request["body"])
        if indices is None:  # the request file names the documents it was run on
            given = request["documents"]
            indices = given if isinstance(given, dict) else {"test_1": given}
        for index, documents in indices.items():
            for document in documents:
                doc_id, source = document if isinstance(document, tuple) else (None, document)
                double.state.hold(index, [(doc_id, source, NOW)])
        if "query" in change:
            # The recorded query is of a type the double does not read: it says so.
            status, error = double.request(request["method"], request["path"], body)
            self.assertEqual(status, 400)
            self.assertEqual(error["error"]["type"], "parsing_exception")
            self.assertIn("does not read query", error["error"]["reason"])
            body["query"] = change["query"]
        for member in change.get("drop", []):
            status, _ = double.request(request["method"], request["path"], body)
            self.assertEqual(status, 400, member)
            del body[member]
        status, answer = double.request(request["method"], request["path"], body)
        self.assertEqual(status, 200, answer)
        compare_shape(self, load_sample(name + ".json"), answer, fragment)


def fixture_logs():
    return [
        {"@timestamp": "2026-03-01T10:00:00Z", "host": "web01", "status": 500,
         "message": "upstream timed out while reading", "path": "/api/v1/users"},
        {"@timestamp": "2026-03-01T10:01:00.250Z", "host": "Web02", "status": 503,
         "message": "No space left on device", "path": "/api/v2/orders"},
        {"@timestamp": "2026-03-01T10:02:00Z", "host": "web03", "status": 200,
         "message": "GET /health ok", "tags": ["canary", "eu"]},
        {"@timestamp": "2026-03-01T10:03:00Z", "host": "db01", "status": 404,
         "message": "space left: 2 GB", "user": {"name": "Ada Byron"}},
    ]


class QueryStringForms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.double = Double()
        cls.double.hold("logs", fixture_logs())

    @classmethod
    def tearDownClass(cls):
        cls.double.close()

    def ids(self, text):
        body = {"query": {"bool": {"filter": [{"query_string": {"query": text}}]}}}
        status, answer = self.double.search(body)
        self.assertEqual(status, 200, answer)
        return [int(hit["_id"]) for hit in answer["hits"]["hits"]]

    def test_forms(self):
        cases = [
            ("*", [1, 2, 3, 4]),
            ("", []),
            ("   ", []),
            ("host:web01", [1]),
            ("host:WEB02", [2]),                      # text: any case
            ("host.keyword:Web02", [2]),              # keyword: exact
            ("host.keyword:web02", []),
            ("message:space", [2, 4]),                # one of its words
            ("message:\"no space left\"", [2]),
            ("message:\"left space\"", []),           # a phrase keeps its order
            ("user.name:\"ada byron\"", [4]),
            ("space", [2, 4]),                        # bare: any text field
            ("\"space left\"", [2, 4]),
            ("canary", [3]),                          # a member of a list
            ("status:500", [1]),
            ("status:[500 TO 599]", [1, 2]),
            ("status:{500 TO 599]", [2]),
            ("status:[200 TO 500}", [3, 4]),
            ("status:[* TO 404]", [3, 4]),
            ("status:>=500", [1, 2]),
            ("status:<404", [3]),
            ("@timestamp:[\"2026-03-01T10:01:00Z\" TO \"2026-03-01T10:02:00Z\"]", [2, 3]),
            ("host:web*", [1, 2, 3]),
            ("host:web0?", [1, 2, 3]),
            ("host.keyword:W*", [2]),
            ("host:*3", [3]),
            ("path:*", [1, 2]),                        # the field is there
            ("_exists_:user", [4]),
            ("host:web01 OR host:db01", [1, 4]),
            ("host:web01 || host:db01", [1, 4]),
            ("host:web01 host:db01", [1, 4]),          # OR between adjacent clauses
            ("host:web* AND status:500", [1]),
            ("host:web* && message:space", [2]),
            ("host:web* AND NOT status:500", [2, 3]),
            ("host:web* AND !status:500", [2, 3]),
            ("host:web* -status:500", [2, 3]),
            ("NOT host:web*", [4]),
            ("-host:web*", [4]),
            ("+host:web* status:503", [1, 2, 3]),
            ("(host:web01 OR host:web03) AND status:[200 TO 299]", [3]),
            ("host:(web01 OR db01)", [1, 4]),
            ("status:(500 OR 404) AND NOT (host:db01)", [1]),
            ("path:\\/api\\/v1\\/users", [1]),         # escaped reserved characters
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(self.ids(text), expected)

    def test_malformed_text_is_refused_naming_what_is_wrong(self):
        cases = [
            ("status:(500 OR", "OR at the end"),
            ("status:(500 AND (", "a clause is missing at the end"),
            ("host:web01 AND", "AND at the end"),
            ("host:web01 OR", "OR at the end"),
            ("(host:web01", "\"(\" is not closed"),
            ("host:web01)", "unexpected \")\""),
            ("message:\"no space", "not closed"),
            ("status:[500 599]", "[LOW TO HIGH]"),
            ("host:", "has no value"),
            ("host:web01^2", "does not read \"^\""),
            ("[1 TO 2]", "a range needs a field"),
        ]
        for text, reason in cases:
            with self.subTest(text):
                body = {"query": {"bool": {"filter": [{"query_string": {"query": text}}]}}}
                status, answer = self.double.search(body)
                self.assertEqual(status, 400)
                self.assertEqual(answer["error"]["type"], "parsing_exception")
                self.assertIn("query_string [%s]" % text, answer["error"]["reason"])
                self.assertIn(reason, answer["error"]["reason"])


class Searches(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.double = Double()
        cls.double.hold("weblogs-2026.03.01", fixture_logs()[:3])
        cls.double.hold("weblogs-2026.03.02", fixture_logs()[3:])
        cls.double.hold("other", [{"@timestamp": "2026-03-01T10:00:30Z", "host": "web01"}])

    @classmethod
    def tearDownClass(cls):
        cls.double.close()

    def test_the_daemons_window_filter(self):
        def window(gte, lte, index="weblogs-*"):
            body = {"query": {"bool": {"filter": [
                {"range": {"@timestamp": {"gte": gte, "lte": lte}}},
                {"query_string": {"query": "*"}}]}}, "size": 10}
            status, answer = self.double.search(body, index)
            self.assertEqual(status, 200, answer)
            return [h["_source"]["host"] for h in answer["hits"]["hits"]]
        self.assertEqual(window("2026-03-01T10:00:00Z", "2026-03-01T10:02:00Z"),
                         ["web01", "Web02", "web03"])
        self.assertEqual(window("2026-03-01T10:00:00.001Z", "2026-03-01T10:01:00.250Z"),
                         ["Web02"])
        self.assertEqual(window("2026-03-01T11:00:00+01:00", "2026-03-01T10:03:00Z"),
                         ["web01", "Web02", "web03", "db01"])
        self.assertEqual(window("2026-03-01T10:00:00Z", "2026-03-01T10:01:00Z",
                                "weblogs-2026.03.01,other"), ["web01", "web01"])
        self.assertEqual(window("2026-03-01T10:05:00Z", "2026-03-01T10:00:00Z"), [])

    def test_sort_size_and_from(self):
        cases = [
            ({"sort": [{"@timestamp": {"order": "desc"}}], "size": 2}, ["db01", "web03"],
             [[1772359380000], [1772359320000]]),
            ({"sort": [{"@timestamp": "asc"}], "size": 2}, ["web01", "Web02"],
             [[1772359200000], [1772359260250]]),
            ({"sort": "@timestamp", "size": 1, "from": 1}, ["Web02"], [[1772359260250]]),
            ({"sort": [{"status": "desc"}]}, ["Web02", "web01", "db01", "web03"], None),
            ({"size": 0}, [], None),
            ({}, ["web01", "Web02", "web03", "db01"], None),  # in load order
        ]
        for body, hosts, sort_values in cases:
            with self.subTest(body):
                status, answer = self.double.search(body, "weblogs-*")
                self.assertEqual(status, 200, answer)
                hits = answer["hits"]["hits"]
                self.assertEqual([h["_source"]["host"] for h in hits], hosts)
                self.assertEqual(answer["hits"]["total"], {"value": 4, "relation": "eq"})
                if "sort" in body:
                    self.assertIsNone(answer["hits"]["max_score"])
                    self.assertTrue(all(h["_score"] is None for h in hits))
                if sort_values is not None:
                    self.assertEqual([h["sort"] for h in hits], sort_values)

    def test_hits_envelope(self):
        status, answer = self.double.search({"size": 1}, "weblogs-*")
        self.assertEqual(status, 200)
        self.assertEqual(answer["_shards"], {"total": 1, "successful": 1, "skipped": 0,
                                             "failed": 0})
        self.assertIs(answer["timed_out"], False)
        hit = answer["hits"]["hits"][0]
        self.assertEqual(list(hit), ["_index", "_id", "_score", "_source"])
        self.assertEqual(hit["_index"], "weblogs-2026.03.01")

    def test_aggregations(self):
        def aggs(spec, query="*"):
            body = {"query": {"bool": {"filter": [{"query_string": {"query": query}}]}},
                    "size": 0, "aggs": {"a": spec}}
            status, answer = self.double.search(body, "weblogs-*")
            self.assertEqual(status, 200, answer)
            return answer["aggregations"]["a"]

        def buckets(spec, query="*"):
            return [(b["key"], b["doc_count"]) for b in aggs(spec, query)["buckets"]]
        hosts = [("Web02", 1), ("db01", 1), ("web01", 1), ("web03", 1)]
        self.assertEqual(buckets({"terms": {"field": "host.keyword"}}), hosts)
        self.assertEqual(buckets({"terms": {"field": "host.keyword", "order": {"_key": "desc"}}}),
                         hosts[::-1])
        self.assertEqual(buckets({"terms": {"field": "tags"}}), [("canary", 1), ("eu", 1)])
        self.assertEqual(buckets({"terms": {"field": "status", "order": {"_key": "asc"}}}),
                         [(200, 1), (404, 1), (500, 1), (503, 1)])
        two = aggs({"terms": {"field": "host.keyword", "size": 2}})
        self.assertEqual(two["sum_other_doc_count"], 2)
        self.assertEqual(len(two["buckets"]), 2)
        self.assertEqual(buckets({"terms": {"field": "host.keyword", "min_doc_count": 0}},
                                 "status:500"),
                         [("web01", 1), ("Web02", 0), ("db01", 0), ("web03", 0)])
        self.assertEqual(buckets({"terms": {"field": "host.keyword", "min_doc_count": 2}}), [])
        for metric, value in (("avg", 401.75), ("min", 200.0), ("max", 503.0),
                              ("sum", 1607.0)):
            with self.subTest(metric):
                self.assertEqual(aggs({metric: {"field": "status"}}), {"value": value})
                self.assertEqual(aggs({metric: {"field": "status"}}, "host:nobody"),
                                 {"value": 0.0 if metric == "sum" else None})
        nested = aggs({"terms": {"field": "host.keyword", "order": {"_count": "asc"}},
                       "aggs": {"worst": {"max": {"field": "status"}},
                                "paths": {"terms": {"field": "path.keyword"}}}},
                      "status:>=500")
        self.assertEqual(nested["buckets"], [
            {"key": "Web02", "doc_count": 1, "worst": {"value": 503.0},
             "paths": {"doc_count_error_upper_bound": 0, "sum_other_doc_count": 0,
                       "buckets": [{"key": "/api/v2/orders", "doc_count": 1}]}},
            {"key": "web01", "doc_count": 1, "worst": {"value": 500.0},
             "paths": {"doc_count_error_upper_bound": 0, "sum_other_doc_count": 0,
                       "buckets": [{"key": "/api/v1/users", "doc_count": 1}]}}])

    def test_what_the_double_cannot_read_answers_400(self):
        cases = [
            ({"query": {"match": {"host": "web01"}}}, "", "does not read query [match]"),
            ({"query": {"bool": {"filter": [{"term": {"host": "web01"}}]}}}, "",
             "does not read query [term]"),
            ({"query": {"bool": {"filter": [{"range": {"@timestamp": {"gte": "yesterday"}}}]}}},
             "", "range of [@timestamp]"),
            ({"query": {"query_string": {"query": "*", "default_field": "host"}}}, "",
             "[query_string] unknown field [default_field]"),
            ({"aggs": {"a": {"cardinality": {"field": "host"}}}}, "",
             "does not read aggregation type [cardinality]"),
            # The daemon writes order and size into a metric when a rule gives them.
            ({"aggs": {"a": {"terms": {"field": "host"},
                             "aggs": {"m": {"avg": {"field": "status", "size": 5}}}}}}, "",
             "[avg] unknown field [size]"),
            ({"aggs": {"a": {"avg": {"field": "status"}, "aggs": {}}}}, "",
             "cannot accept sub-aggregations"),
            ({"aggs": {"a": {"terms": {"field": "host", "size": 0}}}}, "", "[size] must be"),
            ({"aggs": {"a": {"terms": {"field": "host", "order": {"worst": "asc"}}}}}, "",
             "orders by _key or _count"),
            ({"sort": [{"@timestamp": "up"}]}, "", "asc or desc"),
            ({"size": -1}, "", "size must be"),
            ({"highlight": {}}, "", "does not read [highlight]"),
            ("{not json", "", "the search body is not JSON"),
            ("[1]", "", "not a JSON object"),
            ({}, "?scroll=1m", "does not read parameter [scroll]"),
        ]
        for body, query, reason in cases:
            with self.subTest(body=body, query=query):
                status, answer = self.double.search(body, "weblogs-*", query)
                self.assertEqual(status, 400)
                self.assertEqual(answer["status"], 400)
                error = answer["error"]
                self.assertEqual(error["type"], "parsing_exception")
                self.assertEqual(error["root_cause"],
                                 [{"type": "parsing_exception", "reason": error["reason"]}])
                self.assertIn(reason, error["reason"])

    def test_an_index_expression_naming_no_held_index_is_not_found(self):
        for index in ("nothing-*", "weblogs-2026.03.01,missing", "missing"):
            with self.subTest(index):
                status, answer = self.double.search({}, index)
                self.assertEqual(status, 404)
                self.assertEqual(answer["error"]["type"], "index_not_found_exception")


BULK = "\n".join([
    '{"index": {"_index": "weblogs-a"}}',
    '{"@timestamp": "2026-03-01T10:00:00Z", "host": "web01", "status": 500}',
    '{"create": {"_index": "weblogs-a", "_id": "x1"}}',
    '{"@timestamp": "2026-03-01T10:00:01.5Z", "host": "web02", "status": 502}',
    '{"index": {"_index": "weblogs-a"}}',
    '{"host": "web03", "status": 500}',
    '{"index": {"_index": "weblogs-a", "_id": "x1"}}',
    '{"@timestamp": "2026-03-01T10:00:02Z", "host": "web02", "status": 503}',
]) + "\n"


class Bulk(unittest.TestCase):
    def setUp(self):
        self.double = Double()
        self.addCleanup(self.double.close)

    def post(self, text, path="/_bulk"):
        return self.double.request("POST", path, text, "application/x-ndjson")

    def count(self, index="weblogs-*"):
        status, answer = self.double.search({"query": {"query_string": {"query": "*"}}}, index)
        return answer["hits"]["total"]["value"] if status == 200 else -status

    def test_answer_in_the_services_shape(self):
        status, answer = self.post(BULK)
        self.assertEqual(status, 200)
        self.assertEqual(sorted(answer), ["errors", "items", "took"])
        self.assertIs(answer["errors"], True)  # the document without a timestamp
        items = [item["index"] for item in answer["items"]]
        self.assertEqual([(i["_index"], i["status"]) for i in items],
                         [("weblogs-a", 201), ("weblogs-a", 201), ("weblogs-a", 400),
                          ("weblogs-a", 200)])
        self.assertEqual([i.get("result") for i in items], ["created", "created", None, "updated"])
        self.assertEqual(items[1]["_id"], "x1")
        self.assertEqual(items[2]["error"]["type"], "document_parsing_exception")
        self.assertIn("no [@timestamp] field", items[2]["error"]["reason"])
        self.assertEqual(self.count(), 2)  # x1 replaced, not added
        status, answer = self.post('{"index": {}}\n{"@timestamp": "2026-03-01T10:00:00Z"}\n',
                                   "/weblogs-b/_bulk")
        self.assertEqual((status, answer["errors"]), (200, False))
        self.assertEqual(answer["items"][0]["index"]["_index"], "weblogs-b")
        self.assertEqual(self.count(), 3)

    def test_malformed_bulk_is_refused_whole(self):
        cases = [
            ("", "request body is required"),
            ('{"index": {"_index": "a"}}\nnot json\n', "line 2 is not JSON"),
            ('{"delete": {"_index": "a", "_id": "1"}}\n', "only index and create"),
            ('{"index": {"_index": "a"}}\n', "no document after it"),
            ('{"@timestamp": "2026-03-01T10:00:00Z"}\n', "line 1: no index"),
            ('[1]\n', "line 1 is not a JSON object"),
        ]
        for text, reason in cases:
            with self.subTest(text):
                status, answer = self.post(text)
                self.assertEqual(status, 400)
                self.assertEqual(answer["error"]["type"], "illegal_argument_exception")
                self.assertIn(reason, answer["error"]["reason"])
        self.assertEqual(self.count(), -404)  # nothing was kept

    def test_indexing_delay_hides_new_documents_and_indexed_at_wins(self):
        delayed = Double(indexing_delay=3600)
        self.addCleanup(delayed.close)
        self.double = delayed
        status, answer = self.post(BULK)
        self.assertEqual(status, 200)
        self.assertEqual(self.count(), 0)
        delayed.hold("weblogs-c", [{"@timestamp": "2026-03-01T10:00:00Z"}], indexed_at=NOW)
        self.assertEqual(self.count(), 1)


class Serve(unittest.TestCase):
    def start(self, *args):
        process = subprocess.Popen([sys.executable, os.path.join(HERE, "search_double.py"),
                                    "--serve", "--port", "0", *args],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(process.communicate)
        self.addCleanup(process.terminate)
        return process

    def test_serves_a_documents_file_and_takes_bulk(self):
        with tempfile.NamedTemporaryFile("w", suffix=".ndjson", delete=False) as f:
            f.write('{"@timestamp": "2026-03-01T10:00:00Z", "host": "web01"}\n\n'
                    '{"index": {"_index": "syslog-1"}}\n'
                    '{"@timestamp": "2026-03-01T10:00:00Z", "hostname": "db01"}\n')
        self.addCleanup(os.unlink, f.name)
        process = self.start("--documents", f.name, "--index", "weblogs-1")
        line = process.stdout.readline()
        self.assertRegex(line, r"^PORT [1-9][0-9]*\n$")
        double = Double.__new__(Double)
        double.port = int(line.split()[1])
        self.assertEqual(double.search({}, "weblogs-*")[1]["hits"]["total"]["value"], 1)
        self.assertEqual(double.search({}, "syslog-1")[1]["hits"]["total"]["value"], 1)
        status, _ = double.request("POST", "/weblogs-2/_bulk",
                                   '{"index": {}}\n{"@timestamp": "2026-03-01T10:00:00Z"}\n')
        self.assertEqual(status, 200)
        self.assertEqual(double.search({}, "weblogs-*")[1]["hits"]["total"]["value"], 2)

    def test_a_bad_documents_file_stops_it_naming_the_line(self):
        with tempfile.NamedTemporaryFile("w", suffix=".ndjson", delete=False) as f:
            f.write('{"@timestamp": "2026-03-01T10:00:00Z"}\n{"@timestamp": "soon"}\n')
        self.addCleanup(os.unlink, f.name)
        process = self.start("--documents", f.name)
        _, err = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 2)
        self.assertIn(f.name, err)
        self.assertIn("line 2: [@timestamp] \"soon\" is no ISO-8601 time", err)


if __name__ == "__main__":
    unittest.main()
