// The throw-away device of a test run: its RSA key and its identity file, as
// the device-identity tool would leave them.

import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as path from 'node:path';

// Writes the device identity file with all eleven keys; `overrides` replaces
// or (with the value undefined) removes keys, for the tests' broken variants.
export function deviceConfigText(fields, overrides = {}) {
  const all = { ...fields, ...overrides };
  return Object.entries(all)
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => `${k}: ${typeof v === 'string' ? JSON.stringify(v) : String(v)}\n`)
    .join('');
}

// A new RSA key: its PKCS#8 PEM text and key objects read back from it.
//
// The key is made straight into PEM on purpose. Node's key objects that come
// out of generateKeyPairSync share one lock with the generation job, and the
// job's finalizer takes that lock. A JWK export allocates while it holds the
// lock, so a garbage collection that finalizes the job during the export
// waits for the lock forever, on the main thread. Key objects read from PEM
// have a lock of their own.
export function newRsaKey(modulusLength = 2048) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', {
    modulusLength,
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
    publicKeyEncoding: { type: 'spki', format: 'pem' },
  });
  return {
    pem: privateKey,
    privateKey: crypto.createPrivateKey(privateKey),
    publicKey: crypto.createPublicKey(publicKey),
  };
}

export function enrolDevice(dir) {
  const key = newRsaKey();
  const privateKeyPath = path.join(dir, 'private.pem');
  fs.writeFileSync(privateKeyPath, key.pem, { mode: 0o600 });
  return {
    clientId: crypto.randomUUID(),
    publicJwk: key.publicKey.export({ format: 'jwk' }),
    privateKeyPath,
  };
}

export function deviceFields(clientId, host) {
  return {
    client_id: clientId,
    domain: 'e2e.test',
    host,
    id: crypto.randomUUID(),
    initiated_on: '2024-03-07T09:05:03Z',
    is_managed: false,
    key_security: 'software',
    key_type: 'rsa',
    location: 'loopback',
    role: 'server',
    title: 'Throw-away test device',
  };
}
