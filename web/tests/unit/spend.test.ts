import { describe, expect, it } from "vitest";
import {
  alertLevel,
  moneyText,
  pressureText,
  providerSpend,
  remaining,
  runwayText,
  spend,
  spendRatio,
  thresholdReached,
  UNKNOWN_SPEND,
  usedText,
} from "../../src/telemetry/spend";

describe("spend arithmetic", () => {
  it.each([
    [spend(50), 100, false],
    [spend(100), 100, true],
    [spend(120, true), 100, true],
    [spend(40, true), 100, null],
    [UNKNOWN_SPEND, 100, null],
    [spend(500), 0, false],
    [spend(500), -1, false],
    [spend(500), null, false],
  ])("threshold reached: %j against %s -> %s", (value, threshold, expected) => {
    expect(thresholdReached(value, threshold)).toBe(expected);
  });

  it.each([
    [spend(40, true), 100, 0.4, { amount: 60, ceiling: true }, "≥40.0%"],
    [spend(40), 100, 0.4, { amount: 60, ceiling: false }, "40.0%"],
    [spend(150, true), 100, 1, { amount: 0, ceiling: false }, "100.0%"],
    [spend(12.345), 200, 0.061725, { amount: 187.655, ceiling: false }, "6.2%"],
    [UNKNOWN_SPEND, 100, null, { amount: null, ceiling: false }, "--"],
    [spend(10), 0, null, { amount: 0, ceiling: false }, "--"],
  ])("%j of %s: ratio, remaining, pressure", (value, limit, ratio, left, pressure) => {
    const r = spendRatio(value, limit);
    if (ratio === null) expect(r).toBeNull();
    else expect(r).toBeCloseTo(ratio, 9);
    const rem = remaining(value, limit);
    expect(rem.ceiling).toBe(left.ceiling);
    if (left.amount === null) expect(rem.amount).toBeNull();
    else expect(rem.amount).toBeCloseTo(left.amount, 9);
    expect(pressureText(value, limit)).toBe(pressure);
  });

  it.each([
    [null, "--"],
    [undefined, "--"],
    [Number.NaN, "--"],
    [0, "$0.00"],
    [0.003, "<$0.01"],
    [0.005, "$0.01"],
    [-0.002, "$0.00"],
    [-3.5, "-$3.50"],
    [1234.567, "$1,234.57"],
    [40, "$40.00"],
  ])("money text of %s is %s", (amount, text) => {
    expect(moneyText(amount as number)).toBe(text);
  });

  it.each([
    [
      { cost: 2.5, total_cost: 9 },
      { amount: 2.5, partial: false },
    ],
    [
      { total_cost: 9, cost_partial: true },
      { amount: 9, partial: true },
    ],
    [
      { cost: "2.5", total_cost: null },
      { amount: null, partial: false },
    ],
    [{ cost_partial: "yes" }, { amount: null, partial: false }],
    [{ cost_partial: true }, { amount: null, partial: true }],
  ])("provider spend of %j", (figures, expected) => {
    expect(providerSpend(figures)).toEqual(expected);
  });

  it("used text is -- only when unknown", () => {
    expect(usedText(UNKNOWN_SPEND)).toBe("--");
    expect(usedText(spend(0))).toBe("$0.00");
  });

  it.each([
    [{ amount: 60, ceiling: false }, spend(0), "STABLE"],
    [{ amount: 60, ceiling: false }, spend(0, true), "--"],
    [{ amount: 0, ceiling: false }, spend(5), "0d"],
    [{ amount: null, ceiling: false }, spend(5), "--"],
    [{ amount: 60, ceiling: false }, UNKNOWN_SPEND, "--"],
    [{ amount: 60, ceiling: false }, spend(4), "15d"],
    [{ amount: 60, ceiling: false }, spend(8), "7.5d"],
    [{ amount: 60, ceiling: true }, spend(8), "≤7.5d"],
    [{ amount: 100, ceiling: false }, spend(3, true), "≤33d"],
    [{ amount: 39.9, ceiling: false }, spend(4), "10.0d"],
  ])("runway with %j remaining and daily %j is %s", (left, daily, text) => {
    expect(runwayText(left, daily)).toBe(text);
  });

  it.each([
    [spend(100), 100, 80, true, "limit"],
    [spend(85), 100, 80, true, "warning"],
    [spend(85), 100, 0, true, null],
    [spend(40, true), 100, 80, true, null],
    [spend(100), 100, 80, false, null],
    [spend(100), 0, 80, true, null],
    [UNKNOWN_SPEND, 100, 80, true, null],
  ])(
    "alert level of %j against %s/%s (enforced %s) is %s",
    (value, limit, warning, enforced, level) => {
      expect(alertLevel(value, limit, warning, enforced)).toBe(level);
    },
  );
});
