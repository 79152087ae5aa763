#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into corpus/<target>/seed-*.

The seeds are the shapes the unit tests use (typical store answers, stored records, query
targets, settings, resource URLs); protobuf seeds are written in text format here and
encoded by protoc. Besides, each answer also comes with its keys and lengths written in
longer varints (6 to 10 bytes, as the wire format allows), records and values carry whole
numbers beyond 64 bits and nesting at the 127-level limit, so that the targets start from
the edges rather than having to find them. Run it again after changing a seed. The inputs
of past faults (named after the fault, not seed-*) are written by write_fault when they can
be built here; the others in the corpus folders are left alone.
"""
import json
import pathlib
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CORPUS = HERE.parent / "corpus"
PROTO_DIR = ROOT / "sorvik-api" / "proto"
PROTO = PROTO_DIR / "sorvik" / "v1" / "sorvik.proto"
HOST_PROTO_DIR = ROOT / "platform" / "backend" / "proto"
HOST_PROTO = HOST_PROTO_DIR / "pluginv2" / "backend.proto"


def encode(message_type, text):
    return subprocess.run(["protoc", f"--encode=sorvik.v1.{message_type}", f"-I{PROTO_DIR}", str(PROTO)],
                          input=text.encode(), capture_output=True, check=True).stdout


def encode_host(message_type, text):
    return subprocess.run(["protoc", f"--encode=pluginv2.{message_type}", f"-I{HOST_PROTO_DIR}", str(HOST_PROTO)],
                          input=text.encode(), capture_output=True, check=True).stdout


def varint(value, width=1):
    """A varint of `value` in at least `width` bytes (padding bytes carry only the continuation bit)."""
    out = []
    while True:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
        if value == 0:
            break
    while len(out) < width:
        out.append(0x80)
    out[-1] &= 0x7F
    return bytes(out)


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def widened(data, width, nested=(), path=()):
    """`data` (one message) with every key and every length written in `width` bytes. The
    fields at the paths in `nested` (tuples of field numbers) are messages and widened too;
    any other length-delimited field is kept as bytes."""
    out, at = b"", 0
    while at < len(data):
        key, at = read_varint(data, at)
        number, wire_type = key >> 3, key & 7
        out += varint(key, width)
        if wire_type == 0:
            value, end = read_varint(data, at)
            out += data[at:end]
            at = end
        elif wire_type == 1:
            out += data[at:at + 8]
            at += 8
        elif wire_type == 5:
            out += data[at:at + 4]
            at += 4
        elif wire_type == 2:
            length, at = read_varint(data, at)
            run = data[at:at + length]
            at += length
            inner = path + (number,)
            if inner in nested or any(p[:len(inner)] == inner for p in nested):
                run = widened(run, width, nested, inner)
            out += varint(len(run), width) + run
        else:
            raise ValueError("groups are not written by the seeds")
    return out


# The messages of an answer event that widened() rewrites: the OperationResult, the answer
# and its aggregation results (deeper ones keep their short forms).
EVENT_MESSAGES = {(5,), (5, 30), (5, 30, 5), (5, 15), (5, 15, 1)}
# The same below the answer itself.
ANSWER_MESSAGES = {(5,), (3,), (1,)}


def answer_of(event_bytes):
    """The QueryRecordsResponse bytes inside an answer event of the store's usual form."""
    _, at = read_varint(event_bytes, 0)
    length, at = read_varint(event_bytes, at)
    result, at = event_bytes[at:at + length], 0
    while at < len(result):
        key, at = read_varint(result, at)
        if key & 7 == 0:
            _, at = read_varint(result, at)
            continue
        length, at = read_varint(result, at)
        if key >> 3 == 30:
            return result[at:at + length]
        at += length
    raise ValueError("no answer in the event")


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"seed-{name}").write_bytes(data if isinstance(data, bytes) else data.encode())


def write_fault(target, name, data):
    """An input that showed a fault, named after it (no seed- prefix)."""
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def write_each(target, seeds):
    for name, data in seeds.items():
        write(target, name, data)


def event(result):
    return encode("ServerConnectionEvent", "operation_result { operation_id: 7 " + result + " }")


def q(text):
    """A bytes value of text format."""
    return json.dumps(text)


def metric(name, value=None, contributing=0, tops=()):
    body = "".join(f" top_values {{ value_json: {q(t)} document_count: 1 }}" for t in tops)
    value_part = f" value_json: {q(value)}" if value is not None else ""
    return f"{{ name: {q(name)} metric {{{value_part} contributing_count: {contributing}{body} }} }}"


def time_bucket(key, count, value, value_type="double"):
    other = "integer" if value_type == "double" else "double"
    return (f"{{ key_json: {q(key)} document_count: {count} children {metric(other)}"
            f" children {metric(value_type, value, count)} }}")


C1 = '"c1"'


def series_entry(series_id, buckets, value_type="double", host_top=('"host-a"',)):
    keys = "".join(f" key_json: {q(k)}" for k in ('"ms"', '"gauge"', '"cumulative"', f'"{value_type}"', series_id))
    count = sum(b[1] for b in buckets)
    entries = "".join(f" entries {time_bucket(*b)}" for b in buckets)
    return (f"{{{keys} document_count: {count} children {{ name: \"time\" bucket {{{entries} }} }}"
            f" children {metric('host_name', tops=host_top)} children {metric('node_id', tops=('7',))}"
            f" children {metric('service_name')} children {metric('collector_id', tops=(C1,))} }}")


def metric_answer(entries, matched):
    series = "".join(f" entries {e}" for e in entries)
    return (f"query_records_response {{ aggregation_results {metric('matched', str(matched))}"
            f" aggregation_results {{ name: \"series\" bucket {{{series} }} }} }}")


def grouped_entry():
    keys = "".join(f" key_json: {q(k)}" for k in ('"ms"', '"gauge"', '"delta"', '"integer"', ' "h1" ', "42"))
    return (f"{{{keys} document_count: 1 children {{ name: \"time\" bucket {{ entries "
            f"{time_bucket('5', 1, '12', 'integer')} }} }} }}")


def grouped_by_service():
    keys = "".join(f" key_json: {q(k)}" for k in ('"ms"', '"gauge"', '"cumulative"', '"double"', '"checkout"'))
    return (f"{{{keys} document_count: 2 children {{ name: \"time\" bucket {{ entries "
            f"{time_bucket('1000', 1, '0.25')} entries {time_bucket('2000', 1, '1e300')} }} }} }}")


def trace_entry(key='"t1"', first="1000", last="2500", count="3", services=('"b"', '"a"'), operations=('"GET /"',)):
    return (f"{{ key_json: {q(key)} children {metric('span_count', count)} children {metric('first', first)}"
            f" children {metric('last', last)} children {metric('services', tops=services)}"
            f" children {metric('operations', tops=operations)} }}")


def metric_seeds():
    typical = [series_entry('"s1"', [("2000", 2, "1.5"), ("1000", 1, "-3")]),
               series_entry("null", [("1000", 1, "7", "integer")], "integer", ())]
    seeds = {
        "typical": metric_answer(typical, 4),
        "grouped": metric_answer([grouped_entry()], 1),
        "latest": metric_answer([series_entry('"s"', [("9", 1, "4")])], 1),
        "grouped-one": metric_answer([grouped_by_service()], 2),
        "empty": metric_answer([], 0),
    }
    for name, text in seeds.items():
        write("metric_series", name, event(text))
        write("server_event", "metric-" + name, event(text))
        write("aggregation_tree", "metric-" + name, answer_of(event(text)))
    for width in (6, 10):
        wide = widened(event(seeds["typical"]), width, EVENT_MESSAGES)
        write("metric_series", f"typical-{width}-byte-varints", wide)
        write("server_event", f"metric-typical-{width}-byte-varints", wide)
        write("aggregation_tree", f"metric-typical-{width}-byte-varints", widened(answer_of(event(seeds["typical"])), width, ANSWER_MESSAGES))


def aggregation_seeds():
    volume = ("query_records_response { aggregation_results { name: \"volume\" bucket {"
              " entries { key_json: \"1000\" children { name: \"count\" metric { value_json: \"3\" } } }"
              " entries { key_json: \"2000\" children { name: \"count\" metric { value_json: \"0\" } } } } } }")
    second = trace_entry('"t2"', "-5", "7", "0", (), ('"x"', '"y"'))
    traces = ("query_records_response { aggregation_results { name: \"traces\" bucket {"
              f" entries {trace_entry()} entries {second}"
              " } } aggregation_results { name: \"other\" } }")
    for name, text in {"volume": volume, "traces": traces}.items():
        write("aggregation_answer", name, event(text))
        write("aggregation_answer", name + "-7-byte-varints", widened(event(text), 7, EVENT_MESSAGES))
        write("server_event", "aggregation-" + name, event(text))
        write("aggregation_tree", name, answer_of(event(text)))
        write("aggregation_tree", name + "-8-byte-varints", widened(answer_of(event(text)), 8, ANSWER_MESSAGES))


SAMPLE_LOG = {
    "schema_version": 3, "signal": "log", "record_id": "rec-0001", "collector_id": "collector-a",
    "timestamp_ms": 1700000000123, "timestamp_ns": "1700000000123456789",
    "observed_timestamp_ns": "1700000000200000000", "severity_number": 17, "severity_text": "ERROR",
    "body_text": "disk full on /var", "body": {"message": "disk full", "path": "/var"},
    "trace_id": "0af7651916cd43dd8448eb211c80319c", "span_id": "b7ad6b7169203331", "flags": 1,
    "resource": {"attributes": {"host.name": {"type": "string", "value": "web-1"}}},
    "scope": {"name": "app.logger", "version": "1.2.0"},
    "attributes": {"retry": {"type": "int", "value": 3}}, "dropped_attributes_count": 2,
    "event_name": "disk.full",
}
SAMPLE_SPAN = {
    "schema_version": 1, "signal": "span", "collector_id": "collector-b",
    "trace_id": "0af7651916cd43dd8448eb211c80319c", "span_id": "b7ad6b7169203331",
    "parent_span_id": "00f067aa0ba902b7", "trace_state": "vendor=1", "name": "GET /orders", "kind": "server",
    "start_ms": 1700000000000, "end_ms": 1700000000250, "start_ns": "1700000000000000001",
    "end_ns": "1700000000250000002", "duration_ns": 250000001,
    "status": {"code": "error", "message": "timeout"},
    "resource": {"attributes": {"service.name": {"type": "string", "value": "orders"}}},
    "scope": {"name": "http", "version": "0.9"},
    "attributes": {"http.status_code": {"type": "int", "value": 504}},
    "events": [{"name": "retry", "timestamp_ns": "1700000000100000000", "attributes": {}}],
    "links": [{"trace_id": "11", "span_id": "22"}, "not an object"],
    "flags": 256, "dropped_attributes_count": 1, "dropped_events_count": 2, "dropped_links_count": 3,
}


def nested(levels, innermost=""):
    """`levels` arrays, one inside the other, around `innermost`."""
    return "[" * levels + innermost + "]" * levels


def with_body(record, body_text):
    """A record's JSON with its `body` member written as the given JSON text."""
    return json.dumps(dict(record, body="@BODY@")).replace('"@BODY@"', body_text)


def typed(kind, value):
    return {"type": kind, "value": value}


FRAME_ATTRIBUTES = {
    "count": typed("integer", 3), "big": typed("integer", 9007199254740993), "small": typed("integer", -9007199254740992),
    "ratio": typed("double", 0.1), "flag": typed("boolean", True), "none": {"type": "string"},
    "list": typed("array", [typed("string", "a"), typed("integer", 9223372036854775807), 7]),
    "nested": typed("map", {"b": typed("integer", 1), "a": 7, "c": typed("map", {})}), "plain": {"value": 5},
}


LONG_BODY = "request served in 12 ms for /api/v1/orders; " * 200 + "\"quoted\" \u00e9\nend"


def record_seeds():
    records = {
        "log": json.dumps(SAMPLE_LOG), "log-array": json.dumps(list(SAMPLE_LOG.values())),
        "span": json.dumps(SAMPLE_SPAN), "span-array": json.dumps(list(SAMPLE_SPAN.values())),
        "log-nested-body": json.dumps(dict(SAMPLE_LOG, body=[1, [2, {"deep": [None, True]}], "x"])),
        # A body that fills nearly the whole record, which keeps the payload's buffer.
        "log-long-body": json.dumps(dict(SAMPLE_LOG, body_text=LONG_BODY)),
        "log-long-body-array": json.dumps(list(dict(SAMPLE_LOG, body_text=LONG_BODY).values())),
        # The record is the first of 127 levels; the innermost container is empty, or one too many.
        "log-127-levels-empty-innermost": with_body(SAMPLE_LOG, nested(126)),
        "log-128-levels": with_body(SAMPLE_LOG, nested(127, "1")),
        "log-typed-fields-at-their-limits": json.dumps(dict(SAMPLE_LOG, schema_version=4294967295, flags=0,
                                                            timestamp_ms=-9223372036854775808,
                                                            severity_number=-2147483648)),
        "log-duplicate-key": json.dumps(SAMPLE_LOG)[:-1] + ', "trace_id": "again"}',
        "log-missing-key": json.dumps({k: v for k, v in SAMPLE_LOG.items() if k != "event_name"}),
        "span-array-short": json.dumps(list(SAMPLE_SPAN.values())[:23]),
        "span-frame-attributes": json.dumps(dict(
            SAMPLE_SPAN, attributes=FRAME_ATTRIBUTES, status={"code": "error", "message": "m"},
            scope={"name": "s", "version": "1", "attributes": {"library.language": typed("string", "c++")}},
            resource={"attributes": {"service.name": typed("string", "orders"), "service.namespace": typed("string", "shop")}},
            events=[{"name": "retry", "timestamp_ns": "1500000", "attributes": {"n": typed("integer", 2)}},
                    {"timestamp_ns": "+42"}],
            links=[{"trace_id": "11", "span_id": "22", "attributes": FRAME_ATTRIBUTES}, {}])),
        "log-frame-attributes": json.dumps(dict(
            SAMPLE_LOG, attributes=FRAME_ATTRIBUTES,
            resource={"attributes": {"host.name": typed("string", "web-1"), "tags": typed("array", [])}},
            scope={"attributes": {"x": typed("double", 2.0)}})),
    }
    faults = {
        # A whole number beyond 64 bits in the body, inside attributes and under a skipped key.
        "log-body-beyond-64-bits": with_body(SAMPLE_LOG, "18446744073709551616"),
        "log-attribute-beyond-64-bits": json.dumps(dict(SAMPLE_LOG, attributes={
            "big": typed("integer", -9223372036854775809), "huge": typed("double", 123456789012345678901234567890)})),
        "span-skipped-key-beyond-64-bits": json.dumps(dict(SAMPLE_SPAN, extra=[18446744073709551616, {"n": -99999999999999999999}])),
        # 127 levels, the record the first, with a value in the innermost container.
        "log-127-levels-value-innermost": with_body(SAMPLE_LOG, nested(126, "1")),
        # Refused, but by the field's range rather than by the JSON reader.
        "log-typed-field-beyond-64-bits": json.dumps(SAMPLE_LOG).replace('"flags": 1', '"flags": 18446744073709551616'),
    }
    write_each("stored_records", records)
    write_each("signal_frames", records)
    for name, payload in faults.items():
        write_fault("stored_records", name, payload)
        write_fault("signal_frames", name, payload)
    # Floats that the writer must give in their shortest form, as label values and in span events.
    shortest = {"x": typed("double", 169328.9164401905), "y": typed("array", [typed("double", 1e23)])}
    write_fault("signal_frames", "floats-in-their-shortest-form", json.dumps(dict(SAMPLE_LOG, attributes=shortest)) + "\x1e" +
                json.dumps(dict(SAMPLE_SPAN, attributes=shortest, events=[{"name": "e", "timestamp_ns": "1", "attributes": shortest}])))
    write("signal_frames", "several-records", "\x1e".join([records["log"], records["span"], records["log-array"],
                                                            records["span-frame-attributes"], records["log-frame-attributes"]]))
    write("signal_frames", "every-severity", "\x1e".join(
        json.dumps(dict(SAMPLE_LOG, severity_number=n, timestamp_ms=t))
        for n, t in [(0, 0), (1, -1), (4, 1), (5, 2), (8, 3), (9, 4), (12, 5), (13, 6), (16, 7), (20, 8), (21, 9), (24, 10),
                     (25, 11), (-1, -12)]))
    # The first and last days of the calendar, and one millisecond beyond each.
    write("signal_frames", "calendar-ends", "\x1e".join(json.dumps(dict(SAMPLE_LOG, timestamp_ms=t)) for t in (-8334601228800000, 8210266876799999)))
    write("signal_frames", "beyond-the-calendar", json.dumps(dict(SAMPLE_LOG, timestamp_ms=8210266876800000)))
    write("signal_frames", "before-the-calendar", json.dumps(dict(SAMPLE_LOG, timestamp_ms=-8334601228800001)))
    write("signal_frames", "one-bad-event-among-spans", "\x1e".join([
        records["span"], json.dumps(dict(SAMPLE_SPAN, events=[{"name": "e", "timestamp_ns": 5}])),
        json.dumps(dict(SAMPLE_SPAN, start_ns="12x"))]))

    def batch(payloads):
        outcomes = ""
        for index, (path, payload) in enumerate(payloads):
            outcomes += (f" outcomes {{ index: {index} address {{ tenant: \"t\" bucket: \"logs\" path: \"{path}\" }}"
                         f" object {{ head {{ present_object {{ version: {index + 1} }} }} bytes: {q(payload)} }} }}")
        return event("batch_get_response {" + outcomes + " }")
    three = batch([("a", records["log"]), ("b", records["span"]), ("c", records["log-array"])])
    write("batch_get", "three-records", three)
    write("batch_get", "three-records-9-byte-varints", widened(three, 9, EVENT_MESSAGES))
    failure = (" outcomes { index: 1 address { tenant: \"t\" bucket: \"logs\" path: \"b\" }"
               " failure { error { code: 1005 symbol: \"not_found\" } } }")
    write("batch_get", "read-failure", event("batch_get_response {" + failure + " }"))
    write_fault("batch_get", "record-body-beyond-64-bits",
                batch([("a", faults["log-body-beyond-64-bits"]), ("b", records["span"]),
                       ("c", faults["log-127-levels-value-innermost"])]))
    write("server_event", "batch-get", three)


def discovery_seeds():
    values = ['"http_requests_total"', ' "a\\nb\\u00e9" ', "42", "true", "null", "-1.5",
              '{ "b" : 1, "a" : [ 1 , 2 ] }', "[" * 127 + "]" * 127, "[" * 128 + "]" * 128]
    for i, value in enumerate(values):
        write("discovery_value", str(i), value)
    more = {"repeated-keys": '{"b":1,"a":2,"b":[3,{"x":null}]}', "floats": "[1e23,169328.9164401905,-0.0,5e-324,1E+2]",
            "negative-zero": "-0", "128-levels": nested(128, "1"), "byte-order-mark": "\ufeff1",
            "limits": "[18446744073709551615,-9223372036854775808]", "escapes": '"\\u0000\\ud83d\\ude00\\/"'}
    write_each("discovery_value", more)
    write_fault("discovery_value", "whole-number-beyond-64-bits", "18446744073709551616")
    write_fault("discovery_value", "whole-numbers-beyond-64-bits-inside", '{"a":[-9223372036854775809,1e2]}')
    write_fault("discovery_value", "127-levels-value-innermost", nested(127, '"x"'))

    def facets(field, values, more=""):
        buckets = "".join(f" buckets {{ value_json: {q(v)} count: 1 }}" for v in values)
        return f"facet_results {{ field: {q(field)}{buckets} }}{more}"
    answers = {
        "names": facets("metric_name", ['"cpu"', '"mem"']),
        "values": facets("host_name", ['"h1"', "42", "true", '{"b":1,"a":2}']),
        "missing": facets("Metric_name", ['"cpu"']),
        "first-of-two": facets("metric_name", ['"a"'], " " + facets("metric_name", ['"b"', '"c"', '"d"'])),
        "not-json": facets("metric_name", ['"cpu"', "cpu"]),
        "empty": facets("metric_name", []),
    }
    for name, text in answers.items():
        write("facet_selection", name, encode("QueryRecordsResponse", text))
    write("facet_selection", "names-6-byte-varints", widened(encode("QueryRecordsResponse", answers["values"]), 6, ANSWER_MESSAGES))
    write_fault("facet_selection", "value-beyond-64-bits",
                encode("QueryRecordsResponse", facets("metric_name", ['"cpu"', "18446744073709551616"])))
    write_fault("facet_selection", "value-127-levels-deep", encode("QueryRecordsResponse", facets("host_name", [nested(127, "1")])))
    facet_event = event("query_records_response { " + answers["names"] + " }")
    write("server_event", "facets", facet_event)


def selection_seeds():
    def hit(path, version=1, bucket="logs", address=True):
        where = f" address {{ tenant: \"t\" bucket: {q(bucket)} path: {q(path)} }}" if address else ""
        return f"hits {{{where} object_version: {version} score: 0.5 }}"
    answers = {
        "three": " ".join(hit(p, v) for p, v in [("a", 1), ("b", 2), ("c", 18446744073709551615)]),
        "no-address": hit("a") + " " + hit("b", address=False) + " " + hit("c", bucket="metrics"),
        "other-bucket": hit("a") + " " + hit("b", bucket="Logs") + " " + hit("c", version=0),
        "version-0": hit("a", version=0),
        "many": " ".join(hit(f"p{i}", i + 1) for i in range(250)) + " next_page_token: \"more\"",
    }
    for name, text in answers.items():
        write("select_records", name, encode("QueryRecordsResponse", text))
    write("select_records", "no-hits", b"")
    write("select_records", "three-10-byte-varints", widened(encode("QueryRecordsResponse", answers["three"]), 10, ANSWER_MESSAGES))


def store_event_seeds():
    texts = {
        "transaction-failure": "transaction_failure { transaction_id: 3 error { code: 1005 symbol: \"x\""
                               " details { error_resource { path: \"transaction\" } } } }",
        "operation-error": "operation_error { operation_id: 9 error { code: 5008 message: \"busy\" } }",
        "operation-finished": "operation_finished { operation_id: 9 }",
        "transaction-started": "transaction_started { }",
    }
    for name, text in texts.items():
        write("server_event", name, encode("ServerConnectionEvent", text))
    write("server_event", "access-token",
          encode("AccessToken", "access_token: \"tok\" token_type: \"Bearer\" expires_in_seconds: 300"))
    write("server_event", "access-token-6-byte-varints",
          widened(encode("AccessToken", "access_token: \"tok\" expires_in_seconds: 300"), 6, set()))

    # Keys and lengths of six bytes inside an answer: an aggregation result whose key takes
    # six bytes, and a six-byte length; each as the answer alone, in the store's usual event
    # form, and in an event with one unknown field more (which the driver reads another way).
    key_answer = bytes.fromhex("aa8080808000" "00")
    length_answer = bytes.fromhex("2a" "808080808000")
    for name, answer in {"six-byte-key-in-answer": key_answer, "six-byte-length-in-answer": length_answer}.items():
        result = b"\x08\x07" + b"\xf2\x01" + varint(len(answer)) + answer
        usual = b"\x2a" + varint(len(result)) + result
        for target in ("aggregation_tree", "select_records", "facet_selection"):
            write_fault(target, name, answer)
        for target in ("server_event", "metric_series", "aggregation_answer"):
            write_fault(target, name + "-event", usual)
            write_fault(target, name + "-event-with-unknown-field", usual + b"\x80\x01\x00")
    write_fault("store_error", "six-byte-length-in-details", bytes([14, 0, 7, 0]) + length_answer)
    write_fault("server_event", "six-byte-key-in-event", bytes.fromhex("2a0c0807f20107aa808080800000"))


def store_error_seeds():
    errors = {
        "resource": "code: 1005 symbol: \"not_found\" message: \"m\" details { error_resource { path: \"transaction\" } }",
        "busy": "code: 5008 retry: \"later\"",
        "unavailable": "code: 4000",
    }
    for name, text in errors.items():
        # The first two bytes choose the status code (14: UNAVAILABLE), the next two the length.
        body = encode("SorvikError", text)
        write("store_error", name, bytes([14, 0]) + len(body).to_bytes(2, "little") + body)
        wide = widened(body, 8, {(5,)})
        write("store_error", name + "-8-byte-varints", bytes([2, 0]) + len(wide).to_bytes(2, "little") + wide)


def host_seeds():
    queries = {
        "object": json.dumps({"signal": "logs", "metric": "cpu", "search": " error ", "traceId": "abc",
                              "severity": -2147483648, "operation": {"count": None}, "labels": {"a": "1"},
                              "groupBy": ["host.name", "state"], "quantile": 1, "limit": 18446744073709551615,
                              "pageToken": [0, 255, 7]}),
        "array": '["traces","m","s","t",3,"max",{"k":"v"},["g"],0.5,7,[1]]',
        "metrics": json.dumps({"metric": "cpu", "operation": "sum", "labels": {"host.name": "h1"},
                               "groupBy": ["service.name"]}),
        "trace-search": json.dumps({"signal": "traces", "search": "GET", "severity": 9, "limit": 20}),
        "empty": "",
    }
    write_each("query_target", queries)
    settings = {
        "full": '{"endpoint":"https://s:443","tenant":"t","bucket":"b"}',
        "extra": '{"Endpoint":"x","tenant":"t","extra":{"a":[1,{"b":null}]},"more":[[]]}',
        "array": '["e","t","b"]',
        "secret": '{"clientSecret":"s3cret"}',
    }
    write_each("settings", settings)
    urls = {
        "metrics": "GET\nmetrics?x=1",
        "labels": "GET\nlabels?metric=cpu&label=service.name&label=host.name",
        "escaped": "GET\n/labels?metric=a%20b+c&label=%zz&=&&label",
        "post": "POST\nmetrics",
    }
    more_urls = {
        "repeated-and-invalid-utf8": "GET\n/labels?label=a&label=b&metric=%C3%28%F0%9F%98&x=%E2%82&%FF=+",
        "no-query": "GET\n/metrics", "empty-path": "GET\n?metric=x", "trailing-slash": "GET\n/metrics/?a=1",
        "head": "HEAD\n/labels", "lower-get": "get\n/metrics",
    }
    write_each("resource_request", urls)
    write_each("resource_request", more_urls)

    # The edges of every bounded reader: 127 levels of nesting inside a skipped member, with
    # a value innermost; numbers beyond 64 bits where the member holds any JSON, and where
    # it holds an integer (refused there).
    write_each("query_target", {
        "127-levels-in-skipped-member": '{"extra":' + nested(126, "1") + ',"limit":5}',
        "limit-beyond-64-bits": '{"limit":18446744073709551616}',
        "quantile-forms": '{"quantile":-0,"severity":null,"operation":{"max":null},"labels":{"b":"1","a":"2","b":"3"}}',
        "duplicate-member": '{"metric":"a","extra":1,"metric":"b"}',
    })
    write_fault("query_target", "skipped-member-beyond-64-bits", '{"extra":[18446744073709551616,-1e2],"metric":"cpu"}')
    write_each("settings", {
        "127-levels-in-skipped-member": '{"tenant":"t","extra":' + nested(126, "{}") + '}',
        "duplicate": '{"tenant":"t","tenant":"t"}',
        "secret-array": '["s"]',
    })
    write_fault("settings", "skipped-member-beyond-64-bits", '{"tenant":"t","port":18446744073709551616}')

    def context(settings_json, last_updated=1700000000000, secrets=(("clientSecret", "s3cret"), ("other", "x"))):
        secure = "".join(f" decryptedSecureJsonData {{ key: {q(k)} value: {q(v)} }}" for k, v in secrets)
        return (f"pluginContext {{ orgId: 3 pluginId: \"prax\" dataSourceInstanceSettings {{ id: 1 uid: \"ds\""
                f" jsonData: {q(settings_json)}{secure} lastUpdatedMS: {last_updated} }} }}")
    full = '{"endpoint":"https://s:443","tenant":"t","bucket":"b"}'
    requests = {
        "health": ("CheckHealthRequest", context(full) + " headers { key: \"a\" value: \"b\" }"),
        "health-without-instance": ("CheckHealthRequest", "pluginContext { orgId: 9 }"),
        "metrics": ("CollectMetricsRequest", context("")),
        "resource": ("CallResourceRequest", context(full) + " path: \"labels\" method: \"GET\""
                     " url: \"labels?metric=cpu&label=host.name\" headers { key: \"Accept\" value { values: \"a\" values: \"b\" } }"
                     " body: \"x\""),
        "resource-post": ("CallResourceRequest", context("[]", secrets=()) + " method: \"POST\" url: \"metrics\""),
        "settings-refused": ("CheckHealthRequest", context('{"tenant":5}')),
        "last-updated-outside-calendar": ("CheckHealthRequest", context(full, last_updated=-9223372036854775808)),
        "last-updated-at-the-end": ("CollectMetricsRequest", context(full, last_updated=8210266876799999)),
    }
    for name, (message, text) in requests.items():
        write("host_request", name, encode_host(message, text))


class DriverScript:
    """A script for the driver_routing target, written the way the target reads it: each
    choice a little-endian 16-bit number (taken modulo the number of choices), single bytes
    where the target takes a byte, texts as a count and then their bytes."""

    REGISTER, BEGIN, COMMIT, ROLLBACK, EVENT, RAW, READER_LEAVES, WAITER_LEAVES, SIGNAL, SETTLE, END = 0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12

    def __init__(self):
        self.data = b""

    def choice(self, value):
        self.data += value.to_bytes(2, "little")
        return self

    def byte(self, value):
        self.data += bytes([value])
        return self

    def text(self, value):
        return self.choice(len(value)).raw(value)

    @staticmethod
    def text_bytes(value):
        return len(value).to_bytes(2, "little") + value

    def raw(self, value):
        self.data += value
        return self

    def register(self, operation):
        return self.choice(self.REGISTER).choice(operation - 1)

    def commit(self, transaction, rollback=False):
        return self.choice(self.ROLLBACK if rollback else self.COMMIT).choice(transaction - 1)

    def event(self, kind, *fields, tail=b"", form=0, extra=()):
        """A built event: its kind and choices, the bytes its kind reads after them, then its
        wire form (0 as the store writes it, 1 with an unknown field more) and that form's bytes."""
        self.choice(self.EVENT).choice(kind)
        for field in fields:
            self.choice(field)
        self.raw(tail).choice(form)
        for value in extra:
            self.byte(value)
        return self

    def end(self, clean=True):
        return self.choice(self.END).byte(0 if clean else 1)


def driver_seeds():
    S = DriverScript
    # Kinds of built events: 0 result (operation, result choice...), 1 finished, 2 error, 3 put
    # started, 6 transaction started, 7 committed, 8 rolled back, 9 failure, 11 none.
    operations = (S().register(1).register(2)
                  .event(0, 0, 3).event(3, 1).event(0, 1, 1, tail=bytes([7])).event(1, 1).event(1, 0)
                  .event(0, 2, 0, tail=S.text_bytes(b"") + (0).to_bytes(2, "little")).event(2, 3, tail=bytes([2]))
                  .event(0, 4, 3, form=1, extra=(5,))
                  .register(1).event(0, 0, 2).choice(S.SETTLE).choice(S.READER_LEAVES).choice(2).event(3, 0).end())
    transactions = (S().choice(S.BEGIN).choice(S.BEGIN).event(6, 0).event(6, 1).commit(1).commit(1).commit(2, True)
                    .event(7, 0).event(7, 1).choice(S.BEGIN).choice(S.WAITER_LEAVES).byte(0).choice(2).event(6, 2)
                    .commit(3).event(9, 2, tail=bytes([0x32])).commit(4).event(10, tail=bytes([0]) + (3).to_bytes(2, "little"))
                    .event(11).end(False))
    # Kinds 6 (started) and 10 (expired, its first byte even) keep one transaction open and end another.
    still_open = (S().choice(S.BEGIN).event(6, 3).choice(S.BEGIN).event(6, 1).event(10, tail=bytes([0]) + (1).to_bytes(2, "little"))
                  .choice(S.SETTLE).end())
    signals = S().choice(S.SIGNAL).byte(9).register(3).choice(S.SIGNAL).byte(1).end()
    # One operation's channel filled past its room before the driver is let run.
    crowded = S().register(1)
    for _ in range(40):
        crowded.event(0, 0, 3)
    crowded.event(1, 0).end()
    write_each("driver_routing", {"operations": operations.data, "transactions": transactions.data,
                                  "signals": signals.data, "crowded": crowded.data, "still-open": still_open.data})
    write_fault("driver_routing", "six-byte-key-in-event",
                S().register(1).choice(S.RAW).text(bytes.fromhex("2a0c0807f20107aa808080800000")).event(1, 0).end().data)


def wide_prefix_seeds():
    # The event seeds of server_event (written first), behind a width byte: 6 and 10 bytes.
    for seed in sorted((CORPUS / "server_event").glob("seed-*")):
        for width in (6, 10):
            write("wide_prefixes", f"{seed.name[len('seed-'):]}-{width}", bytes([width - 1]) + seed.read_bytes())


def arrow_seeds():
    # ref id, name, rows, field count, then each field's name, type and values (see the target).
    write("arrow_round_trip", "zeros", bytes(64))
    write("arrow_round_trip", "counting", bytes(range(256)))
    write("arrow_round_trip", "ones", bytes([1] * 200))


if __name__ == "__main__":
    metric_seeds()
    aggregation_seeds()
    record_seeds()
    discovery_seeds()
    store_event_seeds()
    wide_prefix_seeds()
    store_error_seeds()
    selection_seeds()
    host_seeds()
    driver_seeds()
    arrow_seeds()
