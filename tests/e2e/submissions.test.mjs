// One agent, run for a little over one performance period against the real
// provider: the start-up submissions and their bodies, a token per
// submission, the package task's 60 s ticks and the performance task's 300 s
// period.

import assert from 'node:assert/strict';
import * as os from 'node:os';
import { test } from 'node:test';

import {
  IS_DEBIAN,
  Scope,
  expectedPackages,
  fakeApt,
  leakedCredentials,
  monotonicMs,
  parseLogLine,
  startAgent,
  startPeers,
  startService,
  waitFor,
} from './harness.mjs';

const LISTING = [
  'adduser/stable,now 3.134 all [installed]',
  'base-files/stable,now 12.4+deb12u5 amd64 [installed]',
  'libc6/stable,now 2.36-9+deb12u4 amd64 [installed]',
  'zlib1g/stable,now 1:1.2.13.dfsg-1 amd64 [installed,automatic]',
];
// An upgrade and a new package.
const CHANGED = [
  'adduser/stable,now 3.134 all [installed]',
  'base-files/stable,now 12.4+deb12u6 amd64 [installed]',
  'curl/stable,now 7.88.1-10+deb12u5 amd64 [installed]',
  'libc6/stable,now 2.36-9+deb12u4 amd64 [installed]',
  'zlib1g/stable,now 1:1.2.13.dfsg-1 amd64 [installed,automatic]',
];

const CREATED_AT = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?$/;
const NO_CHANGES = /^\d\d:\d\d:\d\d \[DEBUG\] \(\d+\) zelvo_system_stats: No package changes detected$/;

// `created_at` is UTC without a zone, stamped when the submission starts.
function assertCreatedAt(submission) {
  const text = submission.body.created_at;
  assert.match(text, CREATED_AT);
  const stamped = Date.parse(`${text.slice(0, 23)}Z`);
  assert.ok(Math.abs(submission.wall - stamped) < 5_000, `created_at ${text} is far from the arrival time`);
}

function assertEnvelope(submission, recordKey) {
  assert.equal(submission.status, 201, `${submission.kind} answered ${submission.status}`);
  assert.equal(submission.token_ok, true, `${submission.kind}: ${submission.token_reason}`);
  assert.equal(submission.headers['content-type'], 'application/json');
  assert.equal(submission.headers.accept, '*/*');
  assert.equal(submission.headers['user-agent'], undefined);
  assert.deepEqual(Object.keys(submission.body), [recordKey, 'created_at']);
  assertCreatedAt(submission);
}

test('service mode end to end', { skip: !IS_DEBIAN && 'needs /etc/debian_version' }, async (t) => {
  const { peers, apt, agent } = await startService(t, { listing: LISTING });

  const first = await waitFor('the three start-up submissions', async () => {
    const all = await peers.control.submissions();
    return all.length >= 3 && all;
  });

  await t.test('the start-up inventory comes first, then the performance and the system specs', () => {
    assert.equal(first[0].kind, 'software');
    assert.deepEqual(first.slice(1, 3).map((s) => s.kind).sort(), ['performance', 'properties']);
  });

  await t.test('the software body is the listing, written compactly', () => {
    const software = first[0];
    assertEnvelope(software, 'system_packages');
    assert.deepEqual(software.body.system_packages, expectedPackages(LISTING));
    assert.equal(software.raw, JSON.stringify(software.body));
  });

  await t.test('the performance and system specs bodies describe this machine', () => {
    const performance = first.find((s) => s.kind === 'performance');
    assertEnvelope(performance, 'data');
    const p = performance.body.data;
    assert.deepEqual(Object.keys(p), ['load_avg_user', 'load_avg_system', 'load_avg_wait', 'ram_usage_percent', 'swap_usage_percent']);
    for (const load of [p.load_avg_user, p.load_avg_system, p.load_avg_wait]) assert.ok(load >= 0);
    assert.ok(p.ram_usage_percent > 0 && p.ram_usage_percent < 100, `ram ${p.ram_usage_percent}`);
    assert.ok(p.swap_usage_percent === null || (p.swap_usage_percent >= 0 && p.swap_usage_percent <= 100));

    const properties = first.find((s) => s.kind === 'properties');
    assertEnvelope(properties, 'data');
    const hardware = properties.body.data;
    assert.deepEqual(Object.keys(hardware), ['boot_time', 'cpu_cores', 'cpu_freq', 'cpu_model', 'total_ram', 'total_swap']);
    assert.equal(hardware.cpu_cores, os.cpus().length);
    assert.equal(hardware.total_ram, os.totalmem());
    assert.ok(Math.abs(hardware.boot_time * 1000 - properties.wall) < 10_000, 'boot_time is the collection time');
  });

  await t.test('each request carried its own fresh token from a distinct assertion', async () => {
    const state = await peers.control.state();
    const uses = Object.values(state.token_uses);
    assert.ok(uses.every((n) => n === 1), `token uses ${JSON.stringify(uses)}`);
    // One token for the directory, one per submission.
    assert.equal(uses.length, state.submissions.length + 1);
    const jtis = state.assertions.map((a) => a.jti);
    assert.equal(new Set(jtis).size, jtis.length, `jtis ${jtis}`);
    // The provider refused no assertion: every token request was granted.
    const tokenRequests = state.oidc_requests.filter((r) => r.method === 'POST' && r.path === '/oidc/token');
    assert.equal(jtis.length, tokenRequests.length);
    for (const a of state.assertions) {
      assert.equal(a.iss, peers.ready.client_id);
      assert.equal(a.aud, peers.ready.issuer);
    }
  });

  // The package task's first tick comes at once and finds the start-up inventory.
  const firstCheck = await agent.waitForLine(NO_CHANGES, { stream: 'stdout', timeoutMs: 15_000 });
  apt.setListing(CHANGED);

  await t.test('a package change is submitted at the next 60 s tick', async () => {
    const software = await waitFor(
      'the changed inventory',
      async () => (await peers.control.submissions('software'))[1],
      { timeoutMs: 80_000 },
    );
    const delay = (software.at - firstCheck.at) / 1000;
    assert.ok(delay > 57 && delay < 67, `submitted ${delay} s after the first check`);
    assertEnvelope(software, 'system_packages');
    assert.deepEqual(software.body.system_packages, expectedPackages(CHANGED));
    await agent.waitForLine(/\[DEBUG\] \(\d+\) zelvo_system_stats: Package changes submitted$/, { since: firstCheck.at });
  });

  await t.test('an unchanged inventory sends nothing and says so at debug', async () => {
    const [, changed] = await peers.control.submissions('software');
    await agent.waitForLine(NO_CHANGES, { stream: 'stdout', since: changed.at + 1, timeoutMs: 75_000 });
    assert.equal((await peers.control.submissions('software')).length, 2);
  });

  await t.test('the performance task submits again 300 s after its first submission', async () => {
    const [firstPerformance] = await peers.control.submissions('performance');
    const second = await waitFor(
      'the second performance submission',
      async () => (await peers.control.submissions('performance'))[1],
      { timeoutMs: firstPerformance.at + 320_000 - monotonicMs(), intervalMs: 1_000 },
    );
    const period = (second.at - firstPerformance.at) / 1000;
    assert.ok(period > 297 && period < 305, `second performance after ${period} s`);
    assertEnvelope(second, 'data');
  });

  await t.test('the system specs went once, nothing failed, no credential was printed', async () => {
    const state = await peers.control.state();
    const kinds = state.submissions.map((s) => s.kind);
    assert.equal(kinds.filter((k) => k === 'properties').length, 1);
    assert.equal(kinds.filter((k) => k === 'software').length, 2);
    assert.ok(state.submissions.every((s) => s.token_ok && s.status === 201));
    assert.ok(Object.values(state.token_uses).every((n) => n === 1), 'every token used once');
    const errors = agent.lines.filter((l) => parseLogLine(l.text)?.level === 'ERROR');
    assert.deepEqual(errors.map((l) => l.text), []);
    // Every error line goes to standard error, every other line to standard output.
    for (const line of agent.lines) {
      const parsed = parseLogLine(line.text);
      if (parsed) assert.equal(line.stream, parsed.level === 'ERROR' ? 'stderr' : 'stdout', line.text);
    }
    assert.deepEqual(leakedCredentials(agent, state, peers.ready.private_key_path), []);
    assert.equal(agent.exit, null, 'the agent keeps running');
  });
});

test('service mode over HTTPS, trusting the peers through SSL_CERT_FILE', { skip: !IS_DEBIAN && 'needs /etc/debian_version' }, async (t) => {
  const scope = new Scope(t);
  const peers = await startPeers(scope, { https: true });
  assert.match(peers.ready.issuer, /^https:\/\/127\.0\.0\.1:\d+\/oidc$/);
  const apt = fakeApt(scope);
  apt.setListing(LISTING);
  const env = {
    deviceConfigPath: peers.ready.device_config_path,
    privateKeyPath: peers.ready.private_key_path,
    aptBin: apt.bin,
    dpkgAdminDir: apt.adminDir,
  };

  await t.test('the start-up submissions arrive over TLS with their tokens', async () => {
    const agent = startAgent(scope, { ...env, extraEnv: { SSL_CERT_FILE: peers.ready.ca_bundle } });
    const first = await waitFor('the three start-up submissions', async () => {
      const all = await peers.control.submissions();
      return all.length >= 3 && all;
    });
    assert.deepEqual(first.map((s) => s.kind).sort(), ['performance', 'properties', 'software']);
    for (const submission of first) {
      assert.equal(submission.status, 201, `${submission.kind}: ${submission.status}`);
      assert.equal(submission.token_ok, true, `${submission.kind}: ${submission.token_reason}`);
    }
    assert.equal(agent.findLine(/\[ERROR\]/), undefined, agent.text());
    await agent.stop();
  });

  await t.test('a bundle without the peers\' CA does not trust them', async () => {
    const agent = startAgent(scope, { ...env, extraEnv: { SSL_CERT_FILE: '/etc/ssl/certs/ca-certificates.crt' } });
    const exit = await agent.waitForExit(20_000);
    assert.ok(exit, 'the agent is still running');
    assert.equal(exit.code, 1, agent.text());
    assert.match(agent.text('stderr'), /Failed to discover OIDC metadata/);
  });
});
