// A software TPM for the end-to-end suite: swtpm, started by a test's scope
// on two free loopback ports (the TCTI finds the control channel at the
// command port plus one) and stopped by its PID with the scope, and keys made
// in it with tpm2-tools, as the man page's enrolment does.

import { execFileSync } from 'node:child_process';
import * as fs from 'node:fs';
import * as net from 'node:net';
import * as path from 'node:path';

import { waitFor } from './harness.mjs';

const onPath = (name) => ['/usr/bin', '/bin'].some((dir) => fs.existsSync(path.join(dir, name)));

// Why the TPM tests cannot run here, or null.
export function tpmUnavailable() {
  for (const program of ['swtpm', 'tpm2_createprimary', 'openssl']) {
    if (!onPath(program)) return `${program} is not installed (scripts/deps.sh tpm)`;
  }
  const modules = execFileSync('openssl', ['version', '-m'], { encoding: 'utf8' }).match(/"(.*)"/)?.[1];
  if (!modules || !fs.existsSync(path.join(modules, 'tpm2.so'))) return "OpenSSL's tpm2 provider is not installed";
  return null;
}

function portIsFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

async function someFreePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The socket inodes listening on loopback TCP `port`.
function listeningInodes(port) {
  const wanted = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f[3] === '0A' && f[1]?.endsWith(wanted))
    .map((f) => f[9]);
}

// Whether process `pid` itself listens on each of `ports`.
function serves(pid, ports) {
  let held;
  try {
    held = new Set(fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
      try {
        return fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/)?.[1];
      } catch {
        return undefined;
      }
    }));
  } catch {
    return false;
  }
  return ports.every((port) => listeningInodes(port).some((inode) => held.has(inode)));
}

// Starts swtpm with a fresh state in the scope's folder. Should another
// program take one of the two ports before swtpm binds it, swtpm ends and
// the next pair is tried.
export async function startSoftwareTpm(scope) {
  const state = scope.subdir('tpm');
  for (let attempt = 0; attempt < 20; attempt += 1) {
    const port = await someFreePort();
    if (port >= 65535 || !(await portIsFree(port + 1))) continue;
    const child = scope.spawn('swtpm', '/usr/bin/swtpm', [
      'socket', '--tpm2', '--tpmstate', `dir=${state}`,
      '--server', `type=tcp,port=${port},bindaddr=127.0.0.1`,
      '--ctrl', `type=tcp,port=${port + 1},bindaddr=127.0.0.1`,
      '--flags', 'not-need-init,startup-clear',
    ]);
    const ready = await waitFor('swtpm listening on its ports', () => child.exit ?? serves(child.pid, [port, port + 1]),
      { timeoutMs: 10_000, intervalMs: 20 });
    if (ready === true) return softwareTpm(child, state, `swtpm:host=127.0.0.1,port=${port}`);
  }
  throw new Error('swtpm did not start on a pair of free loopback ports');
}

function softwareTpm(child, dir, tcti) {
  const env = { PATH: '/usr/bin:/bin', TPM2TOOLS_TCTI: tcti, TPM2OPENSSL_TCTI: tcti };
  const tool = (...args) => execFileSync(args[0], args.slice(1), { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
  let primary = false;
  return {
    tcti,
    child,
    // An RSA 2048 signing key made in the TPM and made persistent at
    // `handle`. Without a resource manager every tool leaves its objects
    // loaded, so each step flushes them.
    createPersistentKey(handle) {
      if (!primary) {
        tool('tpm2_createprimary', '-Q', '-C', 'o', '-G', 'ecc', '-c', 'primary.ctx');
        tool('tpm2_flushcontext', '-t');
        primary = true;
      }
      tool('tpm2_create', '-Q', '-C', 'primary.ctx', '-G', 'rsa2048',
        '-a', 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign', '-u', 'key.pub', '-r', 'key.priv');
      tool('tpm2_flushcontext', '-t');
      tool('tpm2_load', '-Q', '-C', 'primary.ctx', '-u', 'key.pub', '-r', 'key.priv', '-c', 'key.ctx');
      tool('tpm2_flushcontext', '-t');
      tool('tpm2_evictcontrol', '-Q', '-C', 'o', '-c', 'key.ctx', handle);
      tool('tpm2_flushcontext', '-t');
    },
    // The key's public half as PEM, printed by OpenSSL's tpm2 provider.
    publicPem(handle) {
      return tool('openssl', 'pkey', '-provider', 'tpm2', '-provider', 'default', '-in', `handle:${handle}`, '-pubout');
    },
    stop: () => child.stop(),
  };
}
