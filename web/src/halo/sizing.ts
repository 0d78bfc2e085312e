// Size thresholds on the window's smaller side, in logical pixels.
export type LabelMode = "full" | "compact" | "none";

export function labelMode(minSide: number): LabelMode {
  if (minSide >= 140) return "full";
  if (minSide >= 110) return "compact";
  return "none";
}

export const showsMenu = (minSide: number) => minSide >= 100;
