import type { Unsubscribe } from "../bridge/events";
import { cleanupSubscription } from "../bridge/events";
import { VisibilityPoller } from "./poller";

export interface SyncedStoreOptions<T> {
  storageKey: string;
  normalize: (raw: unknown) => T;
  equal: (a: T, b: T) => boolean;
  read: (key: string) => string | null;
  write: (key: string, value: string) => void;
  desktop: () => boolean;
  /** Cockpit-family windows start from defaults and follow the shell's copy. */
  cockpitWindow: boolean;
  load: () => Promise<unknown>;
  save: (value: T) => Promise<unknown>;
  listen: (handler: (payload: Record<string, unknown>) => void) => Promise<Unsubscribe>;
  target: EventTarget;
  doc: { readonly hidden: boolean } & EventTarget;
  periodMs?: number;
}

/**
 * One preference object kept identical across windows: page storage is the local copy, the shell's
 * stored document the shared one (re-read periodically and on its change event).
 */
export class ShellSyncedStore<T> {
  private value: T;
  private listeners = new Set<() => void>();
  private stops: (() => void)[] = [];
  private users = 0;

  constructor(private o: SyncedStoreOptions<T>) {
    this.value = o.desktop() && o.cockpitWindow ? o.normalize(null) : o.normalize(this.readLocal());
  }

  getSnapshot = (): T => this.value;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  update(next: T): void {
    const value = this.o.normalize(next);
    this.o.write(this.o.storageKey, JSON.stringify(value));
    this.adopt(value);
    if (this.o.desktop()) this.o.save(value).catch(() => {});
  }

  /** Every start needs its stop; syncing ends when the last user stops. */
  start(): void {
    this.users += 1;
    if (this.users > 1) return;
    const { target, doc } = this.o;
    if (this.o.desktop()) {
      const poller = new VisibilityPoller(() => this.sync(), this.o.periodMs ?? 1200, doc as never);
      poller.start();
      const onFocus = () => void this.sync();
      target.addEventListener("focus", onFocus);
      // A hidden window reads the shell's copy when it is shown again, so a change event need
      // not wake it: when a companion is shown, the events reach every window at that moment,
      // and the hidden ones' reads would only delay the one being shown.
      const sub = this.o.listen((payload) => {
        if (!doc.hidden) void this.sync(payload);
      });
      this.stops.push(
        () => poller.stop(),
        () => target.removeEventListener("focus", onFocus),
        () => void cleanupSubscription(sub),
      );
    } else {
      const reread = () => this.adopt(this.o.normalize(this.readLocal()));
      const onStorage = (e: Event) => {
        if ((e as StorageEvent).key === this.o.storageKey) reread();
      };
      const onVisible = () => {
        if (!doc.hidden) reread();
      };
      target.addEventListener("storage", onStorage);
      target.addEventListener("focus", reread);
      doc.addEventListener("visibilitychange", onVisible);
      this.stops.push(
        () => target.removeEventListener("storage", onStorage),
        () => target.removeEventListener("focus", reread),
        () => doc.removeEventListener("visibilitychange", onVisible),
      );
    }
  }

  stop(): void {
    if (this.users === 0) return;
    this.users -= 1;
    if (this.users === 0) for (const fn of this.stops.splice(0)) fn();
  }

  private syncing: Promise<void> | null = null;
  private again: Record<string, unknown> | true | null = null;

  /**
   * One round with the shell's stored copy; `fallback` is a change event's payload. Rounds
   * asked for while one runs (a show brings the visibility change, the focus and the change
   * event at once) are folded into one more round after it.
   */
  async sync(fallback?: Record<string, unknown>): Promise<void> {
    if (this.syncing) {
      this.again = fallback ?? this.again ?? true;
      return this.syncing;
    }
    this.syncing = this.syncOnce(fallback);
    try {
      await this.syncing;
    } finally {
      this.syncing = null;
    }
    if (this.again !== null) {
      const next = this.again;
      this.again = null;
      await this.sync(next === true ? undefined : next);
    }
  }

  private async syncOnce(fallback?: Record<string, unknown>): Promise<void> {
    let answer: unknown;
    try {
      answer = await this.o.load();
    } catch {
      if (fallback) this.adoptStored(this.o.normalize(fallback));
      return;
    }
    if (answer !== null && answer !== undefined) {
      this.adoptStored(this.o.normalize(answer));
    } else if (this.o.cockpitWindow) {
      if (fallback) this.adoptStored(this.o.normalize(fallback));
    } else {
      this.o.save(this.value).catch(() => {});
    }
  }

  private adoptStored(value: T): void {
    this.o.write(this.o.storageKey, JSON.stringify(value));
    this.adopt(value);
  }

  private adopt(value: T): void {
    if (this.o.equal(value, this.value)) return;
    this.value = value;
    for (const l of [...this.listeners]) l();
  }

  private readLocal(): unknown {
    const raw = this.o.read(this.o.storageKey);
    if (raw === null) return null;
    try {
      return JSON.parse(raw);
    } catch {
      return raw;
    }
  }
}
