// A certificate authority made for one run of the peers, and a server
// certificate it signs for 127.0.0.1, so the agent talks real TLS to the
// loopback peers. The agent is given a copy of the system's trust bundle with
// this CA appended (SSL_CERT_FILE), so a request pays the real bundle's cost.

import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';

export const SYSTEM_BUNDLE = '/etc/ssl/certs/ca-certificates.crt';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// Writes ca.pem, server.pem, server-key.pem and ca-bundle.crt into `dir` and
// returns the server's key and certificate and the bundle's path.
export function makeLoopbackTls(dir) {
  fs.mkdirSync(dir, { recursive: true });
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=zelvo e2e CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', 'ca-key.pem', '-out', 'ca.pem'], dir);
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server-key.pem', '-out', 'server.csr'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial',
    '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem'], dir);
  const ca = fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8');
  const system = fs.existsSync(SYSTEM_BUNDLE) ? fs.readFileSync(SYSTEM_BUNDLE, 'utf8') : '';
  const bundle = path.join(dir, 'ca-bundle.crt');
  fs.writeFileSync(bundle, `${system}${system.endsWith('\n') || !system ? '' : '\n'}${ca}`);
  return {
    key: fs.readFileSync(path.join(dir, 'server-key.pem')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
    bundle,
  };
}

// As makeLoopbackTls, with the chain a public CA gives: a root CA (the one
// appended to the bundle), an intermediate CA it signs, and the server's
// certificate signed by the intermediate. The returned `cert` holds the
// server's certificate and the intermediate, so each full handshake sends both.
export function makeChainedLoopbackTls(dir) {
  const base = makeLoopbackTls(dir);
  fs.writeFileSync(path.join(dir, 'intermediate.ext'),
    'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n');
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=zelvo e2e intermediate CA',
    '-keyout', 'intermediate-key.pem', '-out', 'intermediate.csr'], dir);
  openssl(['x509', '-req', '-in', 'intermediate.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial',
    '-days', '2', '-extfile', 'intermediate.ext', '-out', 'intermediate.pem'], dir);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'intermediate.pem', '-CAkey', 'intermediate-key.pem',
    '-CAcreateserial', '-days', '2', '-extfile', 'server.ext', '-out', 'server-leaf.pem'], dir);
  const chain = `${fs.readFileSync(path.join(dir, 'server-leaf.pem'), 'utf8')}${fs.readFileSync(path.join(dir, 'intermediate.pem'), 'utf8')}`;
  fs.writeFileSync(path.join(dir, 'server-chain.pem'), chain);
  return { ...base, cert: Buffer.from(chain) };
}
