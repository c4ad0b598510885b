// Faults of the machine and its peers while the agent runs: each scenario
// breaks one thing with real processes and checks what must hold afterwards
// (the agent alive, nothing lost, the right lines logged, the next cycle on
// time). They run side by side because each waits for real 60 s and 300 s
// ticks.

import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import { describe, it } from 'node:test';

import {
  IS_DEBIAN,
  expectedPackages,
  monotonicMs,
  sleep,
  startService,
  waitFor,
} from './harness.mjs';

const LISTING = [
  'adduser/stable,now 3.134 all [installed]',
  'libc6/stable,now 2.36-9+deb12u4 amd64 [installed]',
];
const CHANGED = [
  'adduser/stable,now 3.134 all [installed]',
  'libc6/stable,now 2.36-9+deb12u7 amd64 [installed]',
];
const SOFTWARE = '/v1/a/stats/software';
const NO_CHANGES = /zelvo_system_stats: No package changes detected$/;
const PACKAGE_PERIOD_MS = 60_000;
const PERFORMANCE_PERIOD_MS = 300_000;
// How long a listing command may run before the agent stops it.
const LISTING_LIMIT_MS = 120_000;
// How far from its planned time a cycle may start on a busy two-core machine.
const ON_TIME_MS = 3_000;

async function startScenario(t) {
  const { peers, apt, agent } = await startService(t, { listing: LISTING });
  // The package task's first tick: its grid starts here (to within the time
  // the first listing takes).
  const firstCheck = await agent.waitForLine(NO_CHANGES, { stream: 'stdout' });
  const firstPerformance = await waitFor('the first performance submission', async () =>
    (await peers.control.submissions('performance'))[0],
  );
  return { peers, apt, agent, firstCheck, firstPerformance };
}

const untilMs = (at) => Math.max(0, at - monotonicMs());
const withoutCreatedAt = (raw) => raw.replace(/"created_at":"[^"]*"/, '');

function assertNear(actualMs, plannedMs, what) {
  const off = actualMs - plannedMs;
  assert.ok(Math.abs(off) <= ON_TIME_MS, `${what} ${off >= 0 ? off : -off} ms ${off >= 0 ? 'late' : 'early'}`);
}

// A process that is not our child, known by its PID and its start time (in
// clock ticks since boot, from /proc), so that a PID the kernel has handed to
// another process since is never taken for it. PIDs wrap at 32768 here and a
// test run starts thousands of processes.
function processStart(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // A zombie that nobody has reaped yet counts as ended.
    return fields[0] === 'Z' ? null : fields[19];
  } catch {
    return null;
  }
}

function stranger(pid) {
  const start = processStart(pid);
  return {
    pid,
    isAlive: () => start !== null && processStart(pid) === start,
    kill(signal) {
      if (this.isAlive()) process.kill(pid, signal);
    },
  };
}

describe('faults while the agent runs', { concurrency: true, skip: !IS_DEBIAN && 'needs /etc/debian_version' }, () => {
  it('a statistics service that takes a package change in and never answers delays nothing else', async (t) => {
    const { peers, apt, agent, firstCheck, firstPerformance } = await startScenario(t);
    // The package tick at 300 s meets the performance task's second tick.
    const hungTick = firstCheck.at + 5 * PACKAGE_PERIOD_MS;
    await sleep(untilMs(hungTick - 20_000));
    await peers.control.hang(SOFTWARE, true);
    apt.setListing(CHANGED);

    const hung = await waitFor('the change taken in and not answered', async () =>
      (await peers.control.submissions('software')).find((s) => s.status === 'hung'),
    { timeoutMs: untilMs(hungTick + 15_000) });
    const secondPerformance = await waitFor('the second performance submission', async () =>
      (await peers.control.submissions('performance'))[1],
    { timeoutMs: untilMs(firstPerformance.at + PERFORMANCE_PERIOD_MS + 15_000) });
    assertNear(secondPerformance.at, firstPerformance.at + PERFORMANCE_PERIOD_MS, 'the performance submission beside the hung one was');
    assert.equal(secondPerformance.status, 201);

    // The submission's own time limit ends the package cycle.
    const failed = await agent.waitForLine(/^\d\d:\d\d:\d\d \[ERROR\] Failed to submit package changes: /, {
      stream: 'stderr',
      since: hung.at,
      timeoutMs: 45_000,
    });
    const limitMs = failed.at - hung.at;
    assert.ok(limitMs > 28_000 && limitMs < 35_000, `the hung submission ended after ${limitMs} ms`);

    await peers.control.hang(SOFTWARE, false);
    const resent = await waitFor('the change after the service recovered', async () =>
      (await peers.control.submissions('software')).find((s) => s.at > failed.at),
    { timeoutMs: untilMs(hungTick + PACKAGE_PERIOD_MS + 15_000) });
    assertNear(resent.at, hungTick + PACKAGE_PERIOD_MS, 'the next package cycle was');
    assert.equal(resent.status, 201);
    assert.deepEqual(resent.body.system_packages, expectedPackages(CHANGED));
    assert.equal(withoutCreatedAt(resent.raw), withoutCreatedAt(hung.raw));
    assert.equal(agent.exit, null, 'the agent keeps running');
  });

  it('a provider restarted with a new signing key serves the next cycle', async (t) => {
    const { peers, apt, agent, firstCheck } = await startScenario(t);
    await peers.control.restartProvider();
    apt.setListing(CHANGED);
    const submitted = await waitFor('the change after the restart', async () =>
      (await peers.control.submissions('software'))[1],
    { timeoutMs: untilMs(firstCheck.at + PACKAGE_PERIOD_MS + 15_000) });
    assert.equal(submitted.status, 201);
    assert.equal(submitted.token_ok, true, submitted.token_reason);
    assert.deepEqual(submitted.body.system_packages, expectedPackages(CHANGED));
    assert.equal(agent.findLine(/\[ERROR\]/), undefined, 'no cycle failed');
    assert.equal(agent.exit, null, 'the agent keeps running');
  });

  it('a listing command that hangs is stopped at its time limit, and the next tick works', async (t) => {
    const { apt, agent, firstCheck } = await startScenario(t);
    apt.hang();
    const sleeper = stranger(await waitFor('the hanging apt', () => apt.sleeperPid(), {
      timeoutMs: untilMs(firstCheck.at + PACKAGE_PERIOD_MS + 15_000),
    }));
    // Should the test end before the agent stops it, the hung apt must not outlive it.
    t.after(() => sleeper.kill('SIGKILL'));
    apt.recover(); // the apt that runs now still hangs; the next one answers
    const hungAt = firstCheck.at + PACKAGE_PERIOD_MS;

    const failed = await agent.waitForLine(/^\d\d:\d\d:\d\d \[ERROR\] Failed to get installed packages$/, {
      stream: 'stderr',
      timeoutMs: untilMs(hungAt + LISTING_LIMIT_MS + 15_000),
    });
    assertNear(failed.at, hungAt + LISTING_LIMIT_MS, 'the hung listing ended');
    await waitFor('the hung apt\'s own child ended', () => !sleeper.isAlive(), { timeoutMs: 5_000 });

    // The ticks at 120 and 180 s were missed: made up at once, listing again.
    const madeUp = await waitFor('the two made-up package checks', () => {
      const lines = agent.lines.filter((l) => l.at > failed.at && NO_CHANGES.test(l.text));
      return lines.length >= 2 && lines;
    }, { timeoutMs: 15_000 });
    assert.ok(madeUp[1].at - failed.at < ON_TIME_MS, `made up ${madeUp[1].at - failed.at} ms after the failure`);
    const next = await agent.waitForLine(NO_CHANGES, {
      stream: 'stdout',
      since: madeUp[1].at + 1,
      timeoutMs: untilMs(firstCheck.at + 4 * PACKAGE_PERIOD_MS + 15_000),
    });
    assertNear(next.at, firstCheck.at + 4 * PACKAGE_PERIOD_MS, 'the package tick after the hang was');
    assert.equal(agent.exit, null, 'the agent keeps running');
  });

  it('an agent stopped across a performance period makes up its ticks once, then keeps the grid', async (t) => {
    const { peers, apt, agent, firstCheck, firstPerformance } = await startScenario(t);
    process.kill(agent.pid, 'SIGSTOP');
    // The agent is our child: its PID stays its own until the runner reaps it.
    t.after(() => agent.exit === null && process.kill(agent.pid, 'SIGCONT'));
    apt.setListing(CHANGED);
    // Stopped past the performance tick at 300 s and the package ticks at 60 to 300 s.
    await sleep(untilMs(firstPerformance.at + PERFORMANCE_PERIOD_MS + 20_000));
    const continued = monotonicMs();
    process.kill(agent.pid, 'SIGCONT');

    const madeUp = await waitFor('the made-up performance submission', async () =>
      (await peers.control.submissions('performance'))[1],
    { timeoutMs: 15_000 });
    assert.ok(madeUp.at - continued < ON_TIME_MS, `made up ${madeUp.at - continued} ms after the agent went on`);
    assert.equal(madeUp.status, 201);

    // The package ticks at 60, 120, 180, 240 and 300 s come one after another
    // at once: the first submits the change, the others find nothing new.
    const nextOnGrid = firstCheck.at + 6 * PACKAGE_PERIOD_MS;
    await agent.waitForLine(NO_CHANGES, { stream: 'stdout', since: nextOnGrid - ON_TIME_MS, timeoutMs: untilMs(nextOnGrid + 15_000) });
    const checks = agent.lines.filter((l) => l.at > continued && NO_CHANGES.test(l.text));
    const caughtUp = checks.filter((l) => l.at < continued + 10_000);
    const onGrid = checks.filter((l) => l.at >= continued + 10_000);
    assert.equal(caughtUp.length, 4, `made-up package checks: ${caughtUp.length}`);
    assert.equal(onGrid.length, 1);
    assertNear(onGrid[0].at, nextOnGrid, 'the first package tick after catching up was');

    const software = await peers.control.submissions('software');
    assert.equal(software.length, 2, 'the change made while stopped is submitted once');
    assert.deepEqual(software[1].body.system_packages, expectedPackages(CHANGED));
    assert.equal(software[1].status, 201);
    assert.equal((await peers.control.submissions('performance')).length, 2, 'the missed performance tick is made up once');
    assert.equal(agent.exit, null, 'the agent keeps running');
  });
});
