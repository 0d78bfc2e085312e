// The per-mode provider state document (limit profiles, display limits, projects): page storage
// is a cache, the shell's copy is authoritative. Saves carry the policy revision they started
// from, so a window that fell behind another one cannot overwrite its limits.
export type Doc = Record<string, unknown>;

export const READ_RETRY_MS = 5000;
export const MSG_READ_FAILED =
  "Native settings could not be read. Nothing was saved natively, and changes made now may be lost. Retrying.";
export const MSG_CONFLICT =
  "Limits changed in another Tarn window. This change was not saved natively; reopen this window to review the current limits.";
export const MSG_NATIVE_FAILED =
  "Native persistence failed. Browser storage saved; these edits may not survive a native restart.";
export const MSG_LOCAL_FAILED =
  "Local limit settings could not be saved. Storage is full or unavailable.";
export const SAVE_ERROR_EVENT = "tarn:limits-save-error";

export const storageKey = (mode: string) => `tarn_provider_${mode}`;
const LEGACY_KEY = "tarn_provider";

export interface StoreDeps {
  getItem(key: string): string | null;
  /** Throws when storage is full or unavailable. */
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  /** null outside the shell. */
  invoke: ((command: string, args: Record<string, unknown>) => Promise<unknown>) | null;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  dispatch(message: string): void;
}

export interface StoreStatus {
  nativeReadOk: boolean;
  revision: string | null;
  message: string | null;
  saving: boolean;
}

const isObj = (v: unknown): v is Doc => typeof v === "object" && v !== null && !Array.isArray(v);

function withoutLogos(doc: Doc): Doc {
  if (!isObj(doc.projects)) return doc;
  const projects: Doc = {};
  for (const [k, p] of Object.entries(doc.projects)) {
    if (isObj(p)) {
      const rest = { ...p };
      delete rest.logo;
      delete rest.logoDataUrl;
      projects[k] = rest;
    } else projects[k] = p;
  }
  return { ...doc, projects };
}

const isConflict = (message: string) => /changed in another Tarn window/i.test(message);

export class NativeLimitsStore {
  private doc: Doc;
  private status: StoreStatus;
  private listeners = new Set<() => void>();
  private queue: Promise<void> = Promise.resolve();
  private retry: unknown = null;
  private stopped = false;
  private cacheWarning: string | null = null;

  constructor(
    readonly mode: string,
    private deps: StoreDeps,
    defaults: Doc = {},
  ) {
    let copy = this.readCopy(storageKey(mode));
    if (!copy && mode === "live") {
      // Installs from before the per-mode keys kept one copy; it is adopted once.
      copy = this.readCopy(LEGACY_KEY);
      if (copy) deps.removeItem(LEGACY_KEY);
    }
    this.doc = { ...defaults, ...(copy ?? {}) };
    this.status = {
      nativeReadOk: deps.invoke === null,
      revision: null,
      message: null,
      saving: false,
    };
  }

  get state(): Doc {
    return this.doc;
  }

  get info(): StoreStatus {
    return this.status;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  start(): Promise<void> {
    return this.read();
  }

  stop(): void {
    this.stopped = true;
    if (this.retry !== null) this.deps.clearTimer(this.retry);
    this.retry = null;
  }

  /** Applies a change; resolves once page storage holds it and any native save has settled. */
  async update(next: Doc): Promise<{ ok: boolean; message: string | null }> {
    const local = this.writeCopy(next);
    if (!local.ok && !this.deps.invoke) {
      this.report(MSG_LOCAL_FAILED);
      return { ok: false, message: MSG_LOCAL_FAILED };
    }
    this.doc = next;
    this.cacheWarning = local.ok
      ? null
      : `Browser cache for ${this.mode} is not updating. The native store stays authoritative; the cache refreshes on a later save or restart.`;
    this.set({ message: this.cacheWarning });
    if (!this.deps.invoke) return { ok: true, message: null };
    if (!this.status.nativeReadOk) {
      this.set({ message: MSG_READ_FAILED });
      return { ok: false, message: MSG_READ_FAILED };
    }
    const doc = withoutLogos(next);
    let outcome: { ok: boolean; message: string | null } = { ok: true, message: null };
    this.queue = this.queue.then(async () => {
      this.set({ saving: true });
      try {
        const revision = await this.deps.invoke!("save_provider_state", {
          mode: this.mode,
          state: doc,
          basePolicyRevision: this.status.revision,
        });
        this.set({
          saving: false,
          revision: typeof revision === "string" ? revision : this.status.revision,
          message: this.cacheWarning,
        });
      } catch (error) {
        const text = error instanceof Error ? error.message : String(error);
        const message = isConflict(text) ? MSG_CONFLICT : MSG_NATIVE_FAILED;
        this.set({ saving: false });
        this.report(message);
        outcome = { ok: false, message };
      }
    });
    await this.queue;
    return outcome;
  }

  private async read(): Promise<void> {
    if (!this.deps.invoke || this.stopped) return;
    try {
      const answer = await this.deps.invoke("load_provider_state_with_revision", {
        mode: this.mode,
      });
      if (this.stopped) return;
      const a = isObj(answer) ? answer : {};
      if (isObj(a.state)) {
        this.doc = a.state;
        this.writeCopy(a.state);
      }
      this.set({
        nativeReadOk: true,
        revision: typeof a.policy_revision === "string" ? a.policy_revision : null,
        message: null,
      });
    } catch {
      if (this.stopped) return;
      this.set({ nativeReadOk: false, message: MSG_READ_FAILED });
      this.retry = this.deps.setTimer(() => {
        this.retry = null;
        void this.read();
      }, READ_RETRY_MS);
    }
  }

  private readCopy(key: string): Doc | null {
    const raw = this.deps.getItem(key);
    if (raw === null) return null;
    try {
      const v = JSON.parse(raw);
      return isObj(v) ? v : null;
    } catch {
      return null;
    }
  }

  private writeCopy(doc: Doc): { ok: boolean } {
    for (const candidate of [doc, withoutLogos(doc)]) {
      try {
        this.deps.setItem(storageKey(this.mode), JSON.stringify(candidate));
        return { ok: true };
      } catch {
        /* try the smaller copy */
      }
    }
    return { ok: false };
  }

  private report(message: string) {
    this.set({ message });
    this.deps.dispatch(message);
  }

  private set(patch: Partial<StoreStatus>) {
    this.status = { ...this.status, ...patch };
    this.emit();
  }

  private emit() {
    for (const fn of this.listeners) fn();
  }
}
