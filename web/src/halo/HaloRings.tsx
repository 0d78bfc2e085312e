import { useEffect, useRef, useState, type CSSProperties } from "react";
import type { GaugeReading } from "./gauges";
import {
  ARC_START,
  ARC_SWEEP,
  arcPath,
  CENTER,
  glowLevel,
  point,
  railAlpha,
  RINGS,
  stepRatio,
} from "./geometry";

interface Props {
  readings: GaugeReading[];
  reduced: boolean;
  hover: boolean;
  live: boolean;
  loading?: boolean;
  center?: GaugeReading;
  label?: string;
  compactLabel?: boolean;
}

// At rest only the glow and the live dot breathe. They sit on layers of their own whose opacity a
// CSS animation drives, so the compositor fades them and the page neither runs script nor
// repaints its SVG while the figures hold still. One breath: the sine the glow follows, 0.012 rad
// per 60 Hz frame.
export const BREATH_PERIOD_S = (2 * Math.PI) / (0.012 * 60);
// The glow's stroke at the top of a breath; its layer's opacity carries the sine (0.1 to 0.2).
const GLOW_PEAK = glowLevel(Math.PI / 2);

function useShownRatios(targets: number[], reduced: boolean): number[] {
  const [shown, setShown] = useState<number[]>(targets);
  const last = useRef<number[]>(targets);
  const key = targets.map((t) => t.toFixed(4)).join(",");
  useEffect(() => {
    if (reduced) {
      last.current = targets;
      return;
    }
    let frame = 0;
    const tick = () => {
      const next = targets.map((t, i) => stepRatio(last.current[i] ?? 0, t));
      last.current = next;
      setShown(next);
      if (next.some((v, i) => v !== targets[i])) frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
    // targets is represented by key
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, reduced]);
  return reduced ? targets : targets.map((_, i) => shown[i] ?? 0);
}

export function HaloRings({
  readings,
  reduced,
  hover,
  live,
  loading,
  center,
  label,
  compactLabel,
}: Props) {
  const targets = readings.map((r) => (r.kind === "armed" && r.ratio !== null ? r.ratio : 0));
  const shown = useShownRatios(targets, reduced);
  const rail = (r: number, stroke: number, alpha: number, key: string) => (
    <path
      key={key}
      d={arcPath(r, ARC_START, ARC_START + ARC_SWEEP)}
      fill="none"
      stroke="#ffffff"
      strokeOpacity={alpha}
      strokeWidth={stroke}
      strokeLinecap="round"
    />
  );

  if (loading)
    return (
      <svg viewBox="0 0 240 240" className="halo-svg" role="img" aria-label="HALO loading">
        {rail(RINGS[0]!.radius, RINGS[0]!.railStroke, 0.06, "rail")}
        <text
          x={CENTER}
          y={CENTER + 6}
          textAnchor="middle"
          className="halo-center"
          fontSize={18}
          fill="#a9a3c9"
        >
          HALO
        </text>
      </svg>
    );

  const still = reduced ? " still" : "";
  // Half a breath each way, begun halfway up, where the sine starts.
  const breath: CSSProperties = {
    animationDuration: `${BREATH_PERIOD_S / 2}s`,
    animationDelay: `${-BREATH_PERIOD_S / 4}s`,
  };
  return (
    <>
      <svg
        viewBox="0 0 240 240"
        className={`halo-svg halo-layer halo-glow${still}`}
        style={breath}
        aria-hidden="true"
        data-testid="halo-glow"
      >
        {readings.map((reading, i) => {
          const ring = RINGS[i]!;
          const ratio = shown[i] ?? 0;
          if (reading.kind !== "armed" || ratio <= 0.0005) return null;
          return (
            <path
              key={i}
              data-glow-ring={i}
              d={arcPath(ring.radius, ARC_START, ARC_START + ARC_SWEEP * ratio)}
              fill="none"
              stroke={reading.tone}
              strokeOpacity={GLOW_PEAK * ring.glowStrength}
              strokeWidth={ring.stroke + ring.glowRadius * 2}
              strokeLinecap="round"
            />
          );
        })}
      </svg>
      <svg viewBox="0 0 240 240" className="halo-svg halo-base" role="img" aria-label="HALO gauges">
        {hover && (
          <circle
            cx={CENTER}
            cy={CENTER}
            r={RINGS[0]!.radius + 9}
            fill="none"
            stroke="rgba(255,255,255,0.08)"
            strokeWidth={1}
          />
        )}
        {readings.map((reading, i) => {
          const ring = RINGS[i]!;
          const ratio = shown[i] ?? 0;
          const end = ARC_START + ARC_SWEEP * ratio;
          const [ex, ey] = point(ring.radius, end);
          const [sx, sy] = point(ring.radius, ARC_START);
          const armed = reading.kind === "armed";
          return (
            <g key={i} data-ring={i} data-kind={reading.kind}>
              <title>{reading.title}</title>
              {rail(ring.radius, ring.railStroke, railAlpha(ring, reading.kind), "rail")}
              {reading.kind === "standby" && (
                <circle cx={sx} cy={sy} r={ring.outerDot} fill={reading.tone} opacity={0.45} />
              )}
              {armed && ratio > 0.0005 && (
                <path
                  d={arcPath(ring.radius, ARC_START, end)}
                  fill="none"
                  stroke={reading.tone}
                  strokeWidth={ring.stroke}
                  strokeDasharray={ring.dash ?? undefined}
                  strokeLinecap={ring.cap}
                />
              )}
              {armed &&
                (ring.mark === "bead" ? (
                  <>
                    <circle cx={ex} cy={ey} r={ring.outerDot} fill={reading.tone} />
                    <circle cx={ex} cy={ey} r={ring.innerDot} fill="#ffffff" opacity={0.85} />
                  </>
                ) : (
                  <>
                    <circle
                      cx={ex}
                      cy={ey}
                      r={ring.outerDot}
                      fill="none"
                      stroke={reading.tone}
                      strokeWidth={1}
                    />
                    <circle cx={ex} cy={ey} r={ring.innerDot} fill={reading.tone} />
                  </>
                ))}
            </g>
          );
        })}
        {center && (
          <g className="halo-center" data-testid="halo-center">
            <text
              x={CENTER}
              y={CENTER + (center.kind === "armed" ? 9 : 7)}
              textAnchor="middle"
              fontSize={center.kind === "armed" ? 28 : 22}
              fill={center.kind === "unavailable" ? "#9a94bd" : center.tone}
              opacity={center.kind === "armed" || center.kind === "unavailable" ? 1 : 0.85}
            >
              {center.kind === "unavailable" ? "—" : center.display}
            </text>
            {label && (
              <text
                x={CENTER}
                y={CENTER + 28}
                textAnchor="middle"
                fontSize={compactLabel ? 8 : 9}
                letterSpacing={1.2}
                fill="#bdb7dc"
                data-testid="halo-label"
              >
                {label}
              </text>
            )}
          </g>
        )}
      </svg>
      {live && center && (
        <svg
          viewBox="0 0 240 240"
          className={`halo-svg halo-layer halo-live${still}`}
          style={breath}
          aria-hidden="true"
        >
          <circle data-live-dot cx={CENTER} cy={CENTER + 40} r={2.2} fill="#6EE7B7" />
        </svg>
      )}
    </>
  );
}
