// Shared pieces of the end-to-end suite: a scope that owns every process and
// folder a test makes (and stops each by its own PID when the test ends, also
// on failure), the peers process and its control API, a fake `apt` first on
// the agent's PATH, and the agent itself started with a clean environment.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as os from 'node:os';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

import { monotonicMs } from './clock.mjs';
import { deviceConfigText } from './device.mjs';

export { monotonicMs };

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const AGENT_BINARY = process.env.ZELVO_BINARY ?? path.resolve(HERE, '../../build/zelvo-system-stats');
export const IS_DEBIAN = fs.existsSync('/etc/debian_version');

// Whether a program of that name is on the PATH.
export function hasCommand(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// A log line of the terminal logger: "HH:MM:SS [LEVEL] " then, for debug and
// trace, "(thread) target: ", then the message.
const LOG_LINE = /^(\d\d:\d\d:\d\d) \[(ERROR|WARN|INFO|DEBUG|TRACE)\] (?:\((\d+)\) ([A-Za-z0-9_:]+): )?(.*)$/;

export function parseLogLine(text) {
  const m = LOG_LINE.exec(text);
  if (!m) return null;
  return { time: m[1], level: m[2], thread: m[3] ? Number(m[3]) : null, target: m[4] ?? null, message: m[5] };
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Lets the event loop take in what has already arrived (output of children,
// answers on sockets) before the caller looks again.
const drainPendingInput = () => new Promise((resolve) => setImmediate(resolve));

// Polls `probe` (sync or async) until it returns a truthy value; fails with
// `what` after `timeoutMs` on the monotonic clock. A timer that fires late
// (the machine was busy or paused) runs before the loop reads pending input,
// so the probe gets one more look after that input is in before failing.
export async function waitFor(what, probe, { timeoutMs = 30_000, intervalMs = 250 } = {}) {
  const deadline = monotonicMs() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (monotonicMs() > deadline) {
      await drainPendingInput();
      const last = await probe();
      if (last) return last;
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    }
    await sleep(intervalMs);
  }
}

// A port on 127.0.0.1 on which nothing listens (bound, then released).
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A child process with its output kept as lines, each with its arrival time.
class Child {
  constructor(name, proc) {
    this.name = name;
    this.proc = proc;
    this.pid = proc.pid;
    this.lines = []; // { stream: 'stdout' | 'stderr', text, at (monotonic ms) }
    this.exit = null; // { code, signal }
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    for (const stream of ['stdout', 'stderr']) {
      let rest = '';
      proc[stream].setEncoding('utf8');
      proc[stream].on('data', (chunk) => {
        rest += chunk;
        const parts = rest.split('\n');
        rest = parts.pop();
        const at = monotonicMs();
        for (const text of parts) this.lines.push({ stream, text, at });
      });
      proc[stream].on('end', () => {
        if (rest) this.lines.push({ stream, text: rest, at: monotonicMs() });
      });
    }
  }

  text(stream) {
    return this.lines.filter((l) => !stream || l.stream === stream).map((l) => l.text).join('\n');
  }

  // The first line (after `since`, a time in ms) whose text matches `pattern`.
  findLine(pattern, { stream, since = 0 } = {}) {
    return this.lines.find((l) => l.at >= since && (!stream || l.stream === stream) && pattern.test(l.text));
  }

  async waitForLine(pattern, { stream, since = 0, timeoutMs = 30_000 } = {}) {
    try {
      return await waitFor(
        `a line matching ${pattern} from ${this.name}`,
        () => {
          const line = this.findLine(pattern, { stream, since });
          if (line) return line;
          if (this.exit) throw new Error(`${this.name} exited (${JSON.stringify(this.exit)}) before printing ${pattern}`);
          return null;
        },
        { timeoutMs, intervalMs: 100 },
      );
    } catch (error) {
      // What the process said so far is what explains the failure.
      error.message += `\n--- output of ${this.name} (pid ${this.pid}) ---\n${this.text()}`;
      throw error;
    }
  }

  // What the kernel says of each of the process's threads: its state (R
  // running, S sleeping, D in uninterruptible wait, T stopped...) and the
  // kernel function it waits in. For a failure message.
  threadStates() {
    let tids;
    try {
      tids = fs.readdirSync(`/proc/${this.pid}/task`);
    } catch {
      return 'the process is gone';
    }
    const read = (tid, file) => {
      try {
        return fs.readFileSync(`/proc/${this.pid}/task/${tid}/${file}`, 'utf8').trim();
      } catch {
        return '?';
      }
    };
    return tids
      .map((tid) => {
        const stat = read(tid, 'stat');
        const state = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];
        return `thread ${tid} (${read(tid, 'comm')}): state ${state}, waits in ${read(tid, 'wchan') || '-'}`;
      })
      .join('\n');
  }

  async waitForExit(timeoutMs) {
    let timer;
    const timeout = new Promise((resolve) => {
      timer = setTimeout(resolve, timeoutMs, null);
    });
    const result = await Promise.race([this.exited, timeout]);
    clearTimeout(timer);
    return result;
  }

  // Stops the process by its own PID: SIGTERM, then SIGKILL if it lingers.
  async stop() {
    if (this.exit) return;
    process.kill(this.pid, 'SIGTERM');
    if (await this.waitForExit(5_000)) return;
    process.kill(this.pid, 'SIGKILL');
    await this.exited;
  }
}

// Owns what one test starts: folders and processes. `close` runs from the
// test's after hook, so a failing test stops its processes too.
export class Scope {
  constructor(t) {
    this.children = [];
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-e2e-'));
    t.after(() => this.close());
  }

  spawn(name, command, args, options) {
    const child = new Child(name, spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options }));
    this.children.push(child);
    return child;
  }

  async close() {
    for (const child of this.children.reverse()) {
      try {
        await child.stop();
      } catch {
        // already gone
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  subdir(name) {
    const dir = path.join(this.dir, name);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  }
}

// Asks a Node process started with --report-on-signal for its diagnostic
// report and gives back the parts that say where it is: the JavaScript stack,
// the native stack of its main thread and its libuv handles.
async function nodeReport(child, dir) {
  try {
    process.kill(child.pid, 'SIGUSR2');
    // Node writes it only when its main thread takes the request, and not
    // all at once: read until it parses.
    const report = await waitFor(
      'the report',
      () => {
        const file = fs.readdirSync(dir).find((f) => f.endsWith('.json'));
        try {
          return file && JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
        } catch {
          return null;
        }
      },
      { timeoutMs: 5_000 },
    );
    return [
      `javascript: ${report.javascriptStack?.message ?? ''}`,
      ...(report.javascriptStack?.stack ?? []).slice(0, 20),
      'native:',
      ...(report.nativeStack ?? []).slice(0, 25).map((f) => `${f.pc} ${f.symbol}`),
      'libuv handles:',
      ...(report.libuv ?? []).map((h) => `${h.type}${h.is_active ? ' (active)' : ''}${h.localEndpoint ? ` ${JSON.stringify(h.localEndpoint)}` : ''}`),
    ].join('\n');
  } catch (error) {
    return `none (${error.message.split('\n')[0]})`;
  }
}

// Starts the peers with a freshly enrolled device and returns their ready
// record plus a client of the control API.
// With `https` the peers speak TLS, and `ready.ca_bundle` is the trust bundle
// the agent needs (as SSL_CERT_FILE). With `publicKeyPath` (a PEM file) the
// device is not enrolled: the provider knows that public key under a new
// client identifier, and the test writes the identity file itself.
// `clockToleranceS` lets the provider take assertions from a device whose
// clock is that far off (an agent under a sped-up clock). `address` and
// `chain` (HTTPS only) are where the provider and the service listen and
// whether their certificate comes with an intermediate CA (peers.mjs).
export async function startPeers(scope, { https = false, publicKeyPath = null, clockToleranceS, address, chain = false } = {}) {
  const dir = scope.subdir('device');
  const device = publicKeyPath
    ? ['--client-id', crypto.randomUUID(), '--public-key', publicKeyPath]
    : ['--enrol', dir];
  // A peers process that is not ready in time is asked (SIGUSR2) for Node's
  // diagnostic report, which names where its JavaScript and its threads are.
  const reports = scope.subdir('peers-report');
  const args = [
    '--report-on-signal', '--report-signal=SIGUSR2', `--report-directory=${reports}`,
    path.join(HERE, 'peers.mjs'), ...device, '--exit-with-stdin', ...(https ? ['--https'] : []),
    ...(clockToleranceS ? ['--clock-tolerance', String(clockToleranceS)] : []),
    ...(address ? ['--address', address] : []), ...(chain ? ['--chain'] : []),
  ];
  const child = scope.spawn('peers', process.execPath, args);
  // Peers are ready in 2 to 8 s when a dozen start together beside the unit
  // tests; 200 starts, eight at a time, on two cores with a load average of
  // 20 took 7.7 s at best, 14 s typically and 30 s at worst. The bound is for
  // that slowness only: it is measured on the monotonic clock.
  let line;
  try {
    line = await child.waitForLine(/^\{.*"stats_port"/, { stream: 'stdout', timeoutMs: 120_000 });
  } catch (error) {
    error.message += `\n--- threads of peers (pid ${child.pid}) ---\n${child.threadStates()}`;
    error.message += `\n--- Node's report of peers ---\n${await nodeReport(child, reports)}`;
    throw error;
  }
  const ready = JSON.parse(line.text);
  const base = `http://127.0.0.1:${ready.control_port}/control`;
  const post = async (what, body) => {
    const res = await fetch(`${base}/${what}`, { method: 'POST', body: JSON.stringify(body) });
    if (!res.ok) throw new Error(`control ${what}: ${res.status}`);
    return res.json();
  };
  const control = {
    async state() {
      const res = await fetch(`${base}/state`);
      return res.json();
    },
    async submissions(kind) {
      const { submissions } = await control.state();
      return kind ? submissions.filter((s) => s.kind === kind) : submissions;
    },
    // The next `count` submissions to `path` are answered with `status`.
    fail: (p, count, status) => post('fail', { path: p, count, status }),
    tokenOutage: (on) => post('token-outage', { on }),
    // Every submission is answered `status` until called with null.
    statsOutage: (status) => post('stats-outage', status ? { status } : {}),
    directory: (statsApi, statsHost = null) => post('directory', { stats_api: statsApi, stats_host: statsHost }),
    // Requests to `path` are taken in and never answered while `on`.
    hang: (p, on) => post('hang', { path: p, on }),
    // The provider starts again with a new signing key and no issued tokens.
    restartProvider: () => post('restart-provider', {}),
  };
  return { ready, control, child, dir };
}

export function writeDeviceConfig(file, fields, overrides = {}) {
  fs.writeFileSync(file, deviceConfigText(fields, overrides));
  return file;
}

// A fake `apt` in its own folder, beside a dpkg database folder of its own
// (`adminDir`, given to the agent as DPKG_ADMINDIR): `apt list --installed`
// prints the header line and then the current listing; while failing it
// prints apt's warning and an error on standard error and exits 100 with
// nothing on standard output; while hanging it waits in a child `sleep` whose
// PID it writes down, as a stuck apt would. Every change of what apt would
// answer also rewrites the database's `status` file, as dpkg does when the
// installed set changes.
export function fakeApt(scope) {
  const bin = scope.subdir('bin');
  const data = scope.subdir('apt');
  const adminDir = scope.subdir('dpkg');
  fs.mkdirSync(path.join(adminDir, 'updates'), { recursive: true });
  const listing = path.join(data, 'listing');
  const failing = path.join(data, 'failing');
  const hanging = path.join(data, 'hanging');
  const sleeper = path.join(data, 'sleeper.pid');
  const calls = path.join(data, 'calls');
  const q = (s) => `'${s.replaceAll("'", "'\\''")}'`;
  fs.writeFileSync(
    path.join(bin, 'apt'),
    [
      '#!/bin/sh',
      `echo "$*" >> ${q(calls)}`,
      `if [ -e ${q(hanging)} ]; then`,
      '  sleep 3600 &',
      `  echo $! > ${q(sleeper)}`,
      '  wait',
      'fi',
      `if [ -e ${q(failing)} ]; then`,
      "  printf '\\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\\n\\n' >&2",
      `  cat ${q(failing)} >&2`,
      '  exit 100',
      'fi',
      'echo "Listing..."',
      `cat ${q(listing)}`,
      '',
    ].join('\n'),
    { mode: 0o755 },
  );
  const replace = (file, text) => {
    fs.writeFileSync(`${file}.part`, text);
    fs.renameSync(`${file}.part`, file);
  };
  let generation = 0;
  const dpkgChanged = () => {
    generation += 1;
    replace(path.join(adminDir, 'status'), `Package: e2e-generation\nVersion: ${generation}\n\n`);
  };
  dpkgChanged();
  return {
    bin,
    adminDir,
    setListing(lines) {
      replace(listing, lines.map((l) => `${l}\n`).join(''));
      dpkgChanged();
    },
    fail(message) {
      replace(failing, `${message}\n`);
      dpkgChanged();
    },
    recover() {
      fs.rmSync(failing, { force: true });
      fs.rmSync(hanging, { force: true });
    },
    hang() {
      replace(hanging, '');
      dpkgChanged();
    },
    // The PID of the `sleep` a hanging apt started, once it has started one.
    sleeperPid() {
      return fs.existsSync(sleeper) ? Number(fs.readFileSync(sleeper, 'utf8')) || null : null;
    },
    callCount() {
      return fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean).length : 0;
    },
  };
}

// What the agent must make of a listing: the package name is the first field
// up to "/", the version the second field, the store location "/var/lib/dpkg".
export function expectedPackages(lines) {
  return lines.map((line) => {
    const [first, version] = line.trim().split(/\s+/);
    return { name: first.split('/')[0], version, store_location: '/var/lib/dpkg' };
  });
}

// Starts the agent (service mode unless `args` say otherwise) with nothing in
// its environment but what it needs (no PRIVATE_KEY_PATH when `privateKeyPath`
// is not given). Where `setpriv` exists the agent is also told to die with the
// test runner, so nothing outlives a runner that was killed. `wrapper` is a
// command line the agent is started through (such as `faketime`), `args`
// the agent's own arguments (none: service mode). `fakeTime` is a libfaketime
// clock for the agent ('+2h', '+0 x10'): the library is preloaded into the
// agent itself rather than through the faketime program, which would fork it
// and leave it running when the test stops the program's PID.
export function startAgent(scope, { deviceConfigPath, privateKeyPath, aptBin, dpkgAdminDir, extraEnv = {}, wrapper = [], args = [], fakeTime }) {
  const env = {
    ...(fakeTime ? { LD_PRELOAD: '/usr/$LIB/faketime/libfaketime.so.1', FAKETIME: fakeTime } : {}),
    DEVICE_CONFIG_PATH: deviceConfigPath,
    ...(privateKeyPath !== undefined ? { PRIVATE_KEY_PATH: privateKeyPath } : {}),
    ZELVO_LOG: 'debug',
    PATH: `${aptBin}:/usr/bin:/bin`,
    ...(dpkgAdminDir ? { DPKG_ADMINDIR: dpkgAdminDir } : {}),
    ...extraEnv,
  };
  const cwd = scope.subdir('cwd');
  const setpriv = '/usr/bin/setpriv';
  const line = [...wrapper, AGENT_BINARY, ...args];
  const [command, commandArgs] = fs.existsSync(setpriv)
    ? [setpriv, ['--pdeathsig', 'KILL', '--', ...line]]
    : [line[0], line.slice(1)];
  return scope.spawn('agent', command, commandArgs, { env, cwd });
}

// The usual scene: a test's scope, its peers, a fake apt that lists `listing`,
// and the agent in service mode against them. `beforeAgent(peers)` runs just
// before the agent starts.
export async function startService(t, { listing, beforeAgent } = {}) {
  const scope = new Scope(t);
  const peers = await startPeers(scope);
  const apt = fakeApt(scope);
  apt.setListing(listing);
  await beforeAgent?.(peers);
  const agent = startAgent(scope, agentSettings(peers, apt));
  return { scope, peers, apt, agent };
}

// What `startAgent` needs to run the agent against `peers` and a fake `apt`.
export function agentSettings(peers, apt) {
  return {
    deviceConfigPath: peers.ready.device_config_path,
    privateKeyPath: peers.ready.private_key_path,
    aptBin: apt.bin,
    dpkgAdminDir: apt.adminDir,
  };
}

// Credentials the peers saw (access tokens, client assertions) and the key
// body must never appear in anything the agent printed.
export function leakedCredentials(agent, peerState, privateKeyPath) {
  const output = agent.text();
  const secrets = [...peerState.issued_tokens, ...peerState.assertions.map((a) => a.assertion)];
  if (privateKeyPath && fs.existsSync(privateKeyPath)) {
    const body = fs.readFileSync(privateKeyPath, 'utf8').split('\n').filter((l) => l && !l.startsWith('-----'));
    secrets.push(...body.slice(1, 3));
  }
  return secrets.filter((s) => s && output.includes(s)).map((s) => `${s.slice(0, 6)}…`);
}

// The agent's first three submissions, as the service took them in: the
// start-up inventory of `listing` first, then the performance figures and
// the system specs, each accepted with a token of its own.
export function assertFirstSubmissions(first, listing) {
  assert.equal(first[0].kind, 'software');
  assert.deepEqual(first.slice(1, 3).map((s) => s.kind).sort(), ['performance', 'properties']);
  for (const submission of first.slice(0, 3)) {
    assert.equal(submission.status, 201, `${submission.kind} answered ${submission.status}`);
    assert.equal(submission.token_ok, true, `${submission.kind}: ${submission.token_reason}`);
  }
  assert.deepEqual(first[0].body.system_packages, expectedPackages(listing));
}
