// Writes the event Parquet files of this directory with an independent writer (apache-arrow
// tables written by parquet-wasm). Run once after `npm install` here; the written files are
// committed so that the tests need no network.
//   node make_fixtures.mjs [OUT_DIR]
import fs from 'node:fs';
import path from 'node:path';
import { Float32, Float64, Int64, Table, Utf8, tableToIPC, vectorFromArray } from 'apache-arrow';
import * as pw from 'parquet-wasm/node';

const out = process.argv[2] ?? import.meta.dirname;
const write = (name, table, configure) => {
  let b = new pw.WriterPropertiesBuilder().setCompression(pw.Compression.SNAPPY);
  b = configure ? configure(b) : b;
  const bytes = pw.writeParquet(pw.Table.fromIPCStream(tableToIPC(table, 'stream')), b.build());
  fs.writeFileSync(path.join(out, name), Buffer.from(bytes));
};

// A table from {name: [type, values]}, with optional schema metadata.
function table(cols, metadata) {
  const t = new Table(Object.fromEntries(Object.entries(cols).map(([name, [type, values]]) => [name, vectorFromArray(values, type)])));
  for (const [k, v] of Object.entries(metadata ?? {})) t.schema.metadata.set(k, v);
  return t;
}

const meta = { 'talvoris.observables': JSON.stringify([{ name: 'x', bounds: [0, 10] }]) };
// Ten events alternating between the channels; x of a sig row is 1.5 + row, of a bkg row 5 + row / 10.
const channel = [];
const x = [];
const y = [];
const w = [];
for (let i = 0; i < 10; i++) {
  const sig = i % 3 !== 1;
  channel.push(sig ? 'sig' : 'bkg');
  x.push(sig ? 0.5 + i : 5 + i / 10);
  y.push(-i);
  w.push(sig ? 1 + i / 4 : 0.5);
}
const cols = { x: [new Float64(), x], y: [new Float64(), y], _weight: [new Float64(), w], _channel: [new Utf8(), channel] };
write('events.parquet', table(cols, meta));
// The same rows without metadata: the Float64 columns x and y become the observables.
write('events_nometa.parquet', table(cols));
// Faults, one per file.
write('events_neg_bkg.parquet', table({ ...cols, _weight: [new Float64(), w.map((v, i) => (channel[i] === 'bkg' ? -1 : v))] }, meta));
write('events_f32.parquet', table({ ...cols, x: [new Float32(), x] }, meta));
write('events_null_x.parquet', table({ ...cols, x: [new Float64(), x.map((v, i) => (i === 4 ? null : v))] }, meta));
write('events_null_weight.parquet', table({ ...cols, _weight: [new Float64(), w.map((v, i) => (i === 2 ? null : v))] }, meta));
write('events_int_channel.parquet', table({ ...cols, _channel: [new Int64(), channel.map((c) => (c === 'sig' ? 1n : 2n))] }, meta));
write('events_bad_meta.parquet', table(cols, { 'talvoris.observables': '[{"name": "x", "bounds": [0, 10]}' }));
write('events_empty_meta.parquet', table(cols, { 'talvoris.observables': '[]' }));
write('events_empty.parquet', table({ x: [new Float64(), []], _channel: [new Utf8(), []] }, meta));
