// The agent's network peers on 127.0.0.1 (or an address given), for the
// end-to-end suite, `make try`, the footprint and fleet benchmarks and the
// link lab (tests/linklab):
//
// - the identity provider under "/oidc" with one client, the device (private_key_jwt,
//   client_credentials only), and on the same origin the application directory
//   "/applications/.well-known?limit=1000", which answers only to a valid bearer token;
// - on a second port the statistics service: POST "/v1/a/stats/performance",
//   "/v1/a/stats/software" and "/v1/a/stats/properties", each checked against the
//   provider's issued tokens (valid, of this client, used once), recorded and
//   answered 201; and below "/control/" (on CONTROL_PORT, the statistics
//   service's own port unless --https) a small API that the tests use to read
//   what was received and to make the peers misbehave.
//
// Usage: node peers.mjs --enrol DIR [--https [--chain]] [--address IP] [--summaries] [--ready-file PATH]
//                       [--exit-with-stdin]
//        node peers.mjs --client-id UUID --public-key PEM_PATH [...]
//
// With --enrol the peers enrol a throw-away device first: they generate its RSA
// key (DIR/private.pem, PKCS#8) and write its identity file (DIR/device.yml)
// naming this provider. The first line on standard output is one JSON object
// with the ports and paths; with --ready-file the same values are also written as
// shell assignments. With --summaries every submission is also printed as one
// line on standard output. With --exit-with-stdin the peers end when their
// standard input closes, so a test runner that dies takes them along. With
// --https both servers speak TLS with a certificate of a CA made for the run;
// the ready record's `ca_bundle` (CA_BUNDLE) is the system's trust bundle with
// that CA appended, for the agent's SSL_CERT_FILE; with --chain (or
// --tls-chain) the server certificate comes from an intermediate CA and the
// servers send both. With --address the provider and the statistics service
// listen on that address (an address of a network namespace of the link lab)
// and the certificate names it; the control API of an HTTPS run stays on
// 127.0.0.1. With --https, --tls-session-timeout SECONDS sets their sessions'
// and tickets' lifetime, and --tls-no-tickets switches session tickets off.

import * as crypto from 'node:crypto';
import * as fs from 'node:fs';
import * as http from 'node:http';
import * as https from 'node:https';
import * as os from 'node:os';
import * as path from 'node:path';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

import { monotonicMs } from './clock.mjs';
import { deviceConfigText, deviceFields, enrolDevice, newRsaKey } from './device.mjs';
import { makeLoopbackTls } from './tls.mjs';

export const STATS_PATHS = {
  '/v1/a/stats/performance': 'performance',
  '/v1/a/stats/software': 'software',
  '/v1/a/stats/properties': 'properties',
};

const DIRECTORY_PATH = '/applications/.well-known';

function listen(server, address = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, address, () => resolve(server.address().port));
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

// With `tlsDir` the identity provider and the statistics service speak HTTPS
// with a certificate of a CA made in that folder (its `ca-bundle.crt` is the
// system bundle plus that CA), and the control API moves to a plain-HTTP port
// of its own; otherwise all is plain HTTP and the control API is on the
// statistics service's port. `address` is where the provider and the
// statistics service listen (with TLS only), `chain` a two-certificate chain.
// `tlsSessions` shapes the HTTPS servers' session resumption: `timeoutS` (the
// lifetime of the sessions and TLS 1.3 tickets they issue; Node's default is
// 300 s) and `tickets: false` (no session tickets, so no session can be
// resumped).
// `clockToleranceS` is how far the device's clock may be from the
// provider's: a device whose clock runs ten times too fast (the shifted
// clock of the end-to-end suite) needs hours.
export async function startPeers({ clientId, publicJwk, summaries = false, log = console.log, tlsDir = null, clockToleranceS = 15, address = '127.0.0.1', chain = false, tlsSessions = {} }) {
  const state = {
    submissions: [], // { seq, at (monotonic ms), wall (Date.now at arrival), kind, ... }
    oidcRequests: [],
    assertions: [], // accepted client assertions: { jti, iss, aud, at, assertion }
    issuedTokens: [], // access token values in issue order
    tokenUses: new Map(), // token value -> uses (directory and statistics service together)
    failNext: new Map(), // stats path -> [{ status }...]
    statsOutage: null, // while set, the status every submission gets (the fleet benchmark's outage)
    tokenOutage: false,
    hanging: new Set(), // paths (statistics service or provider) whose requests are taken in and never answered
    held: [], // the responses held open for them
    directoryHasStats: true,
    statsHost: null, // the directory's host name for "stats-api"; null: the statistics service's own
    statsConnections: [], // { at }: every connection the statistics service took in
    statsRequests: [], // { method, path, at }: every request it read, controls aside
    tlsHandshakes: [], // { server: 'oidc' | 'stats', resumed, at }: every TLS handshake done
  };

  const tls = tlsDir ? makeLoopbackTls(tlsDir, { address, chain }) : null;
  const host = tls ? address : '127.0.0.1';
  const scheme = tls ? 'https' : 'http';
  const tlsOptions = () => ({
    key: tls.key,
    cert: tls.cert,
    ...(tlsSessions.timeoutS ? { sessionTimeout: tlsSessions.timeoutS } : {}),
    ...(tlsSessions.tickets === false ? { secureOptions: crypto.constants.SSL_OP_NO_TICKET } : {}),
  });
  const makeServer = () => (tls ? https.createServer(tlsOptions()) : http.createServer());
  const oidcServer = makeServer();
  const statsServer = makeServer();
  const controlServer = tls ? http.createServer() : null;
  const oidcPort = await listen(oidcServer, host);
  const statsPort = await listen(statsServer, host);
  const controlPort = controlServer ? await listen(controlServer) : statsPort;
  const origin = `${scheme}://${host}:${oidcPort}`;
  const issuer = `${origin}/oidc`;

  // The identity provider with a signing key of its own. A restart (a control
  // below) replaces it by a new instance with a new key and an empty store, as
  // a real provider restarted with rotated keys and in-memory state would be.
  function makeProvider() {
    const providerKey = newRsaKey().privateKey;
    const kid = `e2e-${(state.providerGeneration ?? 0) + 1}`;
    const instance = new Provider(issuer, {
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
      jwks: { keys: [{ ...providerKey.export({ format: 'jwk' }), alg: 'RS256', use: 'sig', kid }] },
      cookies: { keys: [crypto.randomBytes(16).toString('hex')] },
      ttl: { ClientCredentials: 600 },
      clockTolerance: clockToleranceS,
    });
    instance.on('grant.success', (ctx) => {
      const assertion = ctx.oidc.params?.client_assertion;
      const claims = decodeJwtPart(assertion, 1) ?? {};
      state.assertions.push({ jti: claims.jti, iss: claims.iss, aud: claims.aud, at: monotonicMs(), assertion });
      if (ctx.body?.access_token) state.issuedTokens.push(ctx.body.access_token);
    });
    return instance;
  }
  let provider = makeProvider();
  let providerCallback = provider.callback();
  state.providerGeneration = 1;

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
        hostname: state.statsHost ?? `${host}:${statsPort}`,
        client_identifier: 'stats-api',
      });
    }
    return { applications, total: applications.length };
  }

  oidcServer.on('request', async (req, res) => {
    const url = new URL(req.url, origin);
    state.oidcRequests.push({ method: req.method, path: url.pathname, at: monotonicMs() });
    try {
      if (state.hanging.has(url.pathname)) {
        // Taken in and never answered, as on the statistics service.
        state.held.push(res);
        return undefined;
      }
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
          stats_connections: state.statsConnections,
          stats_requests: state.statsRequests,
          tls_handshakes: state.tlsHandshakes,
        });
      case 'POST /control/fail': {
        // { path, count, status }: the next `count` submissions to `path` get `status`.
        const queue = state.failNext.get(args.path) ?? [];
        for (let i = 0; i < (args.count ?? 1); i += 1) queue.push(args.status ?? 503);
        state.failNext.set(args.path, queue);
        return sendJson(res, 200, { queued: queue.length });
      }
      case 'POST /control/stats-outage':
        // { status }: every submission is answered `status` until a call without one.
        state.statsOutage = args.status ?? null;
        return sendJson(res, 200, { stats_outage: state.statsOutage });
      case 'POST /control/token-outage':
        state.tokenOutage = Boolean(args.on);
        return sendJson(res, 200, { token_outage: state.tokenOutage });
      case 'POST /control/hang': {
        // { path, on }: requests to `path` are read and never answered while on.
        if (args.on) state.hanging.add(args.path);
        else state.hanging.delete(args.path);
        if (state.hanging.size === 0) for (const held of state.held.splice(0)) held.destroy();
        return sendJson(res, 200, { hanging: [...state.hanging] });
      }
      case 'POST /control/restart-provider':
        provider = makeProvider();
        providerCallback = provider.callback();
        state.providerGeneration += 1;
        return sendJson(res, 200, { generation: state.providerGeneration });
      case 'POST /control/directory':
        // { stats_api, stats_host }: whether "stats-api" is listed, and the
        // host name it is listed with (null: the statistics service's own).
        state.directoryHasStats = Boolean(args.stats_api);
        state.statsHost = args.stats_host ?? null;
        return sendJson(res, 200, { stats_api: state.directoryHasStats, stats_host: state.statsHost });
      default:
        return sendJson(res, 404, { error: 'no such control' });
    }
  }

  controlServer?.on('request', async (req, res) => {
    try {
      const url = new URL(req.url, `http://127.0.0.1:${controlPort}`);
      if (url.pathname.startsWith('/control/')) return await control(req, res, url);
      return sendJson(res, 404, { error: 'not_found' });
    } catch (err) {
      return sendJson(res, 500, { error: String(err?.message ?? err) });
    }
  });

  for (const [name, server] of [['oidc', oidcServer], ['stats', statsServer]]) {
    if (tls) server.on('secureConnection', (socket) => state.tlsHandshakes.push({ server: name, resumed: socket.isSessionReused(), at: monotonicMs() }));
  }
  // With TLS a connection counts once its handshake is done.
  statsServer.on(tls ? 'secureConnection' : 'connection', () => state.statsConnections.push({ at: monotonicMs() }));
  statsServer.on('request', async (req, res) => {
    const url = new URL(req.url, `${scheme}://${host}:${statsPort}`);
    try {
      if (!controlServer && url.pathname.startsWith('/control/')) return await control(req, res, url);
      state.statsRequests.push({ method: req.method, path: url.pathname, at: monotonicMs() });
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
      if (state.hanging.has(url.pathname)) {
        // Taken in and never answered, until the hang ends (then the connection is cut).
        entry.status = 'hung';
        state.submissions.push(entry);
        state.held.push(res);
        return undefined;
      }
      const queue = state.failNext.get(url.pathname);
      if (!check.ok) entry.status = 401;
      else if (parsed === null) entry.status = 400;
      else if (queue?.length) entry.status = queue.shift();
      else if (state.statsOutage) entry.status = state.statsOutage;
      state.submissions.push(entry);
      if (summaries) log(summary(entry));
      if (entry.status === 201) return sendJson(res, 201, { id: crypto.randomUUID() });
      return sendJson(res, entry.status, { error: check.ok ? 'rejected by the test' : check.reason });
    } catch (err) {
      sendJson(res, 500, { error: String(err?.message ?? err) });
    }
  });

  const servers = [oidcServer, statsServer, controlServer].filter(Boolean);
  return {
    oidcPort,
    statsPort,
    controlPort,
    origin,
    issuer,
    caBundle: tls?.bundle ?? null,
    close() {
      for (const server of servers) {
        server.closeAllConnections?.();
        server.close();
      }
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
      https: { type: 'boolean', default: false },
      chain: { type: 'boolean', default: false },
      address: { type: 'string', default: '127.0.0.1' },
      'clock-tolerance': { type: 'string', default: '15' },
      'tls-chain': { type: 'boolean', default: false },
      'tls-session-timeout': { type: 'string' },
      'tls-no-tickets': { type: 'boolean', default: false },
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

  // The CA of an HTTPS run lives beside the device, or in a folder of its own.
  const tlsDir = values.https
    ? (values.enrol ? path.join(values.enrol, 'tls') : fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-peers-tls-')))
    : null;
  const tlsSessions = {
    timeoutS: values['tls-session-timeout'] ? Number(values['tls-session-timeout']) : undefined,
    tickets: !values['tls-no-tickets'],
  };
  const peers = await startPeers({ clientId, publicJwk, summaries: values.summaries, tlsDir,
    clockToleranceS: Number(values['clock-tolerance']), address: values.address,
    chain: values.chain || values['tls-chain'], tlsSessions });
  const ready = {
    oidc_port: peers.oidcPort,
    stats_port: peers.statsPort,
    control_port: peers.controlPort,
    issuer: peers.issuer,
    host: peers.origin,
    client_id: clientId,
    ca_bundle: peers.caBundle,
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
      `CONTROL_PORT=${ready.control_port}`,
    ];
    if (ready.ca_bundle) lines.push(`CA_BUNDLE=${ready.ca_bundle}`);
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
