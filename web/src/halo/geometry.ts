// The rings on a 240 × 240 view box, angles clockwise from twelve o'clock.
export const CENTER = 120;
export const ARC_START = 150;
export const ARC_SWEEP = 240;

export interface RingStyle {
  radius: number;
  stroke: number;
  dash: string | null;
  cap: "round" | "butt";
  mark: "bead" | "reticle";
  outerDot: number;
  innerDot: number;
  glowRadius: number;
  glowStrength: number;
  railStroke: number;
  railAlpha: number;
}

export const RINGS: readonly RingStyle[] = [
  {
    radius: 98,
    stroke: 5.5,
    dash: null,
    cap: "round",
    mark: "bead",
    outerDot: 3.6,
    innerDot: 1.7,
    glowRadius: 3,
    glowStrength: 1,
    railStroke: 1.4,
    railAlpha: 0.095,
  },
  {
    radius: 74,
    stroke: 3,
    dash: "5 4",
    cap: "butt",
    mark: "reticle",
    outerDot: 4.4,
    innerDot: 1.3,
    glowRadius: 2,
    glowStrength: 0.55,
    railStroke: 1.1,
    railAlpha: 0.075,
  },
  {
    radius: 54,
    stroke: 2,
    dash: "1 7",
    cap: "round",
    mark: "bead",
    outerDot: 2.6,
    innerDot: 1,
    glowRadius: 2,
    glowStrength: 0.35,
    railStroke: 0.9,
    railAlpha: 0.06,
  },
];

export const RAIL_FACTOR: Record<string, number> = {
  armed: 1.6,
  standby: 1.9,
  offline: 0.8,
  connecting: 0.8,
  unavailable: 0.55,
  sim: 1,
};

export const railAlpha = (ring: RingStyle, kind: string) =>
  Math.min(0.2, ring.railAlpha * (RAIL_FACTOR[kind] ?? 1));

export function point(radius: number, degrees: number): [number, number] {
  const a = (degrees * Math.PI) / 180;
  return [CENTER + radius * Math.sin(a), CENTER - radius * Math.cos(a)];
}

export function arcPath(radius: number, from: number, to: number): string {
  const [x0, y0] = point(radius, from);
  const [x1, y1] = point(radius, to);
  const large = to - from > 180 ? 1 : 0;
  const f = (n: number) => n.toFixed(2);
  return `M ${f(x0)} ${f(y0)} A ${radius} ${radius} 0 ${large} 1 ${f(x1)} ${f(y1)}`;
}

/** One frame of motion: 8 % of the remaining distance, snapping once within 0.002. */
export function stepRatio(shown: number, target: number): number {
  const d = target - shown;
  if (Math.abs(d) <= 0.002) return target;
  return shown + d * 0.08;
}

export const glowLevel = (phase: number) => 0.1 + 0.1 * (0.5 + 0.5 * Math.sin(phase));
