// The device key held by a (software) TPM: the provider knows only the TPM
// key's public half, and the agent's submissions go through with assertions
// signed inside the TPM; a TPM key that cannot be used ends start-up with a
// report naming it, never falling back to a key file.

import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { test } from 'node:test';

import { deviceFields } from './device.mjs';
import {
  IS_DEBIAN,
  Scope,
  fakeApt,
  leakedCredentials,
  startAgent,
  startPeers,
  waitFor,
  writeDeviceConfig,
} from './harness.mjs';
import { startSoftwareTpm, tpmUnavailable } from './tpm.mjs';

const LISTING = ['adduser/stable,now 3.134 all [installed]'];
const HANDLE = '0x81000101';
const skip = (!IS_DEBIAN && 'needs /etc/debian_version') || tpmUnavailable() || false;

// swtpm with a key at HANDLE, the peers knowing its public half, the
// identity file for them, and a fake apt.
async function tpmScene(t) {
  const scope = new Scope(t);
  const tpm = await startSoftwareTpm(scope);
  tpm.createPersistentKey(HANDLE);
  const publicKeyPath = path.join(scope.subdir('enrolment'), 'public.pem');
  fs.writeFileSync(publicKeyPath, tpm.publicPem(HANDLE));
  const peers = await startPeers(scope, { publicKeyPath });
  const deviceConfigPath = writeDeviceConfig(path.join(scope.dir, 'device.yml'),
    deviceFields(peers.ready.client_id, peers.ready.host));
  const apt = fakeApt(scope);
  apt.setListing(LISTING);
  const agentWith = (s, env) => startAgent(s, { deviceConfigPath, aptBin: apt.bin, dpkgAdminDir: apt.adminDir, extraEnv: env });
  return { scope, tpm, peers, agentWith };
}

test('submissions go through with assertions signed in the TPM', { skip }, async (t) => {
  const { scope, tpm, peers, agentWith } = await tpmScene(t);
  const agent = agentWith(scope, { PRIVATE_KEY_URI: `handle:${HANDLE}`, TPM2OPENSSL_TCTI: tpm.tcti });

  const first = await waitFor('the three start-up submissions', async () => {
    const all = await peers.control.submissions();
    return all.length >= 3 && all;
  }, { timeoutMs: 60_000 });
  for (const submission of first.slice(0, 3)) {
    assert.equal(submission.status, 201, `${submission.kind} answered ${submission.status}`);
    assert.equal(submission.token_ok, true, `${submission.kind}: ${submission.token_reason}`);
  }
  // The provider accepted an assertion for each token (it verifies them
  // with the TPM key's public half, the only key it knows of the device).
  const state = await peers.control.state();
  assert.ok(state.assertions.length >= 4, `${state.assertions.length} assertions accepted`);
  for (const accepted of state.assertions) assert.equal(accepted.iss, peers.ready.client_id);
  assert.ok(agent.findLine(new RegExp(`\\[DEBUG\\] \\(\\d+\\) zelvo_system_stats: The device key is held by the TPM: handle:${HANDLE}$`)), agent.text());
  assert.deepEqual(leakedCredentials(agent, state), []);
});

test('a TPM key that cannot be used ends start-up with its report', { skip }, async (t) => {
  const { scope, tpm, peers, agentWith } = await tpmScene(t);
  const cases = [
    {
      name: 'both key settings',
      env: { PRIVATE_KEY_URI: `handle:${HANDLE}`, PRIVATE_KEY_PATH: '/nonexistent/private.pem', TPM2OPENSSL_TCTI: tpm.tcti },
      stderr: /^Both PRIVATE_KEY_PATH and PRIVATE_KEY_URI are set: the device has one key;/m,
    },
    {
      name: 'no key at the handle',
      env: { PRIVATE_KEY_URI: 'handle:0x81000199', TPM2OPENSSL_TCTI: tpm.tcti },
      stderr: /^Failed to open the device key in the TPM: TPM key handle:0x81000199: no key there \(.+\) \(PRIVATE_KEY_URI\)$/m,
    },
    {
      name: 'the setting empty',
      env: { PRIVATE_KEY_URI: '', TPM2OPENSSL_TCTI: tpm.tcti },
      stderr: /^Failed to open the device key in the TPM: TPM key : the setting is empty \(PRIVATE_KEY_URI\)$/m,
    },
    {
      name: 'the TPM stopped',
      arrange: () => tpm.stop(),
      env: { PRIVATE_KEY_URI: `handle:${HANDLE}`, TPM2OPENSSL_TCTI: tpm.tcti },
      stderr: new RegExp(`^Failed to open the device key in the TPM: TPM key handle:${HANDLE}: OpenSSL's tpm2 provider did not start`, 'm'),
    },
  ];
  for (const row of cases) {
    await t.test(row.name, async (st) => {
      await row.arrange?.();
      const agent = agentWith(new Scope(st), row.env);
      const exit = await agent.waitForExit(20_000);
      const output = `stdout:\n${agent.text('stdout')}\nstderr:\n${agent.text('stderr')}`;
      assert.ok(exit, `the agent is still running:\n${output}`);
      assert.equal(exit.code, 101, output);
      assert.match(agent.text('stderr'), row.stderr, output);
      assert.deepEqual(await peers.control.submissions(), [], 'nothing may be submitted');
    });
  }
});
