// Service mode stops at start-up with the documented status and report when
// its identity, its provider, its key, its token, the directory or the
// package listing fails, and only after the steps before the failing one.

import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { test } from 'node:test';

import {
  IS_DEBIAN,
  Scope,
  closedPort,
  fakeApt,
  leakedCredentials,
  monotonicMs,
  startAgent,
  startPeers,
  writeDeviceConfig,
} from './harness.mjs';

const LISTING = ['adduser/stable,now 3.134 all [installed]', 'zlib1g/stable,now 1:1.2.13.dfsg-1 amd64 [installed,automatic]'];
const DISCOVERY = '/oidc/.well-known/openid-configuration';
const TOKEN = '/oidc/token';
const DIRECTORY = '/applications/.well-known';

// Each row: how to break the set-up, and what the agent must do about it.
// `reached` are provider paths the agent must have requested before it gave
// up, `notReached` those it must not have requested (the order of start-up).
const CASES = [
  {
    name: 'identity file whose host has no scheme',
    arrange: ({ env, peers }) => {
      env.deviceConfigPath = writeDeviceConfig(env.deviceConfigPath, peers.ready.device_fields, {
        host: `127.0.0.1:${peers.ready.oidc_port}`,
      });
    },
    status: 1,
    stderr: [/^Error: /m, /Failed to parse issuer URL/],
    notReached: [DISCOVERY],
  },
  {
    name: 'provider not reachable',
    arrange: async ({ env, peers }) => {
      env.deviceConfigPath = writeDeviceConfig(env.deviceConfigPath, peers.ready.device_fields, {
        host: `http://127.0.0.1:${await closedPort()}`,
      });
    },
    status: 1,
    stderr: [/^Error: /m, /Failed to discover OIDC metadata/],
  },
  {
    name: 'identity file missing',
    arrange: ({ env, scope }) => {
      env.deviceConfigPath = path.join(scope.dir, 'no-such-device.yml');
    },
    status: 101,
    stderr: [/Failed to load device config/],
    notReached: [DISCOVERY],
  },
  {
    name: 'start splay that is not a whole number of seconds',
    arrange: ({ env }) => {
      env.extraEnv = { ZELVO_START_SPLAY: '5m' };
    },
    status: 101,
    stderr: [/^Failed to read ZELVO_START_SPLAY: InvalidStartSplay \{ variable: "ZELVO_START_SPLAY", value: "5m", max: 86400 \}$/m],
    notReached: [DISCOVERY],
  },
  {
    name: 'private key missing (read only after discovery)',
    arrange: ({ env, scope }) => {
      env.privateKeyPath = path.join(scope.dir, 'no-such-key.pem');
    },
    status: 101,
    stderr: [/File not found/],
    reached: [DISCOVERY],
    notReached: [TOKEN],
  },
  {
    name: 'private key file holding no RSA key',
    arrange: ({ env, scope }) => {
      env.privateKeyPath = path.join(scope.dir, 'not-a-key.pem');
      fs.writeFileSync(env.privateKeyPath, 'this is not a key\n');
    },
    status: 101,
    stderr: [/Invalid key format - ensure the file contains a valid RSA PEM key/],
    reached: [DISCOVERY],
    notReached: [TOKEN],
  },
  {
    name: 'token endpoint failing',
    arrange: ({ peers }) => peers.control.tokenOutage(true),
    restore: ({ peers }) => peers.control.tokenOutage(false),
    status: 101,
    stderr: [/TokenRequest/],
    reached: [DISCOVERY, TOKEN],
    notReached: [DIRECTORY],
  },
  {
    name: 'directory without "stats-api"',
    arrange: ({ peers }) => peers.control.directory(false),
    restore: ({ peers }) => peers.control.directory(true),
    status: 101,
    stderr: [/NotFound/],
    stdout: [
      /^\d\d:\d\d:\d\d \[DEBUG\] \(\d+\) zelvo_oidc::well_known: No application found with client_identifier 'stats-api'\. Available applications: \[$/m,
    ],
    reached: [DISCOVERY, TOKEN, DIRECTORY],
  },
  {
    name: 'package listing failing',
    arrange: ({ apt }) => apt.fail('E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)'),
    restore: ({ apt }) => apt.recover(),
    status: 101,
    stderr: [/100/, /Could not open lock file/],
    reached: [DISCOVERY, TOKEN, DIRECTORY],
  },
];

test('start-up failures end the agent with their status', { skip: !IS_DEBIAN && 'needs /etc/debian_version' }, async (t) => {
  const scope = new Scope(t);
  const peers = await startPeers(scope);
  const apt = fakeApt(scope);
  apt.setListing(LISTING);

  for (const row of CASES) {
    await t.test(row.name, async (st) => {
      const caseScope = new Scope(st);
      const env = {
        deviceConfigPath: path.join(caseScope.dir, 'device.yml'),
        privateKeyPath: peers.ready.private_key_path,
      };
      writeDeviceConfig(env.deviceConfigPath, peers.ready.device_fields);
      await row.arrange({ env, peers, apt, scope: caseScope });
      const since = monotonicMs();
      try {
        const agent = startAgent(caseScope, { ...env, aptBin: apt.bin, dpkgAdminDir: apt.adminDir });
        const exit = await agent.waitForExit(20_000);
        const output = `stdout:\n${agent.text('stdout')}\nstderr:\n${agent.text('stderr')}`;
        assert.ok(exit, `the agent is still running:\n${output}`);
        assert.equal(exit.code, row.status, output);
        for (const pattern of row.stderr ?? []) assert.match(agent.text('stderr'), pattern, output);
        for (const pattern of row.stdout ?? []) assert.match(agent.text('stdout'), pattern, output);

        const state = await peers.control.state();
        const requested = new Set(state.oidc_requests.filter((r) => r.at >= since).map((r) => r.path));
        for (const p of row.reached ?? []) assert.ok(requested.has(p), `${p} was not requested`);
        for (const p of row.notReached ?? []) assert.ok(!requested.has(p), `${p} was requested`);
        const sent = state.submissions.filter((s) => s.at >= since);
        assert.deepEqual(sent.map((s) => s.kind), [], 'nothing may be submitted');
        assert.deepEqual(leakedCredentials(agent, state, env.privateKeyPath), []);
      } finally {
        await row.restore?.({ peers, apt });
      }
    });
  }
});
