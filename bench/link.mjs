// One link of the link table (bench/link.sh): runs the device on the link
// that tests/linklab/link.sh built (this process runs in its peers'
// namespace) for --run seconds, with an optional outage of the link, and
// prints one JSON line of figures: starts, records delivered against those
// the run's length calls for, the time to the first delivery, bytes on the
// device's interface per performance cycle, tokens per delivered record.
//
// Usage: tests/linklab/link.sh --rtt MS --loss P -- node bench/link.mjs --name TEXT --run S
//        [--restart-delay S] [--outage-after S --outage S]

import { parseArgs } from 'node:util';

import { Scope, monotonicMs, sleep } from '../tests/e2e/harness.mjs';
import { deviceBytes, setOutage, startDevice } from '../tests/linklab/device.mjs';

const PERFORMANCE_PERIOD_MS = 300_000;

const { values } = parseArgs({
  options: {
    name: { type: 'string', default: 'link' },
    run: { type: 'string', default: '900' },
    'restart-delay': { type: 'string', default: '30' },
    'outage-after': { type: 'string', default: '120' },
    outage: { type: 'string', default: '0' },
  },
});
const runMs = Number(values.run) * 1000;
const outageMs = Number(values.outage) * 1000;
const outageAfterMs = Number(values['outage-after']) * 1000;

const cleanups = [];
const scope = new Scope({ after: (fn) => cleanups.push(fn) });
let device;
try {
  device = await startDevice(scope, { restartDelayMs: Number(values['restart-delay']) * 1000 });
  const start = monotonicMs();
  const end = start + runMs + outageMs;
  const cycles = []; // bytes on the interface when each performance record arrived
  let outage = 'none';
  for (;;) {
    const now = monotonicMs();
    if (now >= end) break;
    if (outageMs > 0 && outage === 'none' && now - start >= outageAfterMs) {
      setOutage(true);
      outage = 'on';
    } else if (outage === 'on' && now - start >= outageAfterMs + outageMs) {
      setOutage(false);
      outage = 'over';
    }
    const performance = (await device.peers.control.submissions('performance')).filter((s) => s.status === 201);
    if (performance.length > cycles.length) cycles.push(...performance.slice(cycles.length).map(() => deviceBytes()));
    await sleep(2_000);
  }
  const state = await device.peers.control.state();
  const delivered = state.submissions.filter((s) => s.status === 201);
  const due = 2 + Math.ceil((runMs + outageMs) / PERFORMANCE_PERIOD_MS);
  const first = delivered[0];
  console.log(JSON.stringify({
    name: values.name,
    rtt_ms: Number(process.env.LINK_RTT_MS),
    run_s: (runMs + outageMs) / 1000,
    outage_s: outageMs / 1000,
    starts: device.starts.length,
    delivered: delivered.length,
    due,
    first_delivery_s: first ? Math.round((first.at - device.starts[0].at) / 100) / 10 : null,
    bytes_per_cycle: cycles.length >= 2 ? Math.round((cycles.at(-1) - cycles[0]) / (cycles.length - 1)) : null,
    tokens: state.issued_tokens.length,
    tokens_per_record: delivered.length ? Math.round((state.issued_tokens.length / delivered.length) * 100) / 100 : null,
    bytes_total: deviceBytes(),
  }));
} finally {
  await device?.stop();
  for (const fn of cleanups) await fn();
}
