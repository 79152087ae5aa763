#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into corpus/<target>/seed-*.

The seeds are the shapes the unit tests use (typical store answers, stored records, query
targets, settings, resource URLs); protobuf seeds are written in text format here and
encoded by protoc. Run it again after changing a seed; the inputs of past faults in the
corpus folders (named after the fault, not seed-*) are left alone.
"""
import json
import pathlib
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CORPUS = HERE.parent / "corpus"
PROTO_DIR = ROOT / "sorvik-api" / "proto"
PROTO = PROTO_DIR / "sorvik" / "v1" / "sorvik.proto"


def encode(message_type, text):
    return subprocess.run(["protoc", f"--encode=sorvik.v1.{message_type}", f"-I{PROTO_DIR}", str(PROTO)],
                          input=text.encode(), capture_output=True, check=True).stdout


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"seed-{name}").write_bytes(data if isinstance(data, bytes) else data.encode())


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
        write("server_event", "aggregation-" + name, event(text))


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


LONG_BODY = "request served in 12 ms for /api/v1/orders; " * 200 + "\"quoted\" \u00e9\nend"


def record_seeds():
    records = {
        "log": json.dumps(SAMPLE_LOG), "log-array": json.dumps(list(SAMPLE_LOG.values())),
        "span": json.dumps(SAMPLE_SPAN), "span-array": json.dumps(list(SAMPLE_SPAN.values())),
        "log-nested-body": json.dumps(dict(SAMPLE_LOG, body=[1, [2, {"deep": [None, True]}], "x"])),
        # A body that fills nearly the whole record, which keeps the payload's buffer.
        "log-long-body": json.dumps(dict(SAMPLE_LOG, body_text=LONG_BODY)),
        "log-long-body-array": json.dumps(list(dict(SAMPLE_LOG, body_text=LONG_BODY).values())),
    }
    write_each("stored_records", records)
    outcomes = ""
    for index, (path, payload) in enumerate([("a", records["log"]), ("b", records["span"]), ("c", records["log-array"])]):
        outcomes += (f" outcomes {{ index: {index} address {{ tenant: \"t\" bucket: \"logs\" path: \"{path}\" }}"
                     f" object {{ head {{ present_object {{ version: {index + 1} }} }} bytes: {q(payload)} }} }}")
    write("batch_get", "three-records", event("batch_get_response {" + outcomes + " }"))
    failure = (" outcomes { index: 1 address { tenant: \"t\" bucket: \"logs\" path: \"b\" }"
               " failure { error { code: 1005 symbol: \"not_found\" } } }")
    write("batch_get", "read-failure", event("batch_get_response {" + failure + " }"))
    write("server_event", "batch-get", event("batch_get_response {" + outcomes + " }"))


def discovery_seeds():
    values = ['"http_requests_total"', ' "a\\nb\\u00e9" ', "42", "true", "null", "-1.5",
              '{ "b" : 1, "a" : [ 1 , 2 ] }', "[" * 127 + "]" * 127, "[" * 128 + "]" * 128]
    for i, value in enumerate(values):
        write("discovery_value", str(i), value)
    facets = ("query_records_response { facet_results { field: \"metric_name\""
              " buckets { value_json: \"\\\"cpu\\\"\" count: 3 } buckets { value_json: \"\\\"mem\\\"\" } } }")
    write("server_event", "facets", event(facets))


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
    write_each("resource_request", urls)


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
    host_seeds()
    arrow_seeds()
