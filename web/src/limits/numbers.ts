// Number rules shared by the policy validator and the amount fields. The backend applies the same
// rules, so a value the page accepts is never refused for its shape.
export type Unit = "dollars" | "rpm" | "tpm";

export const MAX_DOLLARS = 35184372088831.99;

export const MSG_FINITE = "Enter a finite nonnegative number.";
export const MSG_CENTS = "Use whole cents within safe currency precision.";
export const MSG_INTEGER = "Use a nonnegative safe integer for RPM/TPM.";

/** "" when the value is a valid amount for the unit, else the message. */
export function amountError(unit: Unit, v: unknown): string {
  if (typeof v !== "number" || !Number.isFinite(v) || v < 0) return MSG_FINITE;
  if (unit === "dollars") {
    if (v > MAX_DOLLARS || Math.round(v * 100) / 100 !== v) return MSG_CENTS;
    return "";
  }
  return Number.isSafeInteger(v) ? "" : MSG_INTEGER;
}

export const floorCents = (v: number): number => Math.floor(v * 100 + 1e-9) / 100;

export type Parsed = { ok: true; value: number } | { ok: false; message: string };

/** A typed amount: plain decimal, whole cents, and exactly representable. */
export function parseAmount(unit: Unit, text: string): Parsed {
  const t = text.trim();
  if (unit !== "dollars") {
    if (!/^\d+$/.test(t) || !Number.isSafeInteger(Number(t)))
      return { ok: false, message: MSG_INTEGER };
    return { ok: true, value: Number(t) };
  }
  const m = /^(\d+)(?:\.(\d*))?$/.exec(t) ?? /^()\.(\d+)$/.exec(t);
  if (!m) return { ok: false, message: "Enter a decimal currency value." };
  const fraction = (m[2] ?? "").replace(/0+$/, "");
  if (fraction.length > 2) return { ok: false, message: "Use whole cents." };
  const value = Number(t);
  if (!(value <= MAX_DOLLARS)) return { ok: false, message: MSG_CENTS };
  // The cents written must survive the trip through a double.
  const whole = (m[1] ?? "").replace(/^0+(?=\d)/, "") || "0";
  if (value.toFixed(2) !== `${whole}.${fraction.padEnd(2, "0")}`)
    return {
      ok: false,
      message: "This amount cannot preserve its exact cents. Use a smaller value.",
    };
  return { ok: true, value };
}

export function warningCeilingError(warning: number, limit: number): string {
  return warning > limit ? `Warning must not exceed the configured ceiling (${limit}).` : "";
}
