// The throw-away RSA keys of the device and the identity provider are exported
// as JWK as soon as they are made. Exported from the key objects that
// generateKeyPairSync gives back, that can hang the peers' main thread for
// good (the export holds the key's lock while it allocates, and a garbage
// collection that finalizes the generation job takes the same lock); a suite
// run met it about once in 200 peer starts. Here a child process makes and
// exports small keys with a collection forced every 10 allocations: made the
// old way, 2000 keys hung in five of six runs measured; made by `newRsaKey`,
// none of them ever did.

import assert from 'node:assert/strict';
import * as path from 'node:path';
import { it } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { Scope } from './harness.mjs';

const DEVICE = pathToFileURL(path.join(path.dirname(fileURLToPath(import.meta.url)), 'device.mjs')).href;
const KEYS = 2000;

it('keys made for the peers can be exported while the garbage collector runs', async (t) => {
  const scope = new Scope(t);
  const script = `
    import { newRsaKey } from ${JSON.stringify(DEVICE)};
    for (let i = 0; i < ${KEYS}; i += 1) {
      const key = newRsaKey(512);
      key.privateKey.export({ format: 'jwk' });
      key.publicKey.export({ format: 'jwk' });
    }
    console.log('exported ${KEYS}');
  `;
  const child = scope.spawn('key maker', process.execPath, ['--gc-interval=10', '--input-type=module', '-e', script]);
  // About 7 s on an idle two-core machine; a hung export never ends.
  const exit = await child.waitForExit(120_000);
  assert.ok(exit, `no end after 120 s; output: ${child.text()}\n${child.threadStates()}`);
  assert.deepEqual(exit, { code: 0, signal: null }, child.text());
  assert.match(child.text('stdout'), new RegExp(`^exported ${KEYS}$`));
});
