export interface Bar {
  label: string;
  value: number;
  partial?: boolean;
}

/** A plain SVG bar chart: enough for a month of daily figures, and readable by screen readers. */
export function Bars({
  bars,
  title,
  format,
}: {
  bars: Bar[];
  title: string;
  format: (v: number) => string;
}) {
  const max = Math.max(0, ...bars.map((b) => b.value));
  const w = 640;
  const h = 160;
  const gap = 2;
  const bw = bars.length ? Math.max(2, (w - gap * bars.length) / bars.length) : 0;
  return (
    <figure className="bars">
      <svg viewBox={`0 0 ${w} ${h + 18}`} role="img" aria-label={title} preserveAspectRatio="none">
        {bars.map((b, i) => {
          const bh = max > 0 ? (b.value / max) * h : 0;
          return (
            <rect
              key={b.label}
              x={i * (bw + gap)}
              y={h - bh}
              width={bw}
              height={bh}
              className={b.partial ? "bar partial" : "bar"}
            >
              <title>{`${b.label}: ${b.partial ? "≥" : ""}${format(b.value)}`}</title>
            </rect>
          );
        })}
      </svg>
      <figcaption className="muted">
        {title}
        {bars.length > 0 &&
          ` · ${bars[0]!.label} – ${bars[bars.length - 1]!.label} · peak ${format(max)}`}
      </figcaption>
    </figure>
  );
}

export function dailyBars(rows: Record<string, unknown>[], days = 30): Bar[] {
  return rows.slice(-days).map((r) => ({
    label: String(r.day ?? r.date ?? ""),
    value: typeof r.amount === "number" ? r.amount : 0,
    partial:
      r.amount_partial === true ||
      (typeof r.amount_unknown_rows === "number" && r.amount_unknown_rows > 0),
  }));
}
