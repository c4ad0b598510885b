// The clock the end-to-end suite measures and orders by: CLOCK_MONOTONIC in
// milliseconds, which is one clock for every process on the machine (the test
// runner, the peers and the agent's timestamps all compare). The wall clock is
// not used for that: a virtual machine's clock can be stepped while the suite
// runs, and a deadline on it then passes in an instant (a step of two minutes
// made a peer that was 0.2 s into its start look as if it had stalled).
export function monotonicMs() {
  return Number(process.hrtime.bigint() / 1_000_000n);
}
