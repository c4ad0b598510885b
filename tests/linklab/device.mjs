// The device on an emulated link (tests/linklab/link.sh runs this in the
// peers' namespace): the end-to-end peers over HTTPS with a two-certificate
// chain on the link's peer address, a fake apt, and the agent in the
// device's namespace, started again `restartDelayMs` after each failed exit
// as its service unit does. Also the link's controls: the bytes through the
// device's interface, and an outage (every frame dropped) of the network.

import { execFileSync } from 'node:child_process';
import { setTimeout as delay } from 'node:timers/promises';

import { agentSettings, fakeApt, monotonicMs, startAgent, startPeers } from '../e2e/harness.mjs';

export const LISTING = [
  'adduser/stable,now 3.134 all [installed]',
  'libc6/stable,now 2.36-9+deb12u4 amd64 [installed]',
];

function linkEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through tests/linklab/link.sh`);
  return value;
}

// Bytes received and sent on the device's interface so far.
export function deviceBytes() {
  const read = (what) => Number(execFileSync('ip', ['netns', 'exec', linkEnv('LINK_DEVICE_NS'), 'cat',
    `/sys/class/net/eth0/statistics/${what}_bytes`], { encoding: 'utf8' }));
  return read('rx') + read('tx');
}

// While `on`, the network between the device and its peers drops every frame.
export function setOutage(on) {
  const nft = (script) => execFileSync('ip', ['netns', 'exec', linkEnv('LINK_NET_NS'), 'nft', '-f', '-'],
    { input: script, encoding: 'utf8' });
  nft(on
    ? 'table bridge outage {\n  chain forward {\n    type filter hook forward priority -10; policy drop;\n  }\n}\n'
    : 'delete table bridge outage\n');
}

// Starts the peers and the agent's unit; `starts` lists each start's time
// (monotonic ms) and child, `stop()` ends the restarts and the agent.
export async function startDevice(scope, { restartDelayMs = 30_000, listing = LISTING } = {}) {
  const peers = await startPeers(scope, { https: true, chain: true, address: linkEnv('LINK_PEER_ADDRESS') });
  const apt = fakeApt(scope);
  apt.setListing(listing);
  const settings = {
    ...agentSettings(peers, apt),
    extraEnv: { SSL_CERT_FILE: peers.ready.ca_bundle, STATE_DIRECTORY: scope.subdir('state') },
    wrapper: ['ip', 'netns', 'exec', linkEnv('LINK_DEVICE_NS')],
  };
  const starts = [];
  const stopping = new AbortController();
  const unit = (async () => {
    while (!stopping.signal.aborted) {
      const agent = startAgent(scope, settings);
      starts.push({ at: monotonicMs(), agent });
      const exit = await agent.exited;
      // The unit restarts the agent after a failed exit only.
      if (stopping.signal.aborted || (exit.code === 0 && !exit.signal)) return;
      await delay(restartDelayMs, null, { signal: stopping.signal }).catch(() => {});
    }
  })();
  return {
    peers,
    starts,
    async stop() {
      stopping.abort();
      await starts.at(-1)?.agent.stop();
      await unit;
    },
  };
}
