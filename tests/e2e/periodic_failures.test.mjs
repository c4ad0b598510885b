// Failures after start-up only cost the affected cycle: the agent logs them,
// keeps running and catches up at a later tick. Each scenario has its own
// peers and agent; they run side by side because each waits for 60 s ticks.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  IS_DEBIAN,
  expectedPackages,
  startService,
  waitFor,
} from './harness.mjs';

const LISTING = [
  'adduser/stable,now 3.134 all [installed]',
  'libc6/stable,now 2.36-9+deb12u4 amd64 [installed]',
  'zlib1g/stable,now 1:1.2.13.dfsg-1 amd64 [installed,automatic]',
];
const CHANGED = [
  'adduser/stable,now 3.134 all [installed]',
  'libc6/stable,now 2.36-9+deb12u5 amd64 [installed]',
  'zlib1g/stable,now 1:1.2.13.dfsg-1 amd64 [installed,automatic]',
];
const SOFTWARE = '/v1/a/stats/software';
const NO_CHANGES = /^\d\d:\d\d:\d\d \[DEBUG\] \(\d+\) zelvo_system_stats: No package changes detected$/;
const TICK_MS = 60_000;

const startScenario = (t, options = {}) => startService(t, { listing: LISTING, ...options });

const software = async (peers) => (await peers.control.submissions('software'));

describe('failures after start-up', { concurrency: true, skip: !IS_DEBIAN && 'needs /etc/debian_version' }, () => {
  it('a package submission answered 503 is submitted again at the next tick', async (t) => {
    // The start-up submission is refused too: that inventory must not count as known.
    const { peers, apt, agent } = await startScenario(t, {
      beforeAgent: (p) => p.control.fail(SOFTWARE, 1, 503),
    });
    const refusedAtStart = await agent.waitForLine(/^\d\d:\d\d:\d\d \[ERROR\] Failed to submit package information: .*503/, {
      stream: 'stderr',
    });
    const [atStart, again] = await waitFor('the start-up inventory sent again', async () => {
      const sent = await software(peers);
      return sent.length >= 2 && sent;
    }, { timeoutMs: 15_000 });
    assert.equal(atStart.status, 503);
    assert.equal(again.status, 201);
    assert.deepEqual(again.body.system_packages, expectedPackages(LISTING));
    assert.ok(again.at - refusedAtStart.at < 10_000, 'sent again at the package task\'s first tick, at once');
    const firstTick = await agent.waitForLine(/zelvo_system_stats: Package changes submitted$/, { stream: 'stdout' });

    await peers.control.fail(SOFTWARE, 1, 503);
    apt.setListing(CHANGED);
    const refused = await waitFor('the refused change', async () => (await software(peers))[2], { timeoutMs: TICK_MS + 20_000 });
    assert.equal(refused.status, 503);
    assert.deepEqual(refused.body.system_packages, expectedPackages(CHANGED));
    await agent.waitForLine(/^\d\d:\d\d:\d\d \[ERROR\] Failed to submit package changes: .*503/, {
      stream: 'stderr',
      since: firstTick.at,
    });

    const retried = await waitFor('the retried change', async () => (await software(peers))[3], { timeoutMs: TICK_MS + 20_000 });
    assert.equal(retried.status, 201);
    assert.equal(retried.raw.replace(/"created_at":"[^"]*"/, ''), refused.raw.replace(/"created_at":"[^"]*"/, ''));
    const gap = (retried.at - refused.at) / 1000;
    assert.ok(gap > 57 && gap < 63, `retried after ${gap} s`);
    assert.equal(agent.exit, null, 'the agent keeps running');
  });

  it('a provider outage is logged and survived', async (t) => {
    const { peers, apt, agent } = await startScenario(t);
    await agent.waitForLine(NO_CHANGES, { stream: 'stdout' });
    await waitFor('the start-up submissions', async () => (await peers.control.submissions()).length >= 3);

    await peers.control.tokenOutage(true);
    apt.setListing(CHANGED);
    const failed = await agent.waitForLine(
      /^\d\d:\d\d:\d\d \[ERROR\] Failed to get access token for package submission: .*503/,
      { stream: 'stderr', timeoutMs: TICK_MS + 20_000 },
    );
    assert.equal((await software(peers)).length, 1, 'nothing is submitted without a token');

    await peers.control.tokenOutage(false);
    const submitted = await waitFor('the change after recovery', async () => (await software(peers))[1], { timeoutMs: TICK_MS + 20_000 });
    assert.equal(submitted.status, 201);
    assert.equal(submitted.token_ok, true);
    assert.deepEqual(submitted.body.system_packages, expectedPackages(CHANGED));
    const gap = (submitted.at - failed.at) / 1000;
    assert.ok(gap > 57 && gap < 63, `submitted ${gap} s after the failed attempt`);
    assert.equal(agent.exit, null, 'the agent keeps running');
  });

  it('a failing package listing sends nothing and leaves the stored inventory', async (t) => {
    const { peers, apt, agent } = await startScenario(t);
    const firstCheck = await agent.waitForLine(NO_CHANGES, { stream: 'stdout' });
    const callsBefore = apt.callCount();

    apt.fail('E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)');
    const failed = await agent.waitForLine(/^\d\d:\d\d:\d\d \[ERROR\] Failed to get installed packages$/, {
      stream: 'stderr',
      since: firstCheck.at,
      timeoutMs: TICK_MS + 20_000,
    });
    assert.ok(apt.callCount() > callsBefore);

    // The same listing as at start-up: compared with the stored inventory, no change.
    apt.recover();
    await agent.waitForLine(NO_CHANGES, { stream: 'stdout', since: failed.at + 1, timeoutMs: TICK_MS + 20_000 });
    const sent = await software(peers);
    assert.equal(sent.length, 1, `software submissions: ${sent.map((s) => s.body?.system_packages?.length)}`);
    assert.equal(agent.exit, null, 'the agent keeps running');
  });
});
