import type { HaloInput } from "../../src/halo/gauges";

/** A live, polled HALO with enforcement on: 40 of a 100 budget spent, posture D5. */
export const armedLive: HaloInput = {
  liveMode: true,
  syncError: null,
  isLive: true,
  polled: true,
  enforcement: true,
  budgetLimit: 100,
  budgetSpend: 40,
  budgetSpendPartial: false,
  defconLevel: 5,
  projectSpend: 25,
  frontierContextPressure: null,
  contextGauge: null,
};
