// Spend values carry a "partial" flag: some contributing rows had no known cost, so the amount is
// only a floor. Every rule below keeps that distinction instead of treating unknown as zero.
export interface SpendValue {
  amount: number | null;
  partial: boolean;
}

export const UNKNOWN_SPEND: SpendValue = Object.freeze({ amount: null, partial: false });

export function spend(amount: number | null | undefined, partial = false): SpendValue {
  if (typeof amount !== "number" || !Number.isFinite(amount)) return UNKNOWN_SPEND;
  return { amount, partial: Boolean(partial) };
}

/** true / false, or null when it cannot be known. */
export function thresholdReached(
  value: SpendValue,
  threshold: number | null | undefined,
): boolean | null {
  if (typeof threshold !== "number" || !(threshold > 0)) return false;
  if (value.amount === null) return null;
  if (value.amount >= threshold) return true;
  return value.partial ? null : false;
}

export function spendRatio(value: SpendValue, limit: number): number | null {
  if (!(limit > 0) || value.amount === null) return null;
  return Math.min(value.amount / limit, 1);
}

export interface Remaining {
  amount: number | null;
  /** The true remaining is at most this (the spend is only a floor). */
  ceiling: boolean;
}

export function remaining(value: SpendValue, limit: number): Remaining {
  if (value.amount === null) return { amount: null, ceiling: false };
  const left = Math.max(0, limit - value.amount);
  return { amount: left, ceiling: value.partial && left > 0 };
}

/** A provider's figures carry their spend as `cost`, or as `total_cost` in older answers. */
export function providerSpend(figures: Record<string, unknown>): SpendValue {
  const amount =
    typeof figures.cost === "number"
      ? figures.cost
      : typeof figures.total_cost === "number"
        ? figures.total_cost
        : null;
  return { amount, partial: figures.cost_partial === true };
}

export function moneyText(amount: number | null | undefined): string {
  if (typeof amount !== "number" || !Number.isFinite(amount)) return "--";
  if (amount > 0 && amount < 0.005) return "<$0.01";
  const value = Math.abs(amount) < 0.005 ? 0 : amount;
  const text = Math.abs(value).toLocaleString("en-US", {
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
  });
  return `${value < 0 ? "-" : ""}$${text}`;
}

export const usedText = (value: SpendValue): string =>
  value.amount === null ? "--" : moneyText(value.amount);

/** The used text with the "≥" mark of a known floor, as every place that shows spend needs it. */
export const floorText = (value: SpendValue): string =>
  value.amount === null ? "--" : `${value.partial ? "≥" : ""}${moneyText(value.amount)}`;

/** What is left of a limit, "≤" marked when the spend behind it is only a floor. */
export const remainingText = (left: Remaining): string =>
  left.amount === null ? "--" : `${left.ceiling ? "≤" : ""}${moneyText(left.amount)}`;

/**
 * One call's cost: whole cents as everywhere, smaller amounts to two significant digits
 * ("$0.000035"), so a tiny cost reads as itself rather than "$0.00" or "<$0.01"; "≥" marks a floor.
 */
export function callCostText(value: SpendValue): string {
  const a = value.amount;
  if (a === null) return "--";
  const text =
    a > 0 && a < 0.01
      ? `$${Number(a.toPrecision(2)).toFixed(Math.max(2, 1 - Math.floor(Math.log10(a))))}`
      : moneyText(a);
  return `${value.partial ? "≥" : ""}${text}`;
}

/** How far a spend is past its limit ("over by $33.50"), or null while it is within it. */
export function overText(value: SpendValue, limit: number): string | null {
  if (!(limit > 0) || value.amount === null || value.amount <= limit) return null;
  // A floor is never rounded up: "≥" must stay true.
  const ratio = (value.amount / limit) * 100;
  const pct = value.partial ? Math.floor(ratio) : Math.round(ratio);
  return `over by ${value.partial ? "≥" : ""}${moneyText(value.amount - limit)} (${value.partial ? "≥" : ""}${pct}% of the limit)`;
}

export function pressureText(value: SpendValue, limit: number): string {
  const ratio = spendRatio(value, limit);
  if (ratio === null) return "--";
  return `${value.partial && ratio < 1 ? "≥" : ""}${(ratio * 100).toFixed(1)}%`;
}

export function runwayText(left: Remaining, daily: SpendValue): string {
  if (left.amount === null || daily.amount === null) return "--";
  if (left.amount <= 0) return "0d";
  if (daily.amount === 0) return daily.partial ? "--" : "STABLE";
  const days = left.amount / daily.amount;
  const text = days >= 10 ? days.toFixed(0) : days.toFixed(1);
  return `${left.ceiling || daily.partial ? "≤" : ""}${text}d`;
}

export type AlertLevel = "limit" | "warning" | null;

export function alertLevel(
  value: SpendValue,
  limit: number,
  warning: number,
  enforcement: boolean,
): AlertLevel {
  if (!enforcement || !(limit > 0)) return null;
  if (thresholdReached(value, limit) === true) return "limit";
  if (warning > 0 && thresholdReached(value, warning) === true) return "warning";
  return null;
}
