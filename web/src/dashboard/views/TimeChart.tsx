import { useEffect, useMemo, useRef, useState } from "react";
import type uPlot from "uplot";
import { moneyText } from "../../telemetry/spend";
import { dailySpendSeries } from "../series";

export interface ChartSeries {
  label: string;
  color: string;
  values: (number | null)[];
  /** Points whose value is only a known floor (shown with "≥" on hover). */
  partial?: boolean[];
  /** "y" (left axis) or "y2" (right axis). */
  scale?: "y" | "y2";
}

export interface TimeChartProps {
  title: string;
  /** Slot starts in milliseconds. */
  x: number[];
  series: ChartSeries[];
  kind: "bars" | "line";
  format: (v: number) => string;
  /** Shorter labels for the value axis (e.g. "4k tok"); the hover keeps the full value. */
  axisFormat?: (v: number) => string;
  /** Formats the right axis when a series uses it. */
  format2?: (v: number) => string;
  /** Whether a tick names days or clock times. */
  step: "day" | "hour";
  height?: number;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** Tick and hover labels in the user's own time zone. */
export function localTick(ms: number, step: "day" | "hour"): string {
  const d = new Date(ms);
  const day = `${d.toLocaleString("en-US", { month: "short" })} ${d.getDate()}`;
  return step === "day" ? day : `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** "950 tok", "4.5k tok", "1.2M tok": value-axis labels that fit. */
export function compactTokens(v: number): string {
  const a = Math.abs(v);
  if (a >= 1e6) return `${+(v / 1e6).toFixed(1)}M tok`;
  if (a >= 1e3) return `${+(v / 1e3).toFixed(1)}k tok`;
  return `${Math.round(v)} tok`;
}

export function hoverStamp(ms: number, step: "day" | "hour"): string {
  const d = new Date(ms);
  const date = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return step === "day" ? date : `${date} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/**
 * A time chart with a local-time axis, a value axis and the values of the hovered slot, drawn
 * by a small charting library that is fetched only when a chart is first shown.
 */
export function TimeChart(props: TimeChartProps) {
  const box = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState(false);
  const { title, x, series, kind, format, axisFormat, format2, step, height = 220 } = props;

  useEffect(() => {
    let plot: uPlot | null = null;
    let observer: ResizeObserver | null = null;
    let alive = true;
    void Promise.all([import("uplot"), import("uplot/dist/uPlot.min.css")])
      .then(([mod]) => {
        const el = box.current;
        if (!alive || !el) return;
        const UPlot = mod.default;
        const secs = x.map((ms) => ms / 1000);
        const bars = kind === "bars" ? UPlot.paths.bars!({ size: [0.7, 48] }) : undefined;
        const axisColor = "#94A3B8";
        const grid = { stroke: "rgba(148,163,184,0.12)", width: 1 };
        const opts: uPlot.Options = {
          width: Math.max(280, el.clientWidth),
          height,
          // Local time: the library renders Date objects in the browser's zone.
          tzDate: (ts) => new Date(ts * 1000),
          scales: {
            // Bars stand on their slot's start: half a slot either side keeps the first and the
            // last one whole.
            x:
              kind === "bars"
                ? {
                    time: true,
                    range: (_u, min, max) => {
                      const half = (step === "day" ? 86_400 : 3_600) / 2;
                      return [min - half, max + half];
                    },
                  }
                : { time: true },
            y: { range: (_u, _min, max) => [0, max > 0 ? max * 1.1 : 1] },
          },
          axes: [
            {
              stroke: axisColor,
              grid,
              values: (_u, ticks) => ticks.map((t) => localTick(t * 1000, step)),
            },
            {
              stroke: axisColor,
              grid,
              size: 84,
              values: (_u, ticks) => ticks.map((t) => (axisFormat ?? format)(t)),
            },
            ...(format2
              ? [
                  {
                    scale: "y2",
                    side: 1 as const,
                    stroke: axisColor,
                    grid: { show: false },
                    size: 84,
                    values: (_u: uPlot, ticks: number[]) => ticks.map((t) => format2(t)),
                  },
                ]
              : []),
          ],
          series: [
            { label: "Time", value: (_u, v) => (v == null ? "--" : hoverStamp(v * 1000, step)) },
            ...series.map((s) => ({
              label: s.label,
              stroke: s.color,
              fill: kind === "bars" ? `${s.color}99` : `${s.color}22`,
              width: kind === "bars" ? 0 : 2,
              scale: s.scale ?? "y",
              paths: bars,
              points: { show: false },
              value: (_u: uPlot, v: number | null, _si: number, idx: number | null) =>
                v == null
                  ? "--"
                  : `${idx !== null && s.partial?.[idx] ? "≥" : ""}${(s.scale === "y2" && format2 ? format2 : format)(v)}`,
            })),
          ],
          legend: { live: true },
          cursor: { points: { show: kind !== "bars" } },
        };
        plot = new UPlot(opts, [secs, ...series.map((s) => s.values)], el);
        observer = new ResizeObserver(() =>
          plot?.setSize({ width: Math.max(280, el.clientWidth), height }),
        );
        observer.observe(el);
      })
      .catch(() => alive && setFailed(true));
    return () => {
      alive = false;
      observer?.disconnect();
      plot?.destroy();
    };
  }, [x, series, kind, format, axisFormat, format2, step, height]);

  return (
    <figure className="time-chart" aria-label={title} data-testid="time-chart">
      <div ref={box} />
      {failed && <p className="muted">The chart could not be drawn.</p>}
    </figure>
  );
}

/** The spending rows as bars per local day, with floors marked on hover. */
export function DailySpendChart({
  rows,
  empty,
}: {
  rows: Record<string, unknown>[];
  empty: string;
}) {
  const daily = useMemo(() => dailySpendSeries(rows), [rows]);
  const series = useMemo<ChartSeries[]>(
    () => [{ label: "Spend", color: "#22D3EE", values: daily.values, partial: daily.partial }],
    [daily],
  );
  if (!daily.x.length) return <p className="muted">{empty}</p>;
  return (
    <TimeChart
      title="Spend per day"
      x={daily.x}
      series={series}
      kind="bars"
      format={moneyText}
      step="day"
    />
  );
}
