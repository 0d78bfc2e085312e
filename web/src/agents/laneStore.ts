import {
  canRestore,
  LANES_KEY,
  LANES_V1_KEY,
  migrateV1,
  normalizeLane,
  normalizeLaneStore,
  quickAdvance,
  seededStore,
  SEEDS,
  updateLane,
  type Lane,
  type LaneStoreDoc,
} from "./lanes";

export type CheckedOutcome =
  "saved" | "removed" | "restored" | "not_example" | "changed" | "missing";
export const LANES_LOCK = "tarn-execution-lanes";

export interface LaneStorage {
  read(key: string): string | null;
  /** Throws when the write fails. */
  write(key: string, value: string): void;
}

interface Locks {
  request<T>(name: string, cb: () => Promise<T> | T): Promise<T>;
}

export interface Draft {
  reason: "another_window_saved";
  doc: LaneStoreDoc;
}

// Key order differs between a lane built here and one read back from storage.
const canonical = (v: unknown): unknown =>
  Array.isArray(v)
    ? v.map(canonical)
    : typeof v === "object" && v !== null
      ? Object.fromEntries(
          Object.keys(v)
            .sort()
            .filter((k) => (v as Record<string, unknown>)[k] !== undefined)
            .map((k) => [k, canonical((v as Record<string, unknown>)[k])]),
        )
      : v;
export const same = (a: unknown, b: unknown) =>
  JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));

/**
 * The lanes of every window. Each change re-reads page storage first, so a save made by another
 * window is adopted rather than overwritten. Where the engine offers Web Locks the change runs
 * under the cross-window lock; elsewhere the re-read and the synchronous write of page storage
 * happen in one task, which keeps two windows from interleaving inside one change.
 */
export class LaneStore {
  private doc: LaneStoreDoc;
  private lastRaw: string | null;
  pending = false;
  draft: Draft | null = null;
  private listeners = new Set<() => void>();

  constructor(
    private storage: LaneStorage,
    private locks: Locks | null = null,
    private now: () => number = Date.now,
  ) {
    this.lastRaw = storage.read(LANES_KEY);
    this.doc = this.load();
  }

  private load(): LaneStoreDoc {
    const raw = this.lastRaw;
    if (raw !== null) {
      try {
        return normalizeLaneStore(JSON.parse(raw));
      } catch {
        /* fall through to the older key */
      }
    }
    let old: unknown = null;
    try {
      old = JSON.parse(this.storage.read(LANES_V1_KEY) ?? "null");
    } catch {
      old = null;
    }
    const migrated = migrateV1(old);
    if (!migrated) return seededStore();
    if (this.storage.read(LANES_KEY) === raw) this.tryWrite(migrated); // unless another window wrote meanwhile
    return migrated;
  }

  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  getSnapshot = () => this.doc;
  private emit() {
    for (const l of [...this.listeners]) l();
  }

  /** Another window's save (a storage event). */
  reload(): void {
    const raw = this.storage.read(LANES_KEY);
    if (raw === this.lastRaw) return;
    this.lastRaw = raw;
    this.doc = this.load();
    this.emit();
  }

  private tryWrite(doc: LaneStoreDoc): boolean {
    const text = JSON.stringify(doc);
    try {
      this.storage.write(LANES_KEY, text);
      this.lastRaw = text;
      this.pending = false;
      return true;
    } catch {
      this.pending = true;
      return false;
    }
  }

  private async transact<T>(
    change: (doc: LaneStoreDoc) => { doc: LaneStoreDoc | null; result: T },
  ): Promise<T> {
    const run = () => {
      const raw = this.storage.read(LANES_KEY);
      if (raw !== this.lastRaw) {
        if (this.pending) this.draft = { reason: "another_window_saved", doc: this.doc };
        this.lastRaw = raw;
        this.doc = this.load();
        this.pending = false;
      }
      const { doc, result } = change(this.doc);
      if (doc) {
        this.doc = doc;
        this.tryWrite(doc);
      }
      this.emit();
      return result;
    };
    return this.locks ? this.locks.request(LANES_LOCK, run) : run();
  }

  dismissDraft(): void {
    this.draft = null;
    this.emit();
  }

  create(fields: Partial<Lane>, random: () => number = Math.random): Promise<Lane> {
    return this.transact((doc) => {
      const now = this.now();
      const suffix = Array.from({ length: 4 }, () => Math.floor(random() * 36).toString(36)).join(
        "",
      );
      const lane = normalizeLane({
        ...fields,
        id: `lane-user-${now.toString(36)}-${suffix}`,
        origin: "user",
        lastUpdateAt: now,
      })!;
      return { doc: { ...doc, lanes: [...doc.lanes, lane] }, result: lane };
    });
  }

  /** Saves an edit only when the lane is still what the user saw. */
  update(seen: Lane, patch: Partial<Lane>, fromReport = false): Promise<CheckedOutcome> {
    return this.transact((doc) => {
      const current = doc.lanes.find((l) => l.id === seen.id);
      if (!current) return { doc: null, result: "missing" as const };
      if (!same(current, seen)) return { doc: null, result: "changed" as const };
      const next = updateLane(current, patch, this.now(), fromReport);
      if (!next) return { doc: null, result: "saved" as const };
      return {
        doc: { ...doc, lanes: doc.lanes.map((l) => (l.id === seen.id ? next : l)) },
        result: "saved" as const,
      };
    });
  }

  /** Takes in lanes kept elsewhere, by their own ids; a lane already here is left as it is. */
  adopt(lanes: unknown[]): Promise<number> {
    return this.transact((doc) => {
      const have = new Set(doc.lanes.map((l) => l.id));
      const add: Lane[] = [];
      for (const raw of lanes) {
        const lane = normalizeLane(raw);
        if (lane && !have.has(lane.id)) {
          have.add(lane.id);
          add.push({ ...lane, origin: "user" });
        }
      }
      return {
        doc: add.length ? { ...doc, lanes: [...doc.lanes, ...add] } : null,
        result: add.length,
      };
    });
  }

  advance(seen: Lane): Promise<CheckedOutcome> {
    return this.update(seen, { status: quickAdvance(seen.status), customState: undefined });
  }

  remove(seen: Lane): Promise<CheckedOutcome> {
    return this.transact((doc) => {
      const current = doc.lanes.find((l) => l.id === seen.id);
      if (!current) return { doc: null, result: "missing" as const };
      if (!same(current, seen)) return { doc: null, result: "changed" as const };
      return {
        doc: { ...doc, lanes: doc.lanes.filter((l) => l.id !== seen.id) },
        result: "removed" as const,
      };
    });
  }

  removeExamples(): Promise<number> {
    return this.transact((doc) => {
      const keep = doc.lanes.filter((l) => l.origin !== "example");
      return { doc: { ...doc, lanes: keep }, result: doc.lanes.length - keep.length };
    });
  }

  restore(seen: Lane): Promise<CheckedOutcome> {
    return this.transact((doc) => {
      const current = doc.lanes.find((l) => l.id === seen.id);
      if (!current) {
        const s = SEEDS.find((x) => x.id === seen.id);
        if (!s) return { doc: null, result: "missing" as const };
        return { doc: { ...doc, lanes: [...doc.lanes, { ...s }] }, result: "restored" as const };
      }
      if (!canRestore(current)) return { doc: null, result: "not_example" as const };
      if (!same(current, seen)) return { doc: null, result: "changed" as const };
      const s = SEEDS.find((x) => x.id === current.seedId)!;
      return {
        doc: { ...doc, lanes: doc.lanes.map((l) => (l.id === seen.id ? { ...s } : l)) },
        result: "restored" as const,
      };
    });
  }
}
