// The agent's network peers on 127.0.0.1, for the end-to-end suite, `make try`
// and the footprint benchmark:
//
// - the identity provider under "/oidc" with one client, the device (private_key_jwt,
//   client_credentials only), and on the same origin the application directory
//   "/applications/.well-known?limit=1000", which answers only to a valid bearer token;
// - on a second port the statistics service: POST "/v1/a/stats/performance",
//   "/v1/a/stats/software" and "/v1/a/stats/properties", each checked against the
//   provider's issued tokens (valid, of this client, used once), recorded and
//   answered 201; and below "/control/" a small API that the tests use to read
//   what was received and to make the peers misbehave.
//
// Usage: node peers.mjs --enrol DIR [--summaries] [--ready-file PATH] [--exit-with-stdin]
//        node peers.mjs --client-id UUID --public-key PEM_PATH [...]
//
// With --enrol the peers enrol a throw-away device first: they generate its RSA
// key (DIR/private.pem, PKCS#8) and write its identity file (DIR/device.yml)
// naming this provider. The first line on standard output is one JSON object
// with the ports and paths; with --ready-file the same values are also written as
// shell assignments. With --summaries every submission is also printed as one
// line on standard output. With --exit-with-stdin the peers end when their
// standard input closes, so a test runner that dies takes them along.

import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as http from 'node:http';
import * as path from 'node:path';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

import { monotonicMs } from './clock.mjs';
import { deviceConfigText, deviceFields, enrolDevice } from './device.mjs';

export const STATS_PATHS = {
  '/v1/a/stats/performance': 'performance',
  '/v1/a/stats/software': 'software',
  '/v1/a/stats/properties': 'properties',
};

const DIRECTORY_PATH = '/applications/.well-known';

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
}

function decodeJwtPart(jwt, index) {
  try {
    return JSON.parse(Buffer.from(String(jwt).split('.')[index], 'base64url').toString('utf8'));
  } catch {
    return null;
  }
}

export async function startPeers({ clientId, publicJwk, summaries = false, log = console.log }) {
  const state = {
    submissions: [], // { seq, at (monotonic ms), wall (Date.now at arrival), kind, ... }
    oidcRequests: [],
    assertions: [], // accepted client assertions: { jti, iss, aud, at, assertion }
    issuedTokens: [], // access token values in issue order
    tokenUses: new Map(), // token value -> uses (directory and statistics service together)
    failNext: new Map(), // stats path -> [{ status }...]
    tokenOutage: false,
    directoryHasStats: true,
  };

  const oidcServer = http.createServer();
  const statsServer = http.createServer();
  const oidcPort = await listen(oidcServer);
  const statsPort = await listen(statsServer);
  const origin = `http://127.0.0.1:${oidcPort}`;
  const issuer = `${origin}/oidc`;

  const { privateKey: providerKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: clientId,
        token_endpoint_auth_method: 'private_key_jwt',
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
        jwks: { keys: [{ ...publicJwk, alg: 'RS256', use: 'sig' }] },
      },
    ],
    features: {
      clientCredentials: { enabled: true },
      devInteractions: { enabled: false },
    },
    jwks: { keys: [{ ...providerKey.export({ format: 'jwk' }), alg: 'RS256', use: 'sig', kid: 'e2e' }] },
    cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
    ttl: { ClientCredentials: 600 },
  });
  provider.on('grant.success', (ctx) => {
    const assertion = ctx.oidc.params?.client_assertion;
    const claims = decodeJwtPart(assertion, 1) ?? {};
    state.assertions.push({ jti: claims.jti, iss: claims.iss, aud: claims.aud, at: monotonicMs(), assertion });
    if (ctx.body?.access_token) state.issuedTokens.push(ctx.body.access_token);
  });
  const providerCallback = provider.callback();

  // A bearer token is good when the provider issued it to this client, it has
  // not expired and it was not used before.
  async function checkBearer(req) {
    const header = req.headers.authorization ?? '';
    const match = /^Bearer (.+)$/.exec(header);
    if (!match) return { ok: false, reason: 'no bearer token' };
    const value = match[1];
    const index = state.issuedTokens.indexOf(value);
    const token = await provider.ClientCredentials.find(value);
    const uses = (state.tokenUses.get(value) ?? 0) + 1;
    state.tokenUses.set(value, uses);
    if (!token || token.isExpired) return { ok: false, reason: 'unknown token', index };
    if (token.clientId !== clientId) return { ok: false, reason: 'token of another client', index };
    if (uses > 1) return { ok: false, reason: `token used ${uses} times`, index };
    return { ok: true, index };
  }

  function directory() {
    const applications = [
      {
        id: crypto.randomUUID(),
        type: 'server_oauth2',
        name: 'Accounts',
        hostname: 'accounts.e2e.invalid',
        client_identifier: 'accounts-web',
      },
      {
        id: crypto.randomUUID(),
        type: 'client_oidc',
        name: 'Portal',
        hostname: 'portal.e2e.invalid',
        clientIdentifier: 'portal',
        is_hidden: true,
      },
    ];
    if (state.directoryHasStats) {
      applications.push({
        id: crypto.randomUUID(),
        type: 'server',
        name: 'Statistics',
        hostname: `127.0.0.1:${statsPort}`,
        client_identifier: 'stats-api',
      });
    }
    return { applications, total: applications.length };
  }

  oidcServer.on('request', async (req, res) => {
    const url = new URL(req.url, origin);
    state.oidcRequests.push({ method: req.method, path: url.pathname, at: monotonicMs() });
    try {
      if (url.pathname === DIRECTORY_PATH && req.method === 'GET') {
        const check = await checkBearer(req);
        if (!check.ok) return sendJson(res, 401, { error: 'invalid_token', error_description: check.reason });
        return sendJson(res, 200, directory());
      }
      if (url.pathname === '/oidc' || url.pathname.startsWith('/oidc/')) {
        if (state.tokenOutage && url.pathname === '/oidc/token') {
          req.resume();
          return sendJson(res, 503, { error: 'temporarily_unavailable' });
        }
        // Mounted below "/oidc": the provider derives its mount path from originalUrl.
        req.originalUrl = req.url;
        req.url = req.url.slice('/oidc'.length) || '/';
        return providerCallback(req, res);
      }
      sendJson(res, 404, { error: 'not_found' });
    } catch (err) {
      sendJson(res, 500, { error: 'server_error', error_description: String(err?.message ?? err) });
    }
  });

  function summary(entry) {
    const time = new Date(entry.wall).toISOString().slice(11, 19);
    const token =
      entry.token_index >= 0 ? `token #${entry.token_index + 1}` : 'token not issued here';
    const verdict = entry.token_ok ? `${token} valid, used once` : `${token} REJECTED (${entry.token_reason})`;
    let what = '';
    const data = entry.body?.data;
    if (entry.kind === 'software' && Array.isArray(entry.body?.system_packages)) {
      what = `${entry.body.system_packages.length} packages`;
    } else if (entry.kind === 'performance' && data) {
      const f = (v) => (typeof v === 'number' ? v.toFixed(2) : String(v));
      what = `load ${f(data.load_avg_user)} ${f(data.load_avg_system)} ${f(data.load_avg_wait)}, ` +
        `memory ${f(data.ram_usage_percent)} %, swap ${f(data.swap_usage_percent)} %`;
    } else if (entry.kind === 'properties' && data) {
      what = `${data.cpu_cores} CPUs "${data.cpu_model}" at ${data.cpu_freq} MHz, ` +
        `memory ${(data.total_ram / 2 ** 30).toFixed(1)} GiB, swap ${(data.total_swap / 2 ** 30).toFixed(1)} GiB`;
    }
    return `[stats-service] ${time} ${entry.kind} -> ${entry.status}: ${what || 'unreadable body'} (${verdict})`;
  }

  async function control(req, res, url) {
    const body = req.method === 'POST' ? await readBody(req) : '';
    const args = body ? JSON.parse(body) : {};
    switch (`${req.method} ${url.pathname}`) {
      case 'GET /control/state':
        return sendJson(res, 200, {
          submissions: state.submissions,
          oidc_requests: state.oidcRequests,
          assertions: state.assertions,
          issued_tokens: state.issuedTokens,
          token_uses: Object.fromEntries(state.tokenUses),
        });
      case 'POST /control/fail': {
        // { path, count, status }: the next `count` submissions to `path` get `status`.
        const queue = state.failNext.get(args.path) ?? [];
        for (let i = 0; i < (args.count ?? 1); i += 1) queue.push(args.status ?? 503);
        state.failNext.set(args.path, queue);
        return sendJson(res, 200, { queued: queue.length });
      }
      case 'POST /control/token-outage':
        state.tokenOutage = Boolean(args.on);
        return sendJson(res, 200, { token_outage: state.tokenOutage });
      case 'POST /control/directory':
        state.directoryHasStats = Boolean(args.stats_api);
        return sendJson(res, 200, { stats_api: state.directoryHasStats });
      default:
        return sendJson(res, 404, { error: 'no such control' });
    }
  }

  statsServer.on('request', async (req, res) => {
    const url = new URL(req.url, `http://127.0.0.1:${statsPort}`);
    try {
      if (url.pathname.startsWith('/control/')) return await control(req, res, url);
      const kind = STATS_PATHS[url.pathname];
      if (!kind || req.method !== 'POST') return sendJson(res, 404, { error: 'not_found' });
      const raw = await readBody(req);
      const check = await checkBearer(req);
      let parsed = null;
      try {
        parsed = JSON.parse(raw);
      } catch {
        parsed = null;
      }
      const { authorization, ...headers } = req.headers;
      const entry = {
        seq: state.submissions.length + 1,
        at: monotonicMs(),
        wall: Date.now(),
        kind,
        path: req.url,
        headers,
        raw,
        body: parsed,
        token_ok: check.ok,
        token_reason: check.reason,
        token_index: check.index ?? -1,
        status: 201,
      };
      const queue = state.failNext.get(url.pathname);
      if (!check.ok) entry.status = 401;
      else if (parsed === null) entry.status = 400;
      else if (queue?.length) entry.status = queue.shift();
      state.submissions.push(entry);
      if (summaries) log(summary(entry));
      if (entry.status === 201) return sendJson(res, 201, { id: crypto.randomUUID() });
      return sendJson(res, entry.status, { error: check.ok ? 'rejected by the test' : check.reason });
    } catch (err) {
      sendJson(res, 500, { error: String(err?.message ?? err) });
    }
  });

  return {
    oidcPort,
    statsPort,
    issuer,
    close() {
      oidcServer.closeAllConnections?.();
      statsServer.closeAllConnections?.();
      oidcServer.close();
      statsServer.close();
    },
  };
}

async function main() {
  const { values } = parseArgs({
    options: {
      enrol: { type: 'string' },
      'client-id': { type: 'string' },
      'public-key': { type: 'string' },
      summaries: { type: 'boolean', default: false },
      'ready-file': { type: 'string' },
      'exit-with-stdin': { type: 'boolean', default: false },
    },
  });
  let clientId = values['client-id'];
  let publicJwk;
  let device = null;
  if (values.enrol) {
    device = enrolDevice(values.enrol);
    clientId = device.clientId;
    publicJwk = device.publicJwk;
  } else if (clientId && values['public-key']) {
    publicJwk = crypto.createPublicKey(fs.readFileSync(values['public-key'])).export({ format: 'jwk' });
  } else {
    console.error('usage: node peers.mjs --enrol DIR | --client-id UUID --public-key PEM_PATH');
    process.exit(2);
  }

  const peers = await startPeers({ clientId, publicJwk, summaries: values.summaries });
  const ready = {
    oidc_port: peers.oidcPort,
    stats_port: peers.statsPort,
    issuer: peers.issuer,
    host: `http://127.0.0.1:${peers.oidcPort}`,
    client_id: clientId,
    pid: process.pid,
  };
  if (device) {
    ready.device_config_path = path.join(values.enrol, 'device.yml');
    ready.private_key_path = device.privateKeyPath;
    ready.device_fields = deviceFields(clientId, ready.host);
    fs.writeFileSync(ready.device_config_path, deviceConfigText(ready.device_fields));
  }
  if (values['ready-file']) {
    const lines = [
      `OIDC_PORT=${ready.oidc_port}`,
      `STATS_PORT=${ready.stats_port}`,
      `ISSUER=${ready.issuer}`,
      `CLIENT_ID=${ready.client_id}`,
    ];
    if (device) lines.push(`DEVICE_CONFIG_PATH=${ready.device_config_path}`, `PRIVATE_KEY_PATH=${ready.private_key_path}`);
    // Written whole under another name and renamed, so a reader never sees half of it.
    fs.writeFileSync(`${values['ready-file']}.part`, `${lines.join('\n')}\n`);
    fs.renameSync(`${values['ready-file']}.part`, values['ready-file']);
  }
  console.log(JSON.stringify(ready));
  if (values['exit-with-stdin']) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
}

if (import.meta.url === `file://${process.argv[1]}`) {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
