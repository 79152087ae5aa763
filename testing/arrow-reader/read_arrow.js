// node read_arrow.js FILE.arrow
// Reads an Arrow IPC file with apache-arrow and prints one JSON object: whether it is the
// file format, its record batch count, the schema (metadata, field types, nullability,
// field metadata) and every column's values. Values that JSON cannot hold exactly are
// written as text: 64-bit integers and timestamps as decimal strings (read from the raw
// arrays, since row access turns timestamps into float milliseconds), NaN and the
// infinities by name. Binary values become arrays of byte values.
'use strict';
const fs = require('fs');
const { tableFromIPC, RecordBatchReader, Type } = require('apache-arrow');

function number(v) {
  if (Number.isNaN(v)) return 'NaN';
  if (v === Infinity) return 'Infinity';
  if (v === -Infinity) return '-Infinity';
  return v;
}

function columnValues(vector) {
  const out = [];
  const typeId = vector.type.typeId;
  const exact64 = typeId === Type.Timestamp ||
      (typeId === Type.Int && vector.type.bitWidth === 64);
  for (const data of vector.data) {
    for (let i = 0; i < data.length; i++) {
      if (!data.getValid(i)) { out.push(null); continue; }
      if (exact64) { out.push(String(data.values[data.offset + i])); continue; }
      const v = vector.get(out.length);
      if (v instanceof Uint8Array) out.push(Array.from(v));
      else if (typeof v === 'number') out.push(number(v));
      else if (typeof v === 'bigint') out.push(v.toString());
      else out.push(v);
    }
  }
  return out;
}

function main() {
  const buf = fs.readFileSync(process.argv[2]);
  const reader = RecordBatchReader.from(buf);
  reader.open();
  const isFile = reader.isFile();
  const numRecordBatches = isFile ? reader.numRecordBatches : null;
  const table = tableFromIPC(buf);
  // The reader's schema, not the table's: the table merges fields that share a name
  // (frames may repeat names), the reader keeps the file's field list as it is.
  const schema = reader.schema;
  const fields = schema.fields.map((f, idx) => ({
    name: f.name,
    type: String(f.type),
    nullable: f.nullable,
    metadata: Object.fromEntries(f.metadata),
    values: columnValues(table.getChildAt(idx)),
  }));
  process.stdout.write(JSON.stringify({
    isFile,
    numRecordBatches,
    numRows: table.numRows,
    metadata: Object.fromEntries(schema.metadata),
    fields,
  }) + '\n');
}

try {
  main();
} catch (e) {
  process.stderr.write(`read_arrow: ${e && e.stack ? e.stack : e}\n`);
  process.exit(2);
}
