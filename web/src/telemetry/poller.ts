export interface VisibilitySource {
  readonly hidden: boolean;
  addEventListener(type: "visibilitychange", listener: () => void): void;
  removeEventListener(type: "visibilitychange", listener: () => void): void;
}

/**
 * Runs a task at a fixed cadence only while the page is visible: hidden pages do no work at all,
 * and becoming visible runs the task at once. One run at a time: the next run is scheduled when
 * the previous one has finished, so a slow backend never piles up overlapping polls (a refresh
 * asked for meanwhile runs once, right after).
 */
export class VisibilityPoller {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private inFlight = false;
  private again = false;

  constructor(
    private readonly task: () => unknown,
    private readonly intervalMs: number,
    private readonly doc: VisibilitySource = document,
  ) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.doc.addEventListener("visibilitychange", this.onVisibility);
    if (!this.doc.hidden) this.runNow();
  }

  stop(): void {
    this.running = false;
    this.again = false;
    this.doc.removeEventListener("visibilitychange", this.onVisibility);
    this.clear();
  }

  /** Runs the task now unless the page is hidden; while a run is in flight, once after it. */
  runNow = (): void => {
    if (this.doc.hidden) return;
    if (this.inFlight) {
      this.again = true;
      return;
    }
    this.clear();
    this.inFlight = true;
    const started = Date.now();
    void Promise.resolve()
      .then(this.task)
      .catch(() => {})
      .finally(() => {
        this.inFlight = false;
        if (!this.running || this.doc.hidden) return;
        if (this.again) {
          this.again = false;
          this.runNow();
          return;
        }
        const wait = Math.max(0, this.intervalMs - (Date.now() - started));
        this.timer = setTimeout(this.runNow, wait);
      });
  };

  private onVisibility = (): void => {
    if (!this.running) return;
    if (this.doc.hidden) this.clear();
    else this.runNow();
  };

  private clear(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
