"""The part of the search service's query language that the search double reads:
which held documents a query selects. Standard library only.

query_test(query) turns a query object into a test of one document's _source:
  match_all; bool with filter / must (all), must_not (none), should (at least one when
  there is neither filter nor must); range on a field (gte, gt, lte, lt: ISO-8601 times,
  "Z" or an offset, fractions allowed, or numbers); query_string {"query": TEXT} (see
  QueryText below). Anything else raises Unreadable, naming what the double could not
  read; the double answers it as the service's 400 parsing_exception.

Fields name a member of _source or a dotted path into it; "F.keyword" reads F exactly
as stored (case and all), F alone reads it the way an analysed text field is searched:
lowercased, a value matching the whole text or one of its words.
"""

import datetime
import json
import math
import re


class Unreadable(ValueError):
    """A search the double cannot read; the text names what it could not read."""


def parsing_exception(reason):
    cause = {"type": "parsing_exception", "reason": reason}
    return json.dumps({"error": {"root_cause": [cause], **cause}, "status": 400})


# ---------------------------------------------------------------- values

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


_DATE_LIKE = re.compile(r"^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?([Zz]|[+-]\d{2}:?\d{2})?)?$")


def as_time(value):
    """Seconds since the epoch for text that reads as a date or time, else None."""
    if not isinstance(value, str) or not _DATE_LIKE.match(value.strip()):
        return None
    try:
        return epoch_seconds(value)
    except ValueError:
        return None


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def as_number(text):
    try:
        number = float(text)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def field_values(source, field):
    """The values at FIELD (a member, or a dotted path into _source), lists flattened."""
    if field in source:
        value = source[field]
    else:
        value = source
        for part in field.split("."):
            if not isinstance(value, dict) or part not in value:
                return []
            value = value[part]
    values = value if isinstance(value, list) else [value]
    return [v for v in values if v is not None and not isinstance(v, (dict, list))]


def resolve_field(source, field):
    """(values, exact): ".keyword" reads the field beneath it as stored."""
    if field.endswith(".keyword") and not field_values(source, field):
        return field_values(source, field[:-len(".keyword")]), True
    return field_values(source, field), False


def present(source, field):
    """Whether FIELD holds a value (an object too; not null, not missing)."""
    if field.endswith(".keyword") and present(source, field[:-len(".keyword")]):
        return True
    value = source.get(field) if field in source else source
    if field not in source:
        for part in field.split("."):
            if not isinstance(value, dict) or part not in value:
                return False
            value = value[part]
    return value is not None and value != []


def text_leaves(value):
    if isinstance(value, dict):
        for member in value.values():
            yield from text_leaves(member)
    elif isinstance(value, list):
        for member in value:
            yield from text_leaves(member)
    elif value is not None:
        yield value


def words(text):
    return re.findall(r"\w+", text.lower())


# ---------------------------------------------------------------- query_string

class Term:
    """A value of a query_string clause: its text and, when it has wildcards, the regular
    expression they make (escaped * and ? stay literal)."""

    def __init__(self, text, regex):
        self.text = text
        self.wildcard = regex is not None
        self.regex = regex

    def pattern(self, fold):
        return re.compile(self.regex, re.DOTALL | (re.IGNORECASE if fold else 0))


def value_matches(value, term, exact):
    """Whether one stored value matches a query value (a Term)."""
    if is_number(value) and not term.wildcard:
        number = as_number(term.text)
        return number is not None and float(value) == number
    if isinstance(value, bool):
        value = "true" if value else "false"
    text = str(value)
    if exact:
        return term.pattern(False).fullmatch(text) is not None if term.wildcard else text == term.text
    if term.wildcard:
        pattern = term.pattern(True)
        return pattern.fullmatch(text.lower()) is not None or any(
            pattern.fullmatch(w) for w in words(text))
    wanted = words(term.text)
    if not wanted:
        return text.lower() == term.text.lower()
    return phrase_in(wanted, words(text))


def phrase_in(wanted, have):
    n = len(wanted)
    return any(have[i:i + n] == wanted for i in range(len(have) - n + 1))


def phrase_matches(value, phrase, exact):
    text = ("true" if value else "false") if isinstance(value, bool) else str(value)
    if exact:
        return text == phrase
    wanted = words(phrase)
    return bool(wanted) and phrase_in(wanted, words(text))


def compare(value, bound):
    """-1, 0 or 1 comparing a stored value with a range bound (text), None if unlike."""
    if is_number(value):
        number = as_number(bound)
        if number is None:
            return None
        return (value > number) - (value < number)
    at, limit = as_time(value), as_time(bound)
    if at is not None and limit is not None:
        at, limit = round(at * 1000), round(limit * 1000)
        return (at > limit) - (at < limit)
    text = str(value)
    return (text > bound) - (text < bound)


def range_matches(value, low, low_inclusive, high, high_inclusive):
    if low != "*":
        c = compare(value, low)
        if c is None or c < 0 or (c == 0 and not low_inclusive):
            return False
    if high != "*":
        c = compare(value, high)
        if c is None or c > 0 or (c == 0 and not high_inclusive):
            return False
    return True


_SPECIAL = set('()[]{}":^~/')


class QueryText:
    """A query_string text read into a test of one _source.

    Reads field:value, field:"a phrase", bare terms and phrases (any field), AND OR NOT
    (also && || !), +must and -must_not, parentheses (also field:(a OR b)), * and ? in
    values, field:* (the field is there), _exists_:field, field:[a TO b] (inclusive),
    field:{a TO b} (exclusive, and either bracket mixed), field:>N, >=, <, <=, and *
    alone (everything). Adjacent clauses are joined by OR; an empty text matches
    nothing, as with the service."""

    def __init__(self, text):
        self.text = text
        self.tokens = self.tokenize(text)
        self.at = 0
        if not self.tokens:
            self.test = lambda source: False
            return
        self.test = self.or_expr(None)
        if self.at < len(self.tokens):
            self.fail("unexpected %s" % self.describe(self.tokens[self.at]))

    def fail(self, what):
        raise Unreadable("query_string [%s]: %s" % (self.text, what))

    @staticmethod
    def describe(token):
        kind, value = token[0], token[1] if len(token) > 1 else None
        return {"LP": "\"(\"", "RP": "\")\"", "COLON": "\":\""}.get(
            kind, "%s" % kind if value is None else "%s" % json.dumps(value))

    def tokenize(self, text):
        tokens = []
        i, n = 0, len(text)
        while i < n:
            c = text[i]
            if c.isspace():
                i += 1
            elif c == "(":
                tokens.append(("LP",))
                i += 1
            elif c == ")":
                tokens.append(("RP",))
                i += 1
            elif c == ":":
                tokens.append(("COLON",))
                i += 1
            elif text.startswith("&&", i) or text.startswith("||", i):
                tokens.append(("AND",) if c == "&" else ("OR",))
                i += 2
            elif c in "!+-" and (not tokens or tokens[-1][0] != "COLON" or c == "!"):
                tokens.append({"!": ("NOT",), "+": ("MUST",), "-": ("MUST_NOT",)}[c])
                i += 1
            elif c == '"':
                end = i + 1
                chars = []
                while end < n and text[end] != '"':
                    if text[end] == "\\" and end + 1 < n:
                        end += 1
                    chars.append(text[end])
                    end += 1
                if end >= n:
                    self.fail("a phrase opened with \" is not closed")
                tokens.append(("PHRASE", "".join(chars)))
                i = end + 1
            elif c in "[{":
                close = re.compile(r"\s*(\S+)\s+TO\s+(\S+?)\s*([\]}])").match(text, i + 1)
                if not close:
                    self.fail("a range is [LOW TO HIGH] or {LOW TO HIGH}")
                tokens.append(("RANGE", c == "[", close.group(1).strip('"'),
                               close.group(2).strip('"'), close.group(3) == "]"))
                i = close.end()
            elif c in _SPECIAL:
                self.fail("the double does not read %s (boosts, fuzzy terms, regular "
                          "expressions)" % json.dumps(c))
            else:
                chars, regex, wildcard = [], [], False
                while i < n and not text[i].isspace() and text[i] not in _SPECIAL and \
                        text[i] != ":" and not text.startswith("&&", i) and \
                        not text.startswith("||", i):
                    if text[i] == "\\" and i + 1 < n:
                        chars.append(text[i + 1])
                        regex.append(re.escape(text[i + 1]))
                        i += 2
                        continue
                    if text[i] in "*?":
                        wildcard = True
                        regex.append(".*" if text[i] == "*" else ".")
                    else:
                        regex.append(re.escape(text[i]))
                    chars.append(text[i])
                    i += 1
                word = "".join(chars)
                if word in ("AND", "OR", "NOT") and not wildcard:
                    tokens.append((word,))
                else:
                    tokens.append(("TERM", word, "".join(regex) if wildcard else None))
        return tokens

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else None

    def take(self):
        token = self.peek()
        self.at += 1
        return token

    def or_expr(self, field):
        shoulds, musts, must_nots = [], [], []
        while True:
            kind, test = self.clause(field)
            {"should": shoulds, "must": musts, "must_not": must_nots}[kind].append(test)
            token = self.peek()
            if token is None or token[0] == "RP":
                break
            if token[0] == "OR":
                self.take()
                if self.peek() is None or self.peek()[0] == "RP":
                    self.fail("OR at the end, with nothing after it")

        def test(source):
            # As with the service: optional clauses beside a required one only score.
            return (all(t(source) for t in musts) and not any(t(source) for t in must_nots)
                    and (musts or not shoulds or any(t(source) for t in shoulds)))
        return test

    def clause(self, field):
        """(kind, test) of one OR operand: an AND chain, maybe marked + or -."""
        token = self.peek()
        kind = "should"
        if token is not None and token[0] in ("MUST", "MUST_NOT"):
            self.take()
            kind = "must" if token[0] == "MUST" else "must_not"
        first = self.unary(field)
        parts = [first]
        while self.peek() is not None and self.peek()[0] == "AND":
            self.take()
            if self.peek() is None or self.peek()[0] == "RP":
                self.fail("AND at the end, with nothing after it")
            parts.append(self.unary(field))
        if len(parts) == 1:
            test = first
        else:
            def test(source, parts=parts):
                return all(p(source) for p in parts)
        if kind == "should" and len(parts) == 1 and getattr(first, "negated", None):
            return "must_not", first.negated
        return kind, test

    def unary(self, field):
        token = self.peek()
        if token is None:
            self.fail("a clause is missing at the end")
        if token[0] in ("NOT", "MUST_NOT"):
            self.take()
            inner = self.unary(field)

            def test(source):
                return not inner(source)
            test.negated = inner
            return test
        if token[0] == "MUST":
            self.take()
            return self.unary(field)
        return self.primary(field)

    def primary(self, field):
        token = self.take()
        if token is None:
            self.fail("a clause is missing at the end")
        kind = token[0]
        if kind == "LP":
            test = self.or_expr(field)
            if self.take() != ("RP",):
                self.fail("a \"(\" is not closed")
            return test
        if kind == "TERM" and self.peek() == ("COLON",):
            self.take()
            if field is not None:
                self.fail("field [%s] inside a group of field [%s]" % (token[1], field))
            return self.field_clause(token[1])
        if kind in ("TERM", "PHRASE", "RANGE"):
            return self.value_test(field, token)
        self.fail("expected a term, found %s" % self.describe(token))

    def field_clause(self, name):
        token = self.peek()
        if token is None or token[0] in ("RP", "AND", "OR", "COLON"):
            self.fail("field [%s] has no value" % name)
        if name == "_exists_":
            self.take()
            if token[0] != "TERM":
                self.fail("_exists_ takes a field name")
            return lambda source, field=token[1]: present(source, field)
        if token[0] == "LP":
            self.take()
            test = self.or_expr(name)
            if self.take() != ("RP",):
                self.fail("a \"(\" is not closed")
            return test
        self.take()
        return self.value_test(name, token)

    def value_test(self, field, token):
        kind = token[0]
        if kind == "RANGE":
            if field is None:
                self.fail("a range needs a field")
            _, low_inclusive, low, high, high_inclusive = token
            return self.on_field(field, lambda v, exact: range_matches(
                v, low, low_inclusive, high, high_inclusive))
        if kind == "PHRASE":
            phrase = token[1]
            return self.on_field(field, lambda v, exact: phrase_matches(v, phrase, exact))
        if kind != "TERM":
            self.fail("expected a value, found %s" % self.describe(token))
        text, regex = token[1], token[2]
        if text == "*" and field is None:
            return lambda source: True
        if text == "*":
            return lambda source: present(source, field)
        one_sided = re.match(r"^(>=|<=|>|<)(.+)$", text)
        if one_sided and field is not None:
            op, bound = one_sided.groups()
            low, high = (bound, "*") if op[0] == ">" else ("*", bound)
            return self.on_field(field, lambda v, exact: range_matches(
                v, low, op == ">=", high, op == "<="))
        if not text:
            self.fail("an empty term")
        term = Term(text, regex)
        return self.on_field(field, lambda v, exact: value_matches(v, term, exact))

    @staticmethod
    def on_field(field, matches):
        if field is None:
            return lambda source: any(matches(v, False) for v in text_leaves(source))

        def test(source):
            values, exact = resolve_field(source, field)
            return any(matches(v, exact) for v in values)
        return test


# ---------------------------------------------------------------- query DSL

def only_keys(what, value, allowed):
    if not isinstance(value, dict):
        raise Unreadable("[%s] is not an object: %s" % (what, json.dumps(value)))
    for key in value:
        if key not in allowed:
            raise Unreadable("[%s] unknown field [%s]" % (what, key))


def query_test(query):
    """The test of one _source that a query object asks for."""
    if not isinstance(query, dict) or len(query) != 1:
        raise Unreadable("a query is an object with one query type, not %s" % json.dumps(query))
    (kind, body), = query.items()
    if kind == "match_all":
        only_keys(kind, body, ())
        return lambda source: True
    if kind == "bool":
        only_keys(kind, body, ("filter", "must", "must_not", "should"))
        parts = {}
        for key in ("filter", "must", "must_not", "should"):
            items = body.get(key, [])
            items = items if isinstance(items, list) else [items]
            parts[key] = [query_test(item) for item in items]
        required = parts["filter"] + parts["must"]
        excluded, optional = parts["must_not"], parts["should"]
        need_should = bool(optional) and not required

        def test(source):
            return (all(t(source) for t in required) and not any(t(source) for t in excluded)
                    and (not need_should or any(t(source) for t in optional)))
        return test
    if kind == "range":
        if not isinstance(body, dict) or len(body) != 1:
            raise Unreadable("[range] takes one field, not %s" % json.dumps(body))
        (field, bounds), = body.items()
        return range_test(field, bounds)
    if kind == "query_string":
        only_keys(kind, body, ("query",))
        if not isinstance(body.get("query"), str):
            raise Unreadable("[query_string] needs a query text")
        return QueryText(body["query"]).test
    raise Unreadable("the double does not read query [%s] (it reads bool, range, "
                     "query_string and match_all)" % kind)


def range_test(field, bounds):
    only_keys("range", bounds, ("gte", "gt", "lte", "lt"))
    limits = []
    for op, bound in bounds.items():
        if is_number(bound):
            limits.append((op, float(bound), False))
            continue
        try:
            limits.append((op, epoch_seconds(bound), True))
        except (ValueError, TypeError) as e:
            raise Unreadable("range of [%s]: %s is no time: %s" % (field, json.dumps(bound), e))

    def within(value):
        if is_number(value):
            at, have_time = float(value), False
        else:
            try:
                at, have_time = epoch_seconds(value), True
            except (ValueError, TypeError):
                return False
        for op, limit, is_time in limits:
            if have_time != is_time:
                return False
            a, b = (round(at * 1000), round(limit * 1000)) if is_time else (at, limit)
            if not {"gte": a >= b, "gt": a > b, "lte": a <= b, "lt": a < b}[op]:
                return False
        return True
    return lambda source: any(within(v) for v in field_values(source, field))
