// The peer of the ROOT reading benchmark: reads the branches f8, f4, i4 and Af4 of every entry
// of the generated tree and sums them, printing the seconds taken as JSON.
// Usage: node root_bench_peer.mjs FILE
import { openFile } from 'jsroot';
import { TSelector, treeProcess } from 'jsroot/tree';

const path = process.argv[2];
const t0 = process.hrtime.bigint();
const file = await openFile(path);
const tree = await file.readObject('sample');
const selector = new TSelector();
for (const b of ['f8', 'f4', 'i4', 'Af4']) selector.addBranch(b);
let sum = 0, entries = 0, elems = 0;
selector.Process = function() {
  const o = this.tgtobj;
  sum += o.f8 + o.f4 + o.i4;
  for (const v of o.Af4) sum += v;
  elems += o.Af4.length;
  entries++;
};
await treeProcess(tree, selector);
const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
console.log(JSON.stringify({ seconds, entries, elems, sum }));
