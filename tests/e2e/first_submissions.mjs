// The agent's first three submissions against the local peers, alone: the
// start-up inventory, then the performance figures and the system specs,
// each accepted with a token of its own. A cross build runs this one case
// with the agent under the emulator (tests/e2e/CMakeLists.txt), where the
// whole suite's real 300 s periods would cost too much.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { IS_DEBIAN, assertFirstSubmissions, leakedCredentials, startService, waitFor } from './harness.mjs';

const LISTING = [
  'adduser/stable,now 3.134 all [installed]',
  'libc6/stable,now 2.36-9+deb12u4 armhf [installed]',
];

test('the first three submissions', { skip: !IS_DEBIAN && 'needs /etc/debian_version' }, async (t) => {
  const { peers, agent } = await startService(t, { listing: LISTING });

  // Emulation makes the start-up slower than on the machine itself.
  const first = await waitFor('the three start-up submissions', async () => {
    const all = await peers.control.submissions();
    return all.length >= 3 && all;
  }, { timeoutMs: 120_000 });

  assertFirstSubmissions(first, LISTING);
  const state = await peers.control.state();
  assert.deepEqual(leakedCredentials(agent, state, peers.ready.private_key_path), []);
});
