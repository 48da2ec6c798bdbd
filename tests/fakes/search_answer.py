"""What the search double answers for a search of held documents: aggregations, sort,
size and the service's response envelope. Standard library only.

search(documents, body, params) reads the body (query as search_query.py reads it, size,
from, sort on one or more fields, track_total_hits, aggs / aggregations) and the URL
parameters (q, size, from, sort, track_total_hits, rest_total_hits_as_int, filter_path,
terminate_after, pretty), and answers (200, JSON text) in the service's shape, or (400,
parsing_exception) naming what it could not read.

Aggregations: terms (field, size, min_doc_count, order by _key or _count asc / desc,
with aggs nested inside each bucket; keys as the service writes them: booleans 1 / 0 and
dates epoch milliseconds, both with key_as_string, numbers as doubles once any value of
the field is one) and the metrics avg, min, max (null over no values) and sum (0.0).
"""

import datetime
import json
import re

from search_query import (QueryText, Unreadable, as_time, field_values, is_number, only_keys,
                          parsing_exception, query_test, resolve_field)


# ---------------------------------------------------------------- aggregations

METRICS = ("avg", "min", "max", "sum")
BUCKETS = ("terms",)


def bucket_key(value, floats):
    """(key, key_as_string or None) as the service writes a terms bucket's key."""
    if isinstance(value, bool):
        return (1 if value else 0), ("true" if value else "false")
    if is_number(value):
        return (float(value) if floats else value), None
    at = as_time(value)
    if at is not None:
        millis = round(at * 1000)
        moment = datetime.datetime.fromtimestamp(millis / 1000, datetime.timezone.utc)
        return millis, moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (millis % 1000)
    return value, None


def sort_key(key):
    return (0, key, "") if is_number(key) else (1, 0, str(key))


def aggregate(aggs, docs, everything):
    """The "aggregations" member for aggs over docs (list of _source); everything is
    every visible document of the searched indices (for min_doc_count 0)."""
    if not isinstance(aggs, dict):
        raise Unreadable("aggs must be an object")
    answer = {}
    for name, clause in aggs.items():
        if not isinstance(clause, dict):
            raise Unreadable("aggregation [%s] is not an object" % name)
        kinds = [k for k in clause if k not in ("aggs", "aggregations")]
        if len(kinds) != 1:
            raise Unreadable("aggregation [%s] needs exactly one type, has %s" % (name, kinds))
        kind = kinds[0]
        sub = clause.get("aggs", clause.get("aggregations"))
        if kind in METRICS:
            if sub is not None:
                raise Unreadable("aggregation [%s] of type [%s] cannot accept "
                                 "sub-aggregations" % (name, kind))
            answer[name] = metric(name, kind, clause[kind], docs)
        elif kind in BUCKETS:
            answer[name] = terms(name, clause[kind], sub, docs, everything)
        else:
            raise Unreadable("aggregation [%s]: the double does not read aggregation type "
                             "[%s] (it reads terms, avg, min, max and sum)" % (name, kind))
    return answer


def metric(name, kind, options, docs):
    only_keys(kind, options, ("field",))
    field = options.get("field")
    if not isinstance(field, str):
        raise Unreadable("aggregation [%s]: [%s] needs a field" % (name, kind))
    values = [float(v) for source in docs for v in resolve_field(source, field)[0]
              if is_number(v)]
    if kind == "sum":
        return {"value": float(sum(values))}
    if not values:
        return {"value": None}
    return {"value": {"avg": sum(values) / len(values), "min": min(values),
                      "max": max(values)}[kind]}


def terms_order(name, order):
    """[(what, descending)] from a terms order, default count desc then key asc."""
    if order is None:
        return [("_count", True), ("_key", False)]
    items = order if isinstance(order, list) else [order]
    result = []
    for item in items:
        if not isinstance(item, dict) or len(item) != 1:
            raise Unreadable("aggregation [%s]: order is {\"_key\" or \"_count\": "
                             "\"asc\" or \"desc\"}" % name)
        (what, direction), = item.items()
        if what not in ("_key", "_count") or direction not in ("asc", "desc"):
            raise Unreadable("aggregation [%s]: the double orders by _key or _count, asc or "
                             "desc, not %s" % (name, json.dumps(item)))
        result.append((what, direction == "desc"))
    if result[-1][0] != "_key":
        result.append(("_key", False))
    return result


def whole(name, options, member, default, least):
    value = options.get(member, default)
    if not isinstance(value, int) or isinstance(value, bool) or value < least:
        raise Unreadable("aggregation [%s]: [%s] must be a whole number of at least %d, not %s"
                         % (name, member, least, json.dumps(value)))
    return value


def terms(name, options, sub, docs, everything):
    only_keys("terms", options, ("field", "size", "min_doc_count", "order", "shard_size",
                                 "collect_mode", "execution_hint"))
    field = options.get("field")
    if not isinstance(field, str):
        raise Unreadable("aggregation [%s]: terms needs a field" % name)
    size = whole(name, options, "size", 10, 1)
    least = whole(name, options, "min_doc_count", 1, 0)
    order = terms_order(name, options.get("order"))

    seen = [v for source in everything for v in resolve_field(source, field)[0]]
    floats = any(isinstance(v, float) for v in seen)
    buckets = {}  # key -> [key_as_string, docs]
    if least == 0:
        for value in seen:
            key, text = bucket_key(value, floats)
            buckets.setdefault(key, [text, []])
    for source in docs:
        keys = {}
        for value in resolve_field(source, field)[0]:
            key, text = bucket_key(value, floats)
            keys[key] = text
        for key, text in keys.items():
            buckets.setdefault(key, [text, []])[1].append(source)

    def ordering(item):
        key, (_, members) = item
        parts = []
        for what, descending in order:
            if what == "_count":
                parts.append(-len(members) if descending else len(members))
            else:
                parts.append(Reverse(sort_key(key)) if descending else sort_key(key))
        return parts
    ranked = sorted((item for item in buckets.items() if len(item[1][1]) >= least), key=ordering)
    answer_buckets = []
    for key, (text, members) in ranked[:size]:
        bucket = {"key": key}
        if text is not None:
            bucket["key_as_string"] = text
        bucket["doc_count"] = len(members)
        if sub is not None:
            bucket.update(aggregate(sub, members, everything))
        answer_buckets.append(bucket)
    return {
        "doc_count_error_upper_bound": 0,
        "sum_other_doc_count": sum(len(members) for _, (_, members) in ranked[size:]),
        "buckets": answer_buckets,
    }


class Reverse:
    """Orders its value the other way round (a descending part of a sort key)."""

    def __init__(self, value):
        self.value = value

    def __lt__(self, other):
        return other.value < self.value

    def __eq__(self, other):
        return self.value == other.value


# ---------------------------------------------------------------- the search

SEARCH_KEYS = ("query", "size", "from", "sort", "aggs", "aggregations", "track_total_hits")
PARAMETERS = ("q", "size", "from", "sort", "track_total_hits", "rest_total_hits_as_int",
              "filter_path", "terminate_after", "pretty")


def sort_spec(sort):
    """[(field, descending)] from a body's or a parameter's sort."""
    items = sort if isinstance(sort, list) else [sort]
    result = []
    for item in items:
        if isinstance(item, str):
            field, _, direction = item.partition(":")
            result.append((field, direction or "asc"))
        elif isinstance(item, dict) and len(item) == 1:
            (field, how), = item.items()
            direction = how.get("order", "asc") if isinstance(how, dict) else how
            if isinstance(how, dict):
                only_keys("sort", how, ("order",))
            result.append((field, direction))
        else:
            raise Unreadable("sort is a field, {field: \"asc\" or \"desc\"} or a list of them, "
                             "not %s" % json.dumps(item))
    for field, direction in result:
        if direction not in ("asc", "desc"):
            raise Unreadable("sort of [%s]: the order is asc or desc, not %s"
                             % (field, json.dumps(direction)))
    return [(field, direction == "desc") for field, direction in result]


def sort_value(source, field):
    values = field_values(source, field)
    if not values:
        return None
    value = values[0]
    at = as_time(value)
    return round(at * 1000) if at is not None else value


def parameter_number(params, name):
    text = params.get(name)
    if text is None:
        return None
    if not re.fullmatch(r"\d+", text):
        raise Unreadable("parameter [%s] is a whole number, not %s" % (name, json.dumps(text)))
    return int(text)


def search(documents, body, params):
    """The answer (status, JSON text) of a search.

    documents: [(index, id, _source)] visible in the searched indices, in load order;
    body: the request body (bytes, text or None); params: {name: value} of the URL."""
    try:
        return 200, json.dumps(answer_of(documents, body, params))
    except Unreadable as e:
        return 400, parsing_exception(str(e))


def answer_of(documents, body, params):
    for name in params:
        if name not in PARAMETERS:
            raise Unreadable("the double does not read parameter [%s]" % name)
    try:
        request = json.loads(body) if body else {}
    except ValueError as e:
        raise Unreadable("the search body is not JSON: %s" % e)
    if not isinstance(request, dict):
        raise Unreadable("the search body is not a JSON object")
    for key in request:
        if key not in SEARCH_KEYS:
            raise Unreadable("the double does not read [%s] in a search body" % key)

    scored = False
    if "q" in params:
        wanted, scored = QueryText(params["q"]).test, True
    elif request.get("query") is None:
        wanted = lambda source: True  # noqa: E731
    else:
        wanted = query_test(request["query"])
        scored = set(request["query"]) != {"bool"} or bool(
            request["query"]["bool"].get("must") or request["query"]["bool"].get("should"))

    size = parameter_number(params, "size")
    size = request.get("size", 10) if size is None else size
    offset = parameter_number(params, "from")
    offset = request.get("from", 0) if offset is None else offset
    for name, value in (("size", size), ("from", offset)):
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise Unreadable("%s must be a whole number of at least 0, not %s"
                             % (name, json.dumps(value)))
    sort = sort_spec(params["sort"].split(",")) if "sort" in params else (
        sort_spec(request["sort"]) if "sort" in request else [])
    total_limit = request.get("track_total_hits", 10000)
    if "track_total_hits" in params:
        total_limit = {"true": True, "false": False}.get(params["track_total_hits"],
                                                         params["track_total_hits"])
        if isinstance(total_limit, str):
            total_limit = parameter_number(params, "track_total_hits")
    if not isinstance(total_limit, (bool, int)):
        raise Unreadable("track_total_hits is true, false or a number")

    matched = [(index, doc_id, source) for index, doc_id, source in documents if wanted(source)]
    terminate_after = parameter_number(params, "terminate_after")
    terminated = terminate_after is not None and len(matched) >= terminate_after
    if terminate_after is not None:
        matched = matched[:terminate_after]

    aggs = request.get("aggs", request.get("aggregations"))
    aggregations = None
    if aggs is not None:
        aggregations = aggregate(aggs, [source for _, _, source in matched],
                                 [source for _, _, source in documents])

    ordered = matched
    for field, descending in reversed(sort):
        present = [m for m in ordered if sort_value(m[2], field) is not None]
        absent = [m for m in ordered if sort_value(m[2], field) is None]
        present.sort(key=lambda m: sort_key(sort_value(m[2], field)), reverse=descending)
        ordered = present + absent
    score = None if sort else (1.0 if scored else 0.0)
    hits = []
    for index, doc_id, source in ordered[offset:offset + size]:
        hit = {"_index": index, "_id": doc_id, "_score": score, "_source": source}
        if sort:
            hit["sort"] = [sort_value(source, field) for field, _ in sort]
        hits.append(hit)

    answer = {"took": 1, "timed_out": False}
    if terminate_after is not None:
        answer["terminated_early"] = terminated
    answer["_shards"] = {"total": 1, "successful": 1, "skipped": 0, "failed": 0}
    total = len(matched)
    hits_member = {}
    if params.get("rest_total_hits_as_int") == "true":
        hits_member["total"] = total
    elif total_limit is True or (total_limit is not False and total <= total_limit):
        hits_member["total"] = {"value": total, "relation": "eq"}
    elif total_limit is not False:
        hits_member["total"] = {"value": total_limit, "relation": "gte"}
    hits_member["max_score"] = score if hits else None
    hits_member["hits"] = hits
    answer["hits"] = hits_member
    if aggregations is not None:
        answer["aggregations"] = aggregations
    if "filter_path" in params:
        answer = filter_path(answer, params["filter_path"].split(","))
    return answer


def filter_path(answer, paths):
    """The members of answer named by dotted paths (no wildcards), the rest left out."""
    kept = {}
    for path in paths:
        source, target, parts = answer, kept, path.split(".")
        for i, part in enumerate(parts):
            if not isinstance(source, dict) or part not in source:
                break
            if i == len(parts) - 1:
                target[part] = source[part]
            else:
                source = source[part]
                target = target.setdefault(part, {})
    return kept
