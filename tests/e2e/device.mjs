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

export function enrolDevice(dir) {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const privateKeyPath = path.join(dir, 'private.pem');
  fs.writeFileSync(privateKeyPath, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
  return {
    clientId: crypto.randomUUID(),
    publicJwk: publicKey.export({ format: 'jwk' }),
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
