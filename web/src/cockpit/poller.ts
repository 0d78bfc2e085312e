export interface VisibilitySource {
  readonly hidden: boolean;
  addEventListener(type: "visibilitychange", listener: () => void): void;
  removeEventListener(type: "visibilitychange", listener: () => void): void;
}

/**
 * Runs a task at a fixed interval only while the page is visible: hidden pages do no work at all,
 * and becoming visible runs the task at once and restarts the interval.
 */
export class VisibilityPoller {
  private timer: ReturnType<typeof setInterval> | null = null;
  private running = false;

  constructor(
    private readonly task: () => unknown,
    private readonly intervalMs: number,
    private readonly doc: VisibilitySource = document,
  ) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.doc.addEventListener("visibilitychange", this.onVisibility);
    if (!this.doc.hidden) this.resume();
  }

  stop(): void {
    this.running = false;
    this.doc.removeEventListener("visibilitychange", this.onVisibility);
    this.clear();
  }

  /** Runs the task now unless the page is hidden. */
  runNow = (): void => {
    if (this.doc.hidden) return;
    void Promise.resolve()
      .then(this.task)
      .catch(() => {});
  };

  private onVisibility = (): void => {
    if (!this.running) return;
    if (this.doc.hidden) this.clear();
    else this.resume();
  };

  private resume(): void {
    this.clear();
    this.runNow();
    this.timer = setInterval(this.runNow, this.intervalMs);
  }

  private clear(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
}
