// What an operator sees beyond the log lines of the periodic work: the
// syslog priority of each line when the output is the journal, and a local
// clock the provider disagrees with, named along with the provider's reason
// for refusing the token.

import assert from 'node:assert/strict';
import * as fs from 'node:fs';
import * as path from 'node:path';
import { describe, it } from 'node:test';

import {
  fakeApt,
  hasCommand,
  IS_DEBIAN,
  leakedCredentials,
  parseLogLine,
  Scope,
  startAgent,
  startPeers,
  waitFor,
} from './harness.mjs';

const LISTING = ['adduser/stable,now 3.134 all [installed]'];
const SOFTWARE = '/v1/a/stats/software';

describe('operability', { concurrency: true, skip: !IS_DEBIAN && 'needs /etc/debian_version' }, () => {
  // Each row: what JOURNAL_STREAM names, and whether the lines must carry
  // their priority.
  const JOURNAL_CASES = [
    { name: 'output is the journal', names: (stat) => `${stat.dev}:${stat.ino}`, prefixed: true },
    { name: 'JOURNAL_STREAM names another file', names: (stat) => `${stat.dev}:${stat.ino + 1}`, prefixed: false },
  ];
  for (const row of JOURNAL_CASES) {
    it(`log lines and the journal: ${row.name}`, async (t) => {
      const scope = new Scope(t);
      const peers = await startPeers(scope);
      const apt = fakeApt(scope);
      apt.setListing(LISTING);
      // The start-up inventory is refused: one error line.
      await peers.control.fail(SOFTWARE, 1, 503);
      const output = path.join(scope.dir, 'journal.out');
      fs.writeFileSync(output, '');
      const stat = fs.statSync(output);
      const agent = startAgent(scope, {
        deviceConfigPath: peers.ready.device_config_path,
        privateKeyPath: peers.ready.private_key_path,
        aptBin: apt.bin,
        dpkgAdminDir: apt.adminDir,
        extraEnv: { JOURNAL_STREAM: row.names(stat), ZELVO_OUTPUT: output },
        wrapper: ['/bin/sh', '-c', 'exec "$@" >>"$ZELVO_OUTPUT" 2>&1', 'sh'],
      });
      const text = await waitFor('the refused inventory and a debug line', () => {
        const now = fs.readFileSync(output, 'utf8');
        return /Failed to submit package information/.test(now) && /\[DEBUG\]/.test(now) && now;
      }, { timeoutMs: 20_000 });
      await agent.stop();

      const lines = text.split('\n').filter((l) => l);
      const expectedPrefix = { ERROR: '<3>', WARN: '<4>', INFO: '<6>', DEBUG: '<7>', TRACE: '<7>' };
      let errors = 0;
      for (const line of lines) {
        const prefix = /^<\d>/.exec(line)?.[0] ?? '';
        const record = parseLogLine(line.slice(prefix.length));
        assert.ok(record, `not a log line: ${JSON.stringify(line)}`);
        assert.equal(prefix, row.prefixed ? expectedPrefix[record.level] : '', line);
        if (record.level === 'ERROR') errors += 1;
      }
      assert.ok(errors >= 1, text);
    });
  }

  it('a start-up failure report is an error entry in the journal', async (t) => {
    const scope = new Scope(t);
    const peers = await startPeers(scope);
    const apt = fakeApt(scope);
    const output = path.join(scope.dir, 'journal.out');
    fs.writeFileSync(output, '');
    const stat = fs.statSync(output);
    const agent = startAgent(scope, {
      deviceConfigPath: peers.ready.device_config_path,
      privateKeyPath: peers.ready.private_key_path,
      aptBin: apt.bin,
      extraEnv: { JOURNAL_STREAM: `${stat.dev}:${stat.ino}`, ZELVO_OUTPUT: output, ZELVO_START_SPLAY: '-1' },
      wrapper: ['/bin/sh', '-c', 'exec "$@" 2>>"$ZELVO_OUTPUT"', 'sh'],
    });
    const exit = await agent.waitForExit(20_000);
    assert.equal(exit?.code, 101);
    assert.equal(
      fs.readFileSync(output, 'utf8'),
      '<3>Failed to read ZELVO_START_SPLAY: InvalidStartSplay { variable: "ZELVO_START_SPLAY", value: "-1", max: 86400 }\n',
    );
  });

  it('a clock two hours ahead is named, with the provider\'s reason for refusing the token', {
    skip: !hasCommand('faketime') && 'needs faketime (make deps)',
  }, async (t) => {
    const scope = new Scope(t);
    const peers = await startPeers(scope);
    const apt = fakeApt(scope);
    apt.setListing(LISTING);
    const agent = startAgent(scope, {
      deviceConfigPath: peers.ready.device_config_path,
      privateKeyPath: peers.ready.private_key_path,
      aptBin: apt.bin,
      dpkgAdminDir: apt.adminDir,
      fakeTime: '+2h',
    });
    const exit = await agent.waitForExit(20_000);
    const output = `stdout:\n${agent.text('stdout')}\nstderr:\n${agent.text('stderr')}`;
    assert.ok(exit, `the agent is still running:\n${output}`);
    // The first token request is refused: start-up ends as it always has.
    assert.equal(exit.code, 101, output);
    assert.match(agent.text('stderr'), /TokenRequest/, output);
    assert.match(agent.text('stderr'), /kind: Status\(40[01]\), url: "http:\/\/127\.0\.0\.1:\d+\/oidc\/token"/, output);

    const skew = agent.findLine(/^\d\d:\d\d:\d\d \[WARN\] The local clock is (\d+) s ahead of the provider's \(the Date of its response\); the provider may refuse this device's signed assertions until the clock is right$/, { stream: 'stdout' });
    assert.ok(skew, output);
    const seconds = Number(/is (\d+) s ahead/.exec(skew.text)[1]);
    assert.ok(Math.abs(seconds - 7200) <= 5, `off by ${seconds} s`);
    assert.ok(agent.findLine(/^\d\d:\d\d:\d\d \[WARN\] The provider refused the token request \(40[01] (Bad Request|Unauthorized)\): error "invalid_client"(, error_description ".+")?$/, { stream: 'stdout' }), output);
    const state = await peers.control.state();
    assert.deepEqual(leakedCredentials(agent, state, peers.ready.private_key_path), []);
  });
});
