// The figures of bench/wire.sh.
//
// node wire_figures.mjs result DIR CASE CYCLES
//   one case's figures as JSON, from what wire.sh left in DIR: the byte
//   counters (startup.bytes, cycles.bytes), the peers' state at the same
//   moments (startup.state, cycles.state) and callgrind's dumps
//   (callgrind.out.1 from the start to the first snapshot, .2 from there to
//   the second).
// node wire_figures.mjs table CYCLES RESULT.json...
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
  const text = fs.readFileSync(path.join(dir, `callgrind.out.${part}`), 'utf8');
  const m = text.match(/^(?:totals|summary): (\d+)/m);
  if (!m) throw new Error(`no totals in callgrind.out.${part}`);
  return Number(m[1]);
}

const minus = (a, b) => Object.fromEntries(PEERS.map((p) => [p, Object.fromEntries(Object.keys(a[p]).map((k) => [k, a[p][k] - b[p][k]]))]));
const total = (bytes) => PEERS.reduce((s, p) => s + bytes[p].up + bytes[p].down, 0);

function result(dir, name, cycles) {
  const startupBytes = readBytes(path.join(dir, 'startup.bytes'));
  const cycleBytes = minus(readBytes(path.join(dir, 'cycles.bytes')), startupBytes);
  const startupState = JSON.parse(fs.readFileSync(path.join(dir, 'startup.state'), 'utf8'));
  const endState = JSON.parse(fs.readFileSync(path.join(dir, 'cycles.state'), 'utf8'));
  const startupHandshakes = handshakes(startupState);
  const perf = (s) => s.submissions.filter((x) => x.kind === 'performance');
  return {
    name,
    cycles,
    performance_submissions: perf(endState).length - perf(startupState).length,
    refused: endState.submissions.filter((x) => x.status !== 201).length,
    token_requests: endState.token_requests - startupState.token_requests,
    startup: { bytes: startupBytes, total: total(startupBytes), handshakes: startupHandshakes, ir: dumpIr(dir, 1) },
    window: { bytes: cycleBytes, total: total(cycleBytes), handshakes: minus(handshakes(endState), startupHandshakes), ir: dumpIr(dir, 2) },
  };
}

const LABELS = {
  old: "today's binary, tickets",
  new: 'this binary, tickets',
  'old-notickets': "today's binary, no tickets",
  'new-notickets': 'this binary, no tickets',
  'old-1cert': "today's binary, tickets, 1-cert chain",
};

function table(cycles, files) {
  const rs = Object.fromEntries(files.map((f) => JSON.parse(fs.readFileSync(f, 'utf8'))).map((r) => [r.name, r]));
  const n = Number(cycles);
  const perCycle = (r) => r.window.total / n;
  const hs = (h) => PEERS.map((p) => `${p} ${h[p].full}F/${h[p].resumed}R`).join(', ');
  const fmt = (x) => Math.round(x).toLocaleString('en-US');
  const out = [];
  out.push(`Per case: start-up (to the three first submissions), then per performance cycle over ${n} cycles`);
  out.push('(a token request and a submission, the package checks of the period included); bytes are IP packets');
  out.push('both ways on the peers\' two ports; handshakes F full, R resumed; Ir: instructions by callgrind.');
  out.push('');
  out.push('| case | start-up bytes | start-up handshakes | start-up Ir | bytes/cycle (up + down) | bytes/day | handshakes/cycle | Ir/cycle |');
  out.push('|---|---|---|---|---|---|---|---|');
  for (const [name, label] of Object.entries(LABELS)) {
    const r = rs[name];
    if (!r) continue;
    const up = PEERS.reduce((s, p) => s + r.window.bytes[p].up, 0) / n;
    const down = PEERS.reduce((s, p) => s + r.window.bytes[p].down, 0) / n;
    const perCycleHs = Object.fromEntries(PEERS.map((p) => [p, { full: r.window.handshakes[p].full / n, resumed: r.window.handshakes[p].resumed / n }]));
    out.push(`| ${label} | ${fmt(r.startup.total)} | ${hs(r.startup.handshakes)} | ${(r.startup.ir / 1e6).toFixed(1)} M | ` +
      `${fmt(perCycle(r))} (${fmt(up)} + ${fmt(down)}) | ${(perCycle(r) * PERIODS_PER_DAY / 1e6).toFixed(2)} MB | ` +
      `${hs(perCycleHs)} | ${(r.window.ir / n / 1e6).toFixed(2)} M |`);
    if (r.performance_submissions !== n || r.refused) {
      out.push(`|   (${r.performance_submissions} performance submissions in the window, ${r.refused} refused submissions) | | | | | | | |`);
    }
  }
  out.push('');
  for (const [mode, o, nw] of [['peers issue tickets', 'old', 'new'], ['peers without tickets', 'old-notickets', 'new-notickets']]) {
    if (!rs[o] || !rs[nw]) continue;
    const ratio = (a, b) => (b ? (a / b).toFixed(3) : '-');
    const bytesRatio = perCycle(rs[nw]) / perCycle(rs[o]);
    const irRatio = rs[nw].window.ir / rs[o].window.ir;
    out.push(`new/old, ${mode}: bytes per cycle and per day ${ratio(rs[nw].window.total, rs[o].window.total)} ` +
      `(goal: at most 0.600, ${bytesRatio <= 0.6 ? 'met' : 'NOT met'}), instructions per cycle ${irRatio.toFixed(3)} ` +
      `(goal: at most 0.750, ${irRatio <= 0.75 ? 'met' : 'NOT met'}), start-up bytes ${ratio(rs[nw].startup.total, rs[o].startup.total)}, ` +
      `start-up instructions ${ratio(rs[nw].startup.ir, rs[o].startup.ir)}`);
  }
  if (rs.new) {
    const full = PEERS.map((p) => rs.new.window.handshakes[p].full);
    out.push(`full handshakes per server in the ${n} cycles, this binary with tickets: ${PEERS.map((p, i) => `${p} ${full[i]}`).join(', ')} ` +
      `(goal: none after start-up while a session lives)`);
  }
  out.push('anchor: a collector making one POST a cycle with a full handshake each, 6,025 bytes a cycle ' +
    '(one-certificate test chain), against 9,105 for today\'s binary on that chain' +
    (rs['old-1cert'] ? ` (${fmt(perCycle(rs['old-1cert']))} measured here)` : ''));
  console.log(out.join('\n'));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'result') console.log(JSON.stringify(result(args[0], args[1], Number(args[2])), null, 1));
else if (mode === 'table') table(args[0], args.slice(1));
else {
  console.error('usage: node wire_figures.mjs result DIR CASE CYCLES | table CYCLES RESULT.json...');
  process.exit(2);
}
