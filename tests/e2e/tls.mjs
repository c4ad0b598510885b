// A certificate authority made for one run of the peers, and a server
// certificate it signs for the peers' address (127.0.0.1 unless given), so
// the agent talks real TLS to the peers. The agent is given a copy of the
// system's trust bundle with this CA appended (SSL_CERT_FILE), so a request
// pays the real bundle's cost. With `chain` the root CA signs an
// intermediate CA that signs the server certificate, and the server sends
// both, as a server with a public CA's certificate does.

import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as path from 'node:path';

export const SYSTEM_BUNDLE = '/etc/ssl/certs/ca-certificates.crt';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A key and a signing request for `subject` (NAME-key.pem, NAME.csr).
function request(dir, name, subject) {
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', subject, '-keyout', `${name}-key.pem`, '-out', `${name}.csr`], dir);
}

// NAME.pem: NAME.csr signed by the CA `issuer` with the extensions `ext`.
function sign(dir, name, issuer, ext) {
  fs.writeFileSync(path.join(dir, `${name}.ext`), ext);
  openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${issuer}.pem`, '-CAkey', `${issuer}-key.pem`,
    '-CAcreateserial', '-days', '2', '-extfile', `${name}.ext`, '-out', `${name}.pem`], dir);
}

// Writes ca.pem, server.pem, server-key.pem, server-chain.pem (what the
// servers send) and ca-bundle.crt (with `chain` also intermediate.pem) into
// `dir` and returns the server's key, the
// certificates it sends and the bundle's path.
export function makeLoopbackTls(dir, { address = '127.0.0.1', chain = false } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=zelvo e2e CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', 'ca-key.pem', '-out', 'ca.pem'], dir);
  if (chain) {
    request(dir, 'intermediate', '/CN=zelvo e2e intermediate CA');
    sign(dir, 'intermediate', 'ca', 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n');
  }
  request(dir, 'server', `/CN=${address}`);
  sign(dir, 'server', chain ? 'intermediate' : 'ca',
    `subjectAltName=IP:${address}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
  const ca = read('ca.pem');
  const system = fs.existsSync(SYSTEM_BUNDLE) ? fs.readFileSync(SYSTEM_BUNDLE, 'utf8') : '';
  const bundle = path.join(dir, 'ca-bundle.crt');
  fs.writeFileSync(bundle, `${system}${system.endsWith('\n') || !system ? '' : '\n'}${ca}`);
  // What the servers send, also as a file for a TLS front of the benchmarks.
  const cert = chain ? `${read('server.pem')}${read('intermediate.pem')}` : read('server.pem');
  fs.writeFileSync(path.join(dir, 'server-chain.pem'), cert);
  return {
    key: fs.readFileSync(path.join(dir, 'server-key.pem')),
    cert,
    bundle,
  };
}
