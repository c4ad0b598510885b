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
