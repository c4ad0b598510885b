// The figures of bench/wire.sh.
//
// node wire_figures.mjs result DIR CASE CYCLES
//   one case's figures as JSON, from what wire.sh left in DIR at each
//   snapshot (startup, cycle1 ... cycleCYCLES): the byte counters (.bytes),
//   the peers' state (.state), and callgrind's dumps (callgrind.out.1 from
//   the start to the first snapshot, .K+1 from snapshot K to K+1).
// node wire_figures.mjs table RESULT.json...
//   the table of all cases, the ratios of this binary to today's, and the
//   goals.

import * as fs from 'node:fs';
import * as path from 'node:path';

const PERIODS_PER_DAY = 288;
const PEERS = ['oidc', 'stats'];

function readBytes(file) {
  const bytes = {};
  for (const line of fs.readFileSync(file, 'utf8').trim().split('\n')) {
    const [peer, up, down] = line.split(' ');
    bytes[peer] = { up: Number(up), down: Number(down) };
  }
  return bytes;
}

function handshakes(state) {
  const counts = Object.fromEntries(PEERS.map((p) => [p, { full: 0, resumed: 0 }]));
  for (const h of state.tls_handshakes) counts[h.server][h.resumed ? 'resumed' : 'full'] += 1;
  return counts;
}

// The instructions (Ir) of the dump of part `part`.
function dumpIr(dir, part) {
  if (!fs.existsSync(path.join(dir, `callgrind.out.${part}`))) return null; // run without callgrind
  const text = fs.readFileSync(path.join(dir, `callgrind.out.${part}`), 'utf8');
  const m = text.match(/^(?:totals|summary): (\d+)/m);
  if (!m) throw new Error(`no totals in callgrind.out.${part}`);
  return Number(m[1]);
}

const minus = (a, b) => Object.fromEntries(PEERS.map((p) => [p, Object.fromEntries(Object.keys(a[p]).map((k) => [k, a[p][k] - b[p][k]]))]));
const total = (bytes) => PEERS.reduce((s, p) => s + bytes[p].up + bytes[p].down, 0);

function result(dir, name, cycles) {
  const read = (label) => ({
    bytes: readBytes(path.join(dir, `${label}.bytes`)),
    state: JSON.parse(fs.readFileSync(path.join(dir, `${label}.state`), 'utf8')),
  });
  const start = read('startup');
  const perf = (s) => s.submissions.filter((x) => x.kind === 'performance').length;
  // Each cycle: what moved between the snapshot before it and its own.
  const each = [];
  let before = start;
  for (let k = 1; k <= cycles; k += 1) {
    const at = read(`cycle${k}`);
    const bytes = minus(at.bytes, before.bytes);
    each.push({
      bytes,
      total: total(bytes),
      handshakes: minus(handshakes(at.state), handshakes(before.state)),
      ir: dumpIr(dir, k + 1),
      performance_submissions: perf(at.state) - perf(before.state),
      token_requests: at.state.token_requests - before.state.token_requests,
    });
    before = at;
  }
  return {
    name,
    cycles,
    refused: before.state.submissions.filter((x) => x.status !== 201).length,
    startup: { bytes: start.bytes, total: total(start.bytes), handshakes: handshakes(start.state), ir: dumpIr(dir, 1) },
    each,
  };
}

const LABELS = {
  old: "today's binary, tickets",
  new: 'this binary, tickets',
  'old-notickets': "today's binary, no tickets",
  'new-notickets': 'this binary, no tickets',
  'old-1cert': "today's binary, tickets, 1-cert chain",
  'old-renew': "today's binary, a front renewing tickets",
  'new-renew': 'this binary, a front renewing tickets',
};

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const fmt = (x) => Math.round(x).toLocaleString('en-US');
const mega = (x) => (Number.isFinite(x) ? `${(x / 1e6).toFixed(2)} M` : 'not counted');
const hs = (h) => PEERS.map((p) => `${p} ${h[p].full}F/${h[p].resumed}R`).join(', ');
const sumHandshakes = (cs) => Object.fromEntries(PEERS.map((p) => [p, {
  full: cs.reduce((a, c) => a + c.handshakes[p].full, 0),
  resumed: cs.reduce((a, c) => a + c.handshakes[p].resumed, 0),
}]));
// A cycle whose handshakes all resumed, all were full, or some of each.
const kindOf = (c) => {
  const full = PEERS.reduce((a, p) => a + c.handshakes[p].full, 0);
  const resumed = PEERS.reduce((a, p) => a + c.handshakes[p].resumed, 0);
  return resumed === 0 ? 'full' : full === 0 ? 'resumed' : 'mixed';
};
const cost = (cs) => (cs.length ? { bytes: mean(cs.map((c) => c.total)), ir: cs.some((c) => c.ir === null) ? null : mean(cs.map((c) => c.ir)), n: cs.length } : null);

function table(files) {
  const rs = Object.fromEntries(files.map((f) => JSON.parse(fs.readFileSync(f, 'utf8'))).map((r) => [r.name, r]));
  const out = [];
  out.push('Start-up: to the three first submissions. A cycle: from a moment after one performance submission to a');
  out.push('moment after the next (a token request, a submission, and the package checks of the period). Bytes: IP');
  out.push("packets both ways on the peers' two ports. Handshakes: F full, R resumed. Ir: instructions (callgrind).");
  out.push('');
  out.push('| case | start-up bytes | start-up handshakes | start-up Ir | cycles | bytes/cycle (up + down) | bytes/day | handshakes in the cycles | Ir/cycle |');
  out.push('|---|---|---|---|---|---|---|---|---|');
  for (const [name, label] of Object.entries(LABELS)) {
    const r = rs[name];
    if (!r) continue;
    const up = mean(r.each.map((c) => PEERS.reduce((a, p) => a + c.bytes[p].up, 0)));
    const down = mean(r.each.map((c) => PEERS.reduce((a, p) => a + c.bytes[p].down, 0)));
    const c = cost(r.each);
    out.push(`| ${label} | ${fmt(r.startup.total)} | ${hs(r.startup.handshakes)} | ${mega(r.startup.ir)} | ${r.each.length} | ` +
      `${fmt(c.bytes)} (${fmt(up)} + ${fmt(down)}) | ${(c.bytes * PERIODS_PER_DAY / 1e6).toFixed(2)} MB | ` +
      `${hs(sumHandshakes(r.each))} | ${mega(c.ir)} |`);
    const odd = r.each.filter((x) => x.performance_submissions !== 1 || x.token_requests !== 1).length;
    if (odd || r.refused) out.push(`| (${odd} cycles without exactly one token request and one submission; ${r.refused} refused submissions) |||||||||`);
  }
  out.push('');
  out.push('Each cycle by the handshakes it made (mean bytes, mean Ir, how many such cycles):');
  out.push('');
  out.push('| case | all full | all resumed | some of each |');
  out.push('|---|---|---|---|');
  const kinds = {};
  for (const [name, label] of Object.entries(LABELS)) {
    const r = rs[name];
    if (!r) continue;
    kinds[name] = Object.fromEntries(['full', 'resumed', 'mixed'].map((k) => [k, cost(r.each.filter((c) => kindOf(c) === k))]));
    const cell = (k) => (k ? `${fmt(k.bytes)} B, ${mega(k.ir)} (${k.n})` : '-');
    out.push(`| ${label} | ${cell(kinds[name].full)} | ${cell(kinds[name].resumed)} | ${cell(kinds[name].mixed)} |`);
  }
  out.push('');
  const verdict = (ratio, goal) => `${ratio.toFixed(3)} (goal: at most ${goal.toFixed(3)}, ${ratio <= goal ? 'met' : 'NOT met'})`;
  const ratios = (label, nw, old) => {
    if (!nw || !old) return;
    const ir = nw.ir === null || old.ir === null ? 'not counted' : verdict(nw.ir / old.ir, 0.75);
    out.push(`${label}: bytes per cycle and per day ${verdict(nw.bytes / old.bytes, 0.6)}, instructions per cycle ${ir}`);
  };
  const all = (name) => rs[name] && cost(rs[name].each);
  out.push('New/old:');
  ratios('- peers issue tickets, all cycles measured', all('new'), all('old'));
  ratios("- peers issue tickets, this binary's resumed cycles against today's", kinds.new?.resumed, kinds.old?.full);
  ratios('- peers without tickets', all('new-notickets'), all('old-notickets'));
  ratios('- a front that renews tickets on each connection', all('new-renew'), all('old-renew'));
  for (const [label, nw, old] of [['peers issue tickets', 'new', 'old'], ['peers without tickets', 'new-notickets', 'old-notickets'], ['a front that renews tickets', 'new-renew', 'old-renew']]) {
    if (rs[nw] && rs[old]) {
      const ir = rs[nw].startup.ir === null ? 'not counted' : (rs[nw].startup.ir / rs[old].startup.ir).toFixed(3);
      out.push(`- start-up, ${label}: bytes ${(rs[nw].startup.total / rs[old].startup.total).toFixed(3)}, instructions ${ir}`);
    }
  }
  for (const [name, label] of [['new', 'peers with tickets'], ['new-renew', 'a front that renews tickets']]) {
    if (!rs[name]) continue;
    const full = sumHandshakes(rs[name].each);
    out.push(`Full handshakes per server in ${rs[name].each.length} cycles after start-up, this binary, ${label}: ` +
      `${PEERS.map((p) => `${p} ${full[p].full}`).join(', ')} (goal: none while a session lives)`);
  }
  out.push("Anchor: a collector making one POST a cycle with a full handshake each, 6,025 bytes a cycle against 9,105 for today's " +
    'binary (one-certificate test chain)' + (rs['old-1cert'] ? `; today's binary on that chain here: ${fmt(cost(rs['old-1cert'].each).bytes)}` : ''));
  console.log(out.join('\n'));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'result') console.log(JSON.stringify(result(args[0], args[1], Number(args[2])), null, 1));
else if (mode === 'table') table(args);
else {
  console.error('usage: node wire_figures.mjs result DIR CASE CYCLES | table RESULT.json...');
  process.exit(2);
}
