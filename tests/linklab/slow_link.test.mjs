// The agent on a slow, lossy link (tests/linklab/link.sh: a 3-s round trip
// with 5 % loss each way, registered in tests/e2e/CMakeLists.txt): its first
// three submissions arrive, with the unit's restarts 30 s after a failed
// exit. The wait is bounded so that an agent that cannot get through fails
// the test rather than hanging it.

import { test } from 'node:test';

import { Scope, assertFirstSubmissions, waitFor } from '../e2e/harness.mjs';
import { LISTING, startDevice } from './device.mjs';

// The start-up is about a dozen requests of four round trips each, and a
// lost segment costs a retransmission of a second or more.
const FIRST_SUBMISSIONS_MS = Number(process.env.LINK_WAIT_S ?? 360) * 1000;

test('the first three submissions arrive over a slow, lossy link', async (t) => {
  // The unit stops before the scope releases its processes and folders.
  let device;
  t.after(() => device?.stop());
  const scope = new Scope(t);
  device = await startDevice(scope);
  let first;
  try {
    first = await waitFor('the three start-up submissions', async () => {
      const all = (await device.peers.control.submissions()).filter((s) => s.status === 201);
      return all.length >= 3 && all;
    }, { timeoutMs: FIRST_SUBMISSIONS_MS, intervalMs: 1000 });
  } catch (error) {
    const last = device.starts.at(-1)?.agent;
    error.message += `\n${device.starts.length} start(s); the last start's output:\n${last?.text() ?? ''}`;
    throw error;
  }
  assertFirstSubmissions(first, LISTING);
});
