// Peer side of the columnar benchmark: writes a yields table of ROWS rows x BINS bins as an
// Arrow IPC stream (apache-arrow) and a ZSTD Parquet file (parquet-wasm) into OUT_DIR, then
// times apache-arrow tableFromIPC and tableToIPC, parquet-wasm readParquet and hyparquet
// parquetRead on them. Prints one JSON object of best-of-N seconds.
//   node bench/arrow_bench_peer.mjs OUT_DIR [ROWS] [BINS]
// The packages come from tests/fixtures/arrow/node_modules (npm install there).
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const root = path.resolve(import.meta.dirname, '..');
const nm = path.join(root, 'tests', 'fixtures', 'arrow', 'node_modules');
const load = (p) => import(pathToFileURL(path.join(nm, p)).href);
const arrow = await load('apache-arrow/Arrow.node.mjs');
const pwMod = await load('parquet-wasm/node/parquet_wasm.js');
const pw = pwMod.default ?? pwMod;
const hyparquet = await load('hyparquet/src/index.js');
const { compressors } = await load('hyparquet-compressors/src/index.js');

const out = process.argv[2];
const rows = Number(process.argv[3] ?? 100000);
const bins = Number(process.argv[4] ?? 100);
fs.mkdirSync(out, { recursive: true });

// Deterministic values (a linear congruential sequence).
let state = 12345;
const next = () => { state = (Math.imul(state, 1103515245) + 12345) >>> 0; return state / 4294967296; };
const values = new Float64Array(rows * bins);
for (let i = 0; i < values.length; ++i) values[i] = 1000 * next();
const offsets = new Int32Array(rows + 1);
for (let i = 0; i <= rows; ++i) offsets[i] = i * bins;
const channel = [], sample = [];
for (let i = 0; i < rows; ++i) { channel.push(`ch${i % 50}`); sample.push(`s${i}`); }
const { Field, Float64, List, Table, Utf8, makeData, makeVector, vectorFromArray, tableFromIPC, tableToIPC } = arrow;
const child = makeData({ type: new Float64(), length: values.length, data: values });
const listType = new List(new Field('item', new Float64(), true));
const yields = makeVector(makeData({ type: listType, length: rows, nullCount: 0, valueOffsets: offsets, child }));
const table = new Table({ channel: vectorFromArray(channel, new Utf8()), sample: vectorFromArray(sample, new Utf8()), yields });
const ipc = tableToIPC(table, 'stream');
fs.writeFileSync(path.join(out, 'table.arrows'), ipc);
const props = new pw.WriterPropertiesBuilder().setCompression(pw.Compression.ZSTD).build();
const parquet = pw.writeParquet(pw.Table.fromIPCStream(ipc), props);
fs.writeFileSync(path.join(out, 'table_zstd.parquet'), parquet);

async function bestOf(fn, repeat = 5) {
  await fn();  // warm-up
  let best = Infinity;
  for (let r = 0; r < repeat; ++r) {
    const t0 = process.hrtime.bigint();
    await fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
  }
  return best;
}

const parquetBuffer = parquet.buffer.slice(parquet.byteOffset, parquet.byteOffset + parquet.byteLength);
const result = {
  rows, bins,
  ipc_bytes: ipc.byteLength,
  parquet_bytes: parquet.byteLength,
  arrow_tableFromIPC: await bestOf(() => {
    const t = tableFromIPC(ipc);
    if (t.numRows !== rows) throw new Error('row count');
  }),
  parquet_wasm_readParquet: await bestOf(() => { pw.readParquet(parquet).free?.(); }),
  hyparquet_parquetRead: await bestOf(() => new Promise((resolve, reject) => {
    hyparquet.parquetRead({ file: parquetBuffer, compressors, onComplete: resolve }).catch(reject);
  }), 3),
  arrow_tableToIPC: await bestOf(() => { tableToIPC(table, 'stream'); }),
};
console.log(JSON.stringify(result));
