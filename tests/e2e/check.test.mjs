// `--check` against the real provider over HTTPS: one row per
// misconfiguration of the device, each with its FAIL line, the hint under it
// and status 1, and a healthy device with every line ok and status 0. In no
// row does a request reach the statistics service, and no credential (token,
// assertion, key, proxy password) reaches the output.

import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as http from 'node:http';
import * as path from 'node:path';
import { test } from 'node:test';

import { newRsaKey } from './device.mjs';
import {
  closedPort,
  fakeApt,
  hasCommand,
  IS_DEBIAN,
  leakedCredentials,
  monotonicMs,
  Scope,
  startAgent,
  startPeers,
  writeDeviceConfig,
} from './harness.mjs';

const LISTING = ['adduser/stable,now 3.134 all [installed]', 'zlib1g/stable,now 1:1.2.13.dfsg-1 amd64 [installed,automatic]'];
const STEPS = ['.env', 'identity', 'start splay', 'issuer', 'discovery', 'key', 'clock', 'token', 'directory', 'stats service', 'packages', 'state', 'release'];
const PROXY_PASSWORD = 'proxy-pass-Zq8';

// The check's lines: the verdict in 6 columns, the step in 15, then the
// text; a hint is indented to the text's column under its step's line.
function parseCheck(stdout) {
  const lines = [];
  for (const text of stdout.split('\n').filter((l) => l)) {
    if (text.startsWith(' '.repeat(21))) {
      assert.ok(lines.length, `a hint before any step: ${text}`);
      lines[lines.length - 1].hint = text.slice(21);
      continue;
    }
    lines.push({ verdict: text.slice(0, 6).trim(), step: text.slice(6, 21).trim(), text: text.slice(21), hint: null });
  }
  return lines;
}

// A proxy that opens tunnels to `allowedPort` only and answers every other
// CONNECT with 403, as a proxy whose rules leave the statistics service out.
function startRefusingProxy(allowedPort) {
  const server = http.createServer((req, res) => {
    res.writeHead(403);
    res.end();
  });
  server.on('connect', (req, socket) => {
    const [host, port] = req.url.split(':');
    if (Number(port) !== allowedPort) {
      socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    const upstream = net.connect(Number(port), host, () => {
      socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    upstream.on('error', () => socket.destroy());
    socket.on('error', () => upstream.destroy());
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Each row: how to break the device, the step that fails with its text and
// hint, and (optionally) other lines that must read so.
const CASES = [
  {
    name: 'healthy device',
    status: 0,
    connects: true,
  },
  {
    name: 'identity file missing',
    arrange: ({ env, scope }) => {
      env.deviceConfigPath = path.join(scope.dir, 'no-such-device.yml');
    },
    fail: 'identity',
    text: /^cannot read .*no-such-device\.yml: /,
    hint: /^set DEVICE_CONFIG_PATH \(environment or \.env\) to the identity file written when this device was enrolled/,
    also: {
      key: 'ok', issuer: 'skip', discovery: 'skip', clock: 'skip', token: 'skip', directory: 'skip', 'stats service': 'skip', packages: 'ok',
    },
  },
  {
    // Service mode refuses the same setting, for the same reason.
    name: 'a start splay with a unit',
    arrange: ({ env }) => {
      env.extraEnv.ZELVO_START_SPLAY = '10s';
    },
    fail: 'start splay',
    text: /^ZELVO_START_SPLAY must be a whole number of seconds from 0 to 86400, not "10s"$/,
    hint: /^set ZELVO_START_SPLAY to a whole number of seconds \(environment or \.env\), or unset it$/,
    service: { status: 101, stderr: /^Failed to read ZELVO_START_SPLAY: InvalidStartSplay \{ variable: "ZELVO_START_SPLAY", value: "10s", max: 86400 \}$/m },
  },
  {
    name: 'a key that is not the registered one',
    arrange: ({ env, scope }) => {
      env.privateKeyPath = path.join(scope.dir, 'other.pem');
      fs.writeFileSync(env.privateKeyPath, newRsaKey().pem, { mode: 0o600 });
    },
    fail: 'token',
    text: /^the provider refused the device's assertion: invalid_client( ".+")?$/,
    hint: /^check that the key is the one registered for client [0-9a-f-]{36} at this provider, and the device's clock$/,
    also: { key: 'ok', clock: 'ok', directory: 'skip', 'stats service': 'skip', packages: 'ok' },
  },
  {
    name: 'a clock two hours ahead',
    skip: !hasCommand('faketime') && 'needs faketime (make deps)',
    arrange: ({ env }) => {
      env.fakeTime = '+2h';
    },
    fail: 'token',
    text: /^the provider refused the device's assertion: invalid_client/,
    hint: /^this device's clock is 7,(19\d|20\d) s ahead of the provider's: check its time synchronisation$/,
    also: { clock: 'WARN', directory: 'skip', 'stats service': 'skip' },
  },
  {
    name: '"stats-api" missing from the directory',
    arrange: ({ peers }) => peers.control.directory(false),
    restore: ({ peers }) => peers.control.directory(true),
    fail: 'directory',
    text: /^the directory has no application "stats-api"$/,
    hint: /^ask the provider's administrator to register the statistics service as "stats-api"$/,
    also: { 'stats service': 'skip' },
  },
  {
    name: 'the statistics service\'s host unreachable',
    arrange: async ({ peers }) => peers.control.directory(true, `127.0.0.1:${await closedPort()}`),
    restore: ({ peers }) => peers.control.directory(true),
    fail: 'stats service',
    text: /^error sending request for url \(https:\/\/127\.0\.0\.1:\d+\/?\): /,
    hint: /^nothing accepts connections at 127\.0\.0\.1:\d+: check the address, that the service runs, and any firewall on the way$/,
  },
  {
    name: 'the listing command failing',
    arrange: ({ apt }) => apt.fail('E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)'),
    restore: ({ apt }) => apt.recover(),
    fail: 'packages',
    text: /^apt list --installed exited with status 100: E: Could not open lock file/,
    hint: /^run `apt list --installed` as the service's user to see what stops it, and mend that$/,
  },
  {
    name: 'a proxy that refuses the statistics service',
    arrange: async ({ env, peers, scope }) => {
      const proxy = await startRefusingProxy(peers.ready.oidc_port);
      scope.proxy = proxy;
      env.extraEnv.HTTPS_PROXY = `http://device:${PROXY_PASSWORD}@127.0.0.1:${proxy.address().port}`;
    },
    restore: ({ scope }) => new Promise((resolve) => {
      scope.proxy.closeAllConnections?.();
      scope.proxy.close(resolve);
    }),
    fail: 'stats service',
    text: /^error sending request for url \(https:\/\/127\.0\.0\.1:\d+\/?\): /,
    hint: /^the proxy http:\/\/127\.0\.0\.1:\d+\/? refused the way to 127\.0\.0\.1:\d+ \(403 Forbidden\): check its rules for this device, the proxy variables, or NO_PROXY$/,
    also: { discovery: 'ok', token: 'ok', directory: 'ok' },
  },
];

test('--check names what stands between the device and its first submission', { skip: !IS_DEBIAN && 'needs /etc/debian_version' }, async (t) => {
  const scope = new Scope(t);
  const peers = await startPeers(scope, { https: true });
  const apt = fakeApt(scope);
  apt.setListing(LISTING);

  for (const row of CASES) {
    await t.test(row.name, { skip: row.skip }, async (st) => {
      const caseScope = new Scope(st);
      const env = {
        deviceConfigPath: path.join(caseScope.dir, 'device.yml'),
        privateKeyPath: peers.ready.private_key_path,
        extraEnv: { SSL_CERT_FILE: peers.ready.ca_bundle },
        wrapper: [],
      };
      writeDeviceConfig(env.deviceConfigPath, peers.ready.device_fields);
      await row.arrange?.({ env, peers, apt, scope: caseScope });
      const since = monotonicMs();
      try {
        const agent = startAgent(caseScope, {
          ...env, aptBin: apt.bin, dpkgAdminDir: apt.adminDir, args: ['--check'],
        });
        const exit = await agent.waitForExit(60_000);
        const output = `stdout:\n${agent.text('stdout')}\nstderr:\n${agent.text('stderr')}`;
        assert.ok(exit, `the check is still running:\n${output}`);
        assert.equal(exit.code, row.status ?? 1, output);
        assert.equal(agent.text('stderr'), '', output);

        const lines = parseCheck(agent.text('stdout'));
        assert.deepEqual(lines.map((l) => l.step), STEPS, output);
        for (const line of lines) {
          const expected = line.step === row.fail ? 'FAIL' : row.also?.[line.step] ?? 'ok';
          assert.equal(line.verdict, expected, `${line.step}:\n${output}`);
          if (line.verdict === 'ok') assert.equal(line.hint, null, `${line.step} has a hint:\n${output}`);
          if (line.verdict === 'skip') assert.match(line.text, /^waits for (identity|issuer|discovery|key|token|directory)$/, output);
        }
        if (row.fail) {
          const failed = lines.find((l) => l.step === row.fail);
          assert.match(failed.text, row.text, output);
          assert.match(failed.hint ?? '', row.hint, output);
        }

        if (row.service) {
          const service = startAgent(caseScope, { ...env, aptBin: apt.bin, dpkgAdminDir: apt.adminDir });
          const ended = await service.waitForExit(60_000);
          assert.ok(ended, 'service mode is still running');
          assert.equal(ended.code, row.service.status, service.text('stderr'));
          assert.match(service.text('stderr'), row.service.stderr);
        }

        const state = await peers.control.state();
        assert.deepEqual(state.stats_requests.filter((r) => r.at >= since), [], 'nothing may reach the statistics service');
        assert.deepEqual(state.submissions.filter((s) => s.at >= since), [], 'nothing may be submitted');
        if (row.connects) {
          assert.ok(state.stats_connections.some((c) => c.at >= since), 'the check opens a TLS connection to the statistics service');
        }
        assert.deepEqual(leakedCredentials(agent, state, env.privateKeyPath), []);
        assert.ok(!agent.text().includes(PROXY_PASSWORD), 'the proxy password is not shown');
      } finally {
        await row.restore?.({ peers, apt, scope: caseScope });
      }
    });
  }
});
