import { describe, expect, it } from "vitest";
import { readSpend, UNREACHABLE_TEXT } from "../../src/sharedLedger/model";

const connected = {
  enabled: true,
  state: "connected",
  machine: "laptop",
  complete: false,
  machines: [
    {
      machine: "build-1",
      spend_usd: 12.5,
      partial: false,
      this_machine: false,
      local_only_rows: 0,
    },
    {
      machine: "laptop",
      spend_usd: 3.25,
      partial: true,
      this_machine: true,
      local_only_usd: 0.75,
      local_only_rows: 2,
    },
  ],
  total: { spend_usd: 15.75, partial: true },
  local_only: { rows: 2, spend_usd: 0.75 },
  this_machine_local: { spend_usd: 3.25, partial: true },
  limits: [{ label: "Global", window: "tarn_month", limit: 100, spend_usd: 15, reserved_usd: 0.5 }],
};

describe("shared ledger spend", () => {
  it("shows every machine and the whole, marking what is local only", () => {
    const m = readSpend(connected);
    expect(m.banner).toBeNull();
    expect(m.totalText).toBe("≥$15.75");
    expect(m.totalNote).toContain(
      "$0.75 from this machine not yet in the shared ledger (local only)",
    );
    expect(m.machines.map((r) => [r.machine, r.spendText, r.localOnlyText])).toEqual([
      ["build-1", "$12.50", null],
      ["laptop", "≥$3.25", "$0.75 local only"],
    ]);
    expect(m.limits[0]).toMatchObject({
      window: "Tarn month",
      spendText: "$15.00",
      reservedText: "$0.50",
    });
  });

  it("never shows a whole figure while the ledger cannot be reached", () => {
    const m = readSpend({
      ...connected,
      state: "unreachable",
      detail: "no answer from the server in time",
      machines: [],
      total: null,
      local_only: { rows: 3, spend_usd: 1 },
    });
    expect(m.banner).toBe(`${UNREACHABLE_TEXT}: no answer from the server in time`);
    expect(m.totalText).toBe("unknown");
    expect(m.machines).toEqual([]);
    expect(m.totalNote).toBe(
      "Other machines' spend cannot be read now. This machine alone: ≥$3.25 (local only), 3 calls waiting to be sent.",
    );
  });

  it("a failed request or a ledger that is off shows no figure", () => {
    const failed = readSpend(null, "Backend unreachable");
    expect(failed.totalText).toBe("unknown");
    expect(failed.banner).toContain("Backend unreachable");
    const off = readSpend({ enabled: false, state: "off", this_machine_local: { spend_usd: 2 } });
    expect(off.enabled).toBe(false);
    expect(off.banner).toBeNull();
    expect(off.machines).toEqual([]);
  });
});
