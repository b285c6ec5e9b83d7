// Writes d1.parquet (one Float64 column m, observables metadata m on [100, 150]) from the
// JSON list of event values on standard input, with an independent writer (parquet-wasm).
//   /usr/bin/python3 d1_events.py | node make_d1.mjs [OUT_DIR]
import fs from 'node:fs';
import path from 'node:path';
import { Float64, Table, tableToIPC, vectorFromArray } from 'apache-arrow';
import * as pw from 'parquet-wasm/node';

const out = process.argv[2] ?? import.meta.dirname;
const xs = JSON.parse(fs.readFileSync(0, 'utf8')).map(Number);
const t = new Table({ m: vectorFromArray(xs, new Float64()) });
t.schema.metadata.set('talvoris.observables', JSON.stringify([{ name: 'm', bounds: [100, 150] }]));
const props = new pw.WriterPropertiesBuilder().setCompression(pw.Compression.SNAPPY).build();
fs.writeFileSync(path.join(out, 'd1.parquet'), Buffer.from(pw.writeParquet(pw.Table.fromIPCStream(tableToIPC(t, 'stream')), props)));
