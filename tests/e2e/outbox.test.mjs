// Nothing is lost to an outage: performance records the service did not take
// are kept (across a restart too, in the state folder) and delivered at later
// ticks, each with the created_at of its first attempt, and hardware
// properties refused at start-up arrive once the service is back. The agent
// runs under a clock ten times too fast, so a 300 s performance period takes
// 30 s; the provider is told to take assertions from a device whose clock is
// that far ahead.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it } from 'node:test';

import { IS_DEBIAN, Scope, fakeApt, hasCommand, startAgent, startPeers, waitFor } from './harness.mjs';

const LISTING = ['adduser/stable,now 3.134 all [installed]'];
const PERFORMANCE = '/v1/a/stats/performance';
const PROPERTIES = '/v1/a/stats/properties';
const PERIOD_MS = 30_000; // 300 s at ten times the speed

async function startScene(t, { beforeAgent } = {}) {
  const scope = new Scope(t);
  const peers = await startPeers(scope, { clockToleranceS: 86_400 });
  // The provider's first answers are its slowest (Node compiles its code on
  // first use); under the sped-up clock the agent gives a token request only
  // 0.3 s, so the provider answers once before the agent starts.
  await fetch(`${peers.ready.issuer}/.well-known/openid-configuration`);
  const apt = fakeApt(scope);
  apt.setListing(LISTING);
  const state = scope.subdir('state');
  fs.chmodSync(state, 0o700);
  await beforeAgent?.(peers);
  const spawnAgent = () =>
    startAgent(scope, {
      deviceConfigPath: peers.ready.device_config_path,
      privateKeyPath: peers.ready.private_key_path,
      aptBin: apt.bin,
      dpkgAdminDir: apt.adminDir,
      extraEnv: { STATE_DIRECTORY: state },
      fakeTime: '+0 x10',
    });
  // Under the sped-up clock the agent gives a token request 0.3 s of real
  // time, which a busy machine does not always meet: a start-up that ended
  // on such a timeout is started again, as the unit's Restart= would.
  const start = async () => {
    for (let attempt = 1; ; attempt += 1) {
      const agent = spawnAgent();
      const started = agent.waitForLine(/Submitting system specs\.\.\.$/, { stream: 'stdout', timeoutMs: 60_000 });
      try {
        await started;
        return agent;
      } catch (error) {
        if (attempt === 5 || agent.exit?.code !== 101 || !/timed_out: true/.test(agent.text('stderr'))) throw error;
      }
    }
  };
  return { scope, peers, state, agent: await start(), start };
}

const performance = (peers) => peers.control.submissions('performance');
const accepted = (list) => list.filter((s) => s.status === 201);
const createdAt = (s) => s.body.created_at;

// Every record the service took, taken once: no created_at twice.
function assertEachOnce(records) {
  const times = records.map(createdAt);
  assert.equal(new Set(times).size, times.length, `a record arrived twice: ${times.join(', ')}`);
}

describe('the outbox', {
  concurrency: true,
  skip: (!IS_DEBIAN && 'needs /etc/debian_version') || (!hasCommand('faketime') && 'needs faketime (make deps)'),
}, () => {
  it('records refused with 503 for three cycles arrive once each, with their first created_at', async (t) => {
    const { peers, agent } = await startScene(t, { beforeAgent: (p) => p.control.fail(PERFORMANCE, 3, 503) });
    // A record whose token request timed out (the sped-up clock leaves the
    // agent 0.3 s for one) is kept as well: the rules are the same for it.
    const all = await waitFor('the refused records delivered', async () => {
      const sent = await performance(peers);
      const refused = sent.filter((s) => s.status === 503);
      const took = new Set(accepted(sent).map((s) => s.raw));
      return refused.length === 3 && refused.every((s) => took.has(s.raw)) && sent;
    }, { timeoutMs: 6 * PERIOD_MS });
    const refused = all.filter((s) => s.status === 503);
    const took = accepted(all);
    assertEachOnce(took);
    // Each went again as first built, after a newer record: the tick's own
    // record goes first, then the kept ones, oldest first.
    const position = (raw) => took.findIndex((s) => s.raw === raw);
    assert.ok(position(refused[0].raw) < position(refused[1].raw));
    assert.ok(position(refused[1].raw) < position(refused[2].raw));
    assert.ok(took.slice(0, position(refused[0].raw)).some((s) => createdAt(s) > createdAt(refused[2])));
    assert.equal(agent.exit, null);
  });

  it('records made while the token endpoint refuses arrive once the provider is back', async (t) => {
    const { peers, agent } = await startScene(t);
    await waitFor('the first record', async () => accepted(await performance(peers)).length >= 1, { timeoutMs: 2 * PERIOD_MS });
    await peers.control.tokenOutage(true);
    const noToken = /^\d\d:\d\d:\d\d \[ERROR\] Failed to get access token for performance submission: /;
    await waitFor('two cycles without a token', () => agent.lines.filter((l) => noToken.test(l.text)).length >= 2, {
      timeoutMs: 3 * PERIOD_MS,
    });
    await peers.control.tokenOutage(false);
    const kept = agent.lines.filter((l) => noToken.test(l.text)).length;
    // Kept records carry the time they were made: each arrives after a
    // record made later (its tick's own, which goes first), one a tick.
    const sentLate = (sent) => sent.filter((record, i) =>
      sent.slice(0, i).some((before) => createdAt(before) > createdAt(record)));
    const took = await waitFor('the kept records', async () => {
      const sent = accepted(await performance(peers));
      return sentLate(sent).length >= kept && sent;
    }, { timeoutMs: (kept + 2) * PERIOD_MS });
    assertEachOnce(took);
    assert.equal(sentLate(took).length, kept);
  });

  it('records kept before a kill arrive from the restarted agent', async (t) => {
    const { peers, state, agent, start } = await startScene(t, {
      beforeAgent: (p) => p.control.fail(PERFORMANCE, 2, 503),
    });
    const refusedFirst = await waitFor('two refused records', async () => {
      const sent = (await performance(peers)).filter((s) => s.status === 503);
      return sent.length >= 2 && sent;
    }, { timeoutMs: 3 * PERIOD_MS });
    // The file holds each kept record's created_at as text.
    const file = path.join(state, 'outbox');
    await waitFor('both records kept on disk', () =>
      fs.existsSync(file) && refusedFirst.every((s) => fs.readFileSync(file, 'latin1').includes(createdAt(s))));
    process.kill(agent.pid, 'SIGKILL');
    await agent.exited;

    const again = await start();
    const refused = refusedFirst.map((s) => s.raw);
    const all = await waitFor('the records of before the kill', async () => {
      const sent = await performance(peers);
      const took = new Set(accepted(sent).map((s) => s.raw));
      return refused.every((raw) => took.has(raw)) && sent;
    }, { timeoutMs: 3 * PERIOD_MS });
    assertEachOnce(accepted(all));
    // Delivered: nothing is left in the state folder.
    await waitFor('the outbox file removed', () => !fs.existsSync(path.join(state, 'outbox')));
    assert.equal(again.exit, null);
  });

  it('hardware properties refused at start-up arrive at a later tick, and only once', async (t) => {
    const { peers, agent } = await startScene(t, { beforeAgent: (p) => p.control.fail(PROPERTIES, 1, 503) });
    await agent.waitForLine(/^\d\d:\d\d:\d\d \[ERROR\] Failed to submit system specs: .*503/, { stream: 'stderr' });
    const sent = await waitFor('the hardware properties again', async () => {
      const list = await peers.control.submissions('properties');
      return list.length >= 2 && list;
    }, { timeoutMs: 2 * PERIOD_MS });
    assert.deepEqual(sent.map((s) => s.status), [503, 201]);
    // Two more ticks: not sent again.
    const ticks = accepted(await performance(peers)).length;
    await waitFor('two more ticks', async () => accepted(await performance(peers)).length >= ticks + 2, {
      timeoutMs: 3 * PERIOD_MS,
    });
    assert.equal((await peers.control.submissions('properties')).length, 2);
  });

  it('a FIFO in the place of the outbox file during an outage stops neither the ticks nor SIGTERM', async (t) => {
    const { peers, state, agent } = await startScene(t, { beforeAgent: (p) => p.control.fail(PERFORMANCE, 100, 503) });
    const file = path.join(state, 'outbox');
    const refused = async () => (await performance(peers)).filter((s) => s.status === 503).length;
    await waitFor('a refused record kept on disk', () => fs.existsSync(file), { timeoutMs: 2 * PERIOD_MS });
    // Between two ticks nothing writes the file: the next keep finds the FIFO.
    fs.rmSync(file);
    execFileSync('mkfifo', ['-m', '600', file]);
    const before = await refused();
    await waitFor('two more ticks', async () => (await refused()) >= before + 2, { timeoutMs: 4 * PERIOD_MS });
    // One warning from the outbox (the sped-up clock brings its own).
    const warnings = agent.lines.filter((l) => / \[WARN\] .*outbox/i.test(l.text));
    assert.equal(warnings.length, 1, agent.text());
    assert.ok(warnings[0].text.includes(file), warnings[0].text);
    process.kill(agent.pid, 'SIGTERM');
    const exit = await agent.waitForExit(10_000);
    assert.deepEqual(exit, { code: null, signal: 'SIGTERM' });
  });
});
