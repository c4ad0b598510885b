// A fleet of agents on 127.0.0.1 through an outage of the statistics service:
// how many token requests a second the identity provider gets before, during
// and after it. Run through bench/fleet.sh, which also draws the plot.
//
// One peers process (tests/e2e/peers.mjs: the identity provider with the
// application directory, and the statistics service), one fake apt, and
// AGENTS agents in service mode, each with a state folder (mode 0700) and a
// working folder of its own, all under a clock SPEED times too fast
// (libfaketime preloaded into the agent) and with ZELVO_START_SPLAY, as a
// fleet that starts together would be run. Every agent uses the same
// enrolled device identity: the provider and the statistics service see one
// client, which changes nothing in what each agent sends or how often.
//
// Phases, in the agents' seconds: start-up (the splay and one period), a
// steady phase, the outage (every submission answered 503), then recovery
// until no agent holds a kept record any more, and a tail of steady state.
// The peers stamp every request to the provider on the monotonic clock; the
// script reads them once at the end, so nothing but the fleet loads the
// provider while it is measured.
//
// Writes to OUT: token-rate.csv (token requests per bucket), samples.csv
// (load, the provider's CPU, the agents' memory), summary.txt. Stops every
// process it started by its own PID and checks that none is left.

import * as fs from 'node:fs';
import * as path from 'node:path';
import { parseArgs } from 'node:util';

import { Scope, fakeApt, monotonicMs, sleep, startAgent, startPeers } from '../tests/e2e/harness.mjs';

const { values: opts } = parseArgs({
  options: {
    agents: { type: 'string', default: '100' },
    speed: { type: 'string', default: '10' },
    splay: { type: 'string', default: '300' }, // ZELVO_START_SPLAY, agent seconds
    steady: { type: 'string', default: '900' }, // agent seconds
    outage: { type: 'string', default: '3600' }, // agent seconds
    tail: { type: 'string', default: '600' }, // agent seconds after the backlog drained
    'max-recovery': { type: 'string', default: '7200' }, // agent seconds: give up draining after that
    bucket: { type: 'string', default: '10' }, // agent seconds a CSV row covers
    out: { type: 'string' },
  },
});
const AGENTS = Number(opts.agents);
const SPEED = Number(opts.speed);
const SPLAY_S = Number(opts.splay);
const STEADY_S = Number(opts.steady);
const OUTAGE_S = Number(opts.outage);
const TAIL_S = Number(opts.tail);
const MAX_RECOVERY_S = Number(opts['max-recovery']);
const BUCKET_S = Number(opts.bucket);
const PERIOD_S = 300; // the performance period
const SCALE_TO = 100_000; // devices, for the figures scaled to a fleet
const RESTART_S = 30; // the unit's RestartSec=
const OUT = opts.out;
if (!OUT || !(AGENTS >= 1) || !(SPEED >= 1)) {
  console.error('usage: node fleet.mjs --out DIR [--agents N] [--speed X] [--steady S] [--outage S] [--tail S] ...');
  process.exit(2);
}
fs.mkdirSync(OUT, { recursive: true });

const realMs = (agentS) => (agentS * 1000) / SPEED;
const log = (text) => console.error(`fleet: ${new Date().toISOString().slice(11, 19)} ${text}`);

// What the harness's scopes need of a test: a place for their cleanup.
const cleanups = [];
const lifetime = { after: (fn) => cleanups.push(fn) };
let stopping = false;
async function stopAll() {
  stopping = true;
  // Agents first (each scope stops its processes by PID), the peers last.
  for (const fn of cleanups.reverse()) await fn();
  cleanups.length = 0;
}
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    log(`${signal}: stopping`);
    stopAll().finally(() => process.exit(130));
  });
}

const main = new Scope(lifetime);
const peers = await startPeers(main, { clockToleranceS: 86_400 });
// The provider's first answers are its slowest (Node compiles its code on
// first use): it answers once before the agents start.
await fetch(`${peers.ready.issuer}/.well-known/openid-configuration`);
const apt = fakeApt(main);
apt.setListing(['adduser/stable,now 3.134 all [installed]']);

// One agent: its own scope (working folder, state folder), started again
// RestartSec= after an exit, as the unit's Restart=on-failure would.
const fleet = [];
const started = []; // every agent PID
let restarts = 0;
function launch(member) {
  const child = startAgent(member.scope, {
    deviceConfigPath: peers.ready.device_config_path,
    privateKeyPath: peers.ready.private_key_path,
    aptBin: apt.bin,
    dpkgAdminDir: apt.adminDir,
    extraEnv: { STATE_DIRECTORY: member.state, ZELVO_LOG: 'info', ZELVO_START_SPLAY: String(SPLAY_S) },
    fakeTime: `+0 x${SPEED}`,
  });
  member.children.push(child);
  started.push(child.pid);
  child.exited.then((exit) => {
    if (stopping) return;
    member.exits.push({ at: monotonicMs(), ...exit });
    restarts += 1;
    setTimeout(() => stopping || launch(member), realMs(RESTART_S));
  });
}

const t0 = monotonicMs();
const agentS = (ms) => ((ms - t0) * SPEED) / 1000;
for (let i = 0; i < AGENTS; i += 1) {
  const scope = new Scope(lifetime);
  const state = scope.subdir('state');
  fs.chmodSync(state, 0o700);
  const member = { scope, state, outbox: path.join(state, 'outbox'), children: [], exits: [], lastKept: null, goneAt: null };
  fleet.push(member);
  launch(member);
}
log(`${AGENTS} agents started at x${SPEED}, peers PID ${peers.child.pid}`);

// Samples every 5 s of real time: load, the peers' CPU, the agents' memory,
// and which agents hold kept records.
const clkTck = 100;
const readCpuTicks = (pid) => {
  try {
    const rest = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(rest[11]) + Number(rest[12]);
  } catch {
    return null;
  }
};
const readRssKiB = (pid) => {
  try {
    return Number(/^VmRSS:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
  } catch {
    return 0;
  }
};
const samples = [];
let lastCpu = { at: monotonicMs(), ticks: readCpuTicks(peers.child.pid) };
const sampler = setInterval(() => {
  const at = monotonicMs();
  const ticks = readCpuTicks(peers.child.pid);
  const cpuPercent = ((ticks - lastCpu.ticks) * (1000 / clkTck) * 100) / (at - lastCpu.at);
  lastCpu = { at, ticks };
  const live = fleet.map((m) => m.children.at(-1)).filter((c) => !c.exit);
  const rss = live.reduce((sum, c) => sum + readRssKiB(c.pid), 0);
  const load = Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
  const available = Number(/^MemAvailable:\s+(\d+)/m.exec(fs.readFileSync('/proc/meminfo', 'utf8'))[1]);
  samples.push({ at, load, cpuPercent, rss, live: live.length, available });
}, 5000);
// An agent holds kept records while its outbox file exists: `goneAt` is the
// first look that found it gone after it was last seen.
const OUTBOX_POLL_MS = 100;
const outboxWatch = setInterval(() => {
  const at = monotonicMs();
  for (const m of fleet) {
    if (fs.existsSync(m.outbox)) {
      m.lastKept = at;
      m.goneAt = null;
    } else if (m.lastKept !== null && m.goneAt === null) {
      m.goneAt = at;
    }
  }
}, OUTBOX_POLL_MS);

const marks = { t0 };
try {
  // Start-up: every agent's first request falls within the splay; one more
  // period puts each on its grid.
  await sleep(realMs(SPLAY_S + PERIOD_S));
  marks.steady = monotonicMs();
  log('steady');
  await sleep(realMs(STEADY_S));
  await peers.control.statsOutage(503);
  marks.outage = monotonicMs();
  log('outage: every submission answered 503');
  await sleep(realMs(OUTAGE_S));
  await peers.control.statsOutage(null);
  marks.recovery = monotonicMs();
  log('recovery');
  // Drained once no agent holds a kept record: each agent's outbox file
  // gone, and none made again within a tenth of a period.
  const giveUp = marks.recovery + realMs(MAX_RECOVERY_S);
  for (;;) {
    await sleep(realMs(1));
    const now = monotonicMs();
    const holding = fleet.filter((m) => m.lastKept !== null && (m.goneAt === null || now - m.goneAt < realMs(PERIOD_S / 10)));
    if (holding.length === 0 && now - marks.recovery > realMs(PERIOD_S / 10)) break;
    if (now > giveUp) {
      log(`gave up: ${holding.length} agents still hold kept records`);
      marks.gaveUp = true;
      break;
    }
  }
  marks.drained = Math.max(marks.recovery, ...fleet.map((m) => m.goneAt ?? monotonicMs()));
  log(`drained ${(agentS(marks.drained) - agentS(marks.recovery)).toFixed(0)} agent-s after recovery`);
  await sleep(realMs(TAIL_S));
  marks.end = monotonicMs();
} catch (error) {
  await stopAll();
  throw error;
} finally {
  clearInterval(sampler);
  clearInterval(outboxWatch);
}

const state = await peers.control.state();
const agentOutput = fleet.flatMap((m) => m.children.flatMap((c) => c.lines));
await stopAll();

// Nothing this script started may be left: neither an agent nor the peers,
// nor any other child of this process.
const alive = (pid) => {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    return !/^State:\s+Z/m.test(status);
  } catch {
    return false;
  }
};
const leftOver = [...started, peers.child.pid].filter(alive);
const ourChildren = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((pid) => {
  try {
    return Number(/^PPid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) === process.pid;
  } catch {
    return false;
  }
});

// Token requests on the agents' time line, from the start of the fleet.
const tokenTimes = state.oidc_requests
  .filter((r) => r.method === 'POST' && r.path === '/oidc/token')
  .map((r) => agentS(r.at));
const endS = agentS(marks.end);
const phaseOf = (s) => {
  if (s < agentS(marks.steady)) return 'start-up';
  if (s < agentS(marks.outage)) return 'steady';
  if (s < agentS(marks.recovery)) return 'outage';
  if (s < agentS(marks.drained)) return 'catch-up';
  return 'after';
};
// Rows of BUCKET_S agent seconds, with the mean over the period around each
// row (what a provider's per-minute graph would smooth out to).
const buckets = Math.ceil(endS / BUCKET_S);
const counts = new Array(buckets).fill(0);
for (const s of tokenTimes) if (s >= 0 && s < endS) counts[Math.floor(s / BUCKET_S)] += 1;
const perBucket = Math.round(PERIOD_S / BUCKET_S);
const rows = ['agent_time_s,phase,token_requests,per_second,per_second_period_mean,per_second_100k,per_second_period_mean_100k'];
for (let b = 0; b < buckets; b += 1) {
  const from = Math.max(0, b - Math.floor(perBucket / 2));
  const to = Math.min(buckets, from + perBucket);
  const mean = counts.slice(from, to).reduce((a, c) => a + c, 0) / ((to - from) * BUCKET_S);
  const rate = counts[b] / BUCKET_S;
  const scale = SCALE_TO / AGENTS;
  rows.push([b * BUCKET_S, phaseOf(b * BUCKET_S), counts[b], rate.toFixed(4), mean.toFixed(4),
    (rate * scale).toFixed(1), (mean * scale).toFixed(1)].join(','));
}
fs.writeFileSync(path.join(OUT, 'token-rate.csv'), `${rows.join('\n')}\n`);
// The raw events, for any other cut of the same run.
fs.writeFileSync(path.join(OUT, 'token-requests.csv'), `agent_time_s\n${tokenTimes.map((s) => s.toFixed(2)).join('\n')}\n`);
fs.writeFileSync(path.join(OUT, 'submissions.csv'), `agent_time_s,kind,status\n${state.submissions
  .map((s) => [agentS(s.at).toFixed(2), s.kind, s.status].join(',')).join('\n')}\n`);
fs.writeFileSync(path.join(OUT, 'samples.csv'),
  `agent_time_s,load1,peers_cpu_percent,agents_rss_kib,agents_running,mem_available_kib\n${samples
    .map((s) => [agentS(s.at).toFixed(0), s.load, s.cpuPercent.toFixed(1), s.rss, s.live, s.available].join(','))
    .join('\n')}\n`);
fs.writeFileSync(path.join(OUT, 'marks.gp'), [
  `outage_start = ${agentS(marks.outage).toFixed(0)}`,
  `outage_end = ${agentS(marks.recovery).toFixed(0)}`,
  `drained = ${agentS(marks.drained).toFixed(0)}`,
  `agents = ${AGENTS}`,
  `speed = ${SPEED}`,
  `bucket = ${BUCKET_S}`,
  `period = ${PERIOD_S}`,
  `scale = ${SCALE_TO / AGENTS}`,
  '',
].join('\n'));

// The summary: per phase, the token requests a second (per agent second),
// per agent per period, and scaled to SCALE_TO devices.
const out = [];
const window = (label, fromMs, toMs) => {
  const from = agentS(fromMs);
  const to = agentS(toMs);
  const n = tokenTimes.filter((s) => s >= from && s < to).length;
  const rate = n / (to - from);
  out.push(`${label.padEnd(34)} ${String(n).padStart(6)} token requests in ${(to - from).toFixed(0).padStart(5)} s: ` +
    `${rate.toFixed(3)} a second, ${((rate * PERIOD_S) / AGENTS).toFixed(2)} per agent per ${PERIOD_S} s, ` +
    `${((rate * SCALE_TO) / AGENTS).toFixed(0)} a second for ${SCALE_TO.toLocaleString('en')} devices`);
};
out.push(`fleet: ${AGENTS} agents at x${SPEED}, ZELVO_START_SPLAY=${SPLAY_S}; times in the agents' seconds`);
window('start-up (splay and one period)', t0, marks.steady);
window('before (steady)', marks.steady, marks.outage);
window('during the outage', marks.outage, marks.recovery);
window(`first ${PERIOD_S} s after recovery`, marks.recovery, marks.recovery + realMs(PERIOD_S));
window('recovery until drained', marks.recovery, Math.max(marks.drained, marks.recovery + 1));
window('after (drained to the end)', marks.drained, marks.end);
const means = rows.slice(1).map((r) => Number(r.split(',')[6]));
out.push(`highest ${PERIOD_S}-s mean, scaled: ${Math.max(...means).toFixed(0)} a second; ` +
  `highest ${BUCKET_S}-s bucket, scaled: ${Math.max(...rows.slice(1).map((r) => Number(r.split(',')[5]))).toFixed(0)} a second`);
const drainS = agentS(marks.drained) - agentS(marks.recovery);
const perAgentDrain = fleet.filter((m) => m.goneAt && m.goneAt > marks.recovery)
  .map((m) => agentS(m.goneAt) - agentS(marks.recovery)).sort((a, b) => a - b);
out.push(`backlog drained ${drainS.toFixed(0)} s after the service came back${marks.gaveUp ? ' (NOT DRAINED: gave up)' : ''}; ` +
  `per agent: median ${(perAgentDrain[Math.floor(perAgentDrain.length / 2)] ?? 0).toFixed(0)} s, ` +
  `highest ${(perAgentDrain.at(-1) ?? 0).toFixed(0)} s (its outbox file found gone, looked for every ${((SPEED * OUTBOX_POLL_MS) / 1000).toFixed(1)} s)`);

// Submissions: what the service refused, and whether each refused record
// arrived afterwards (records compared by their whole text).
const perf = state.submissions.filter((s) => s.kind === 'performance');
const refused = perf.filter((s) => s.status === 503);
const tookAfter = new Map();
for (const s of perf) if (s.status === 201 && s.at >= marks.recovery) tookAfter.set(s.raw, (tookAfter.get(s.raw) ?? 0) + 1);
const lost = refused.filter((s) => !tookAfter.has(s.raw)).length;
const refusedRaw = new Set(refused.map((s) => s.raw));
const lastCaughtUp = perf.filter((s) => s.status === 201 && s.at >= marks.recovery && refusedRaw.has(s.raw)).at(-1);
out.push(`the service took the last refused record ${lastCaughtUp ? (agentS(lastCaughtUp.at) - agentS(marks.recovery)).toFixed(0) : '-'} s after it came back`);
const byStatus = {};
for (const s of state.submissions) byStatus[`${s.kind} ${s.status}`] = (byStatus[`${s.kind} ${s.status}`] ?? 0) + 1;
out.push(`submissions: ${Object.entries(byStatus).map(([k, v]) => `${k}: ${v}`).join(', ')}`);
out.push(`records refused during the outage: ${refused.length} (${(refused.length / AGENTS).toFixed(1)} an agent); ` +
  `not delivered after it: ${lost}`);
// The agents' complaints, by message with figures and quoted parts blanked.
const complaints = {};
for (const line of agentOutput) {
  if (line.stream !== 'stderr') continue;
  const key = `${phaseOf(agentS(line.at))}: ${line.text.replace(/^\d\d:\d\d:\d\d /, '').replace(/\d+/g, '#').slice(0, 110)}`;
  complaints[key] = (complaints[key] ?? 0) + 1;
}
out.push('agents\' error and warning lines, by phase:');
for (const [k, v] of Object.entries(complaints).sort()) out.push(`  ${String(v).padStart(5)}  ${k}`);
out.push(`agent exits (restarted ${RESTART_S} s later): ${restarts}` +
  (restarts ? ` (${fleet.flatMap((m) => m.exits).map((e) => `code ${e.code}`).slice(0, 10).join(', ')}...)` : ''));
const maxOf = (key) => Math.max(...samples.map((s) => s[key]));
const meanOf = (key) => samples.reduce((a, s) => a + s[key], 0) / samples.length;
out.push(`machine: load average (1 min) mean ${meanOf('load').toFixed(2)}, highest ${maxOf('load').toFixed(2)}; ` +
  `provider process CPU mean ${meanOf('cpuPercent').toFixed(1)} %, highest ${maxOf('cpuPercent').toFixed(1)} % of a core (5-s samples); ` +
  `agents' resident memory together up to ${(maxOf('rss') / 1024).toFixed(0)} MiB; ` +
  `memory available at least ${(Math.min(...samples.map((s) => s.available)) / 1024).toFixed(0)} MiB`);
out.push(`real time: ${((marks.end - t0) / 1000).toFixed(0)} s; processes started: ${started.length} agents, 1 peers; ` +
  `left running: ${leftOver.length ? leftOver.join(' ') : 'none'}; children of this script left: ${ourChildren.length ? ourChildren.join(' ') : 'none'}`);
const summary = `${out.join('\n')}\n`;
fs.writeFileSync(path.join(OUT, 'summary.txt'), summary);
process.stdout.write(summary);
process.exit(leftOver.length || ourChildren.length ? 1 : 0);
