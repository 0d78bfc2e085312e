import { describe, expect, it } from "vitest";
import { AppModeStore, type ModeStoreDeps } from "../../src/bridge/modeStore";

function setup(opts: { stored?: string | null; desktop?: boolean; prefs?: Promise<unknown> } = {}) {
  const storage = new Map<string, string>();
  if (opts.stored != null) storage.set("tarn_app_mode", opts.stored);
  const target = new EventTarget();
  const notices: unknown[] = [];
  target.addEventListener("tarn-cockpit-mode-change", (e) =>
    notices.push((e as CustomEvent).detail),
  );
  let shellHandler: ((mode: string) => void) | null = null;
  const deps: ModeStoreDeps = {
    target,
    read: (k) => storage.get(k) ?? null,
    write: (k, v) => void storage.set(k, v),
    desktop: () => opts.desktop ?? false,
    loadPrefs: () => opts.prefs ?? Promise.resolve(null),
    listenShell: async (h) => {
      shellHandler = h;
      return () => (shellHandler = null);
    },
  };
  const store = new AppModeStore(deps);
  store.start();
  return { store, storage, target, notices, shell: (m: string) => shellHandler?.(m) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("application mode store", () => {
  it.each([
    [null, "live"],
    ["Showcase ", "showcase"],
    ["demo", "live"],
  ])("starts from stored %j as %s", (stored, mode) => {
    const { store } = setup({ stored });
    expect(store.getSnapshot().mode).toBe(mode);
    expect(store.getSnapshot().liveEnabled).toBe(mode === "live");
  });

  it("storing writes page storage, announces in-page and updates the row", () => {
    const { store, storage, notices } = setup();
    store.store("SANDBOX");
    expect(storage.get("tarn_app_mode")).toBe("sandbox");
    expect(notices).toEqual(["sandbox"]);
    expect(store.getSnapshot().row.label).toBe("SANDBOX");
  });

  it("adopts the shell's stored mode when the user has not changed it", async () => {
    const { store, storage } = setup({
      desktop: true,
      prefs: Promise.resolve({ currentMode: " Showcase" }),
    });
    await tick();
    expect(store.getSnapshot().mode).toBe("showcase");
    expect(storage.get("tarn_app_mode")).toBe("showcase");
  });

  it("a late shell answer does not override a change made meanwhile", async () => {
    let answer: (v: unknown) => void = () => {};
    const prefs = new Promise((r) => (answer = r));
    const { store, target } = setup({ desktop: true, prefs });
    target.dispatchEvent(new CustomEvent("tarn-cockpit-mode-change", { detail: "sandbox" }));
    answer({ currentMode: "showcase" });
    await tick();
    expect(store.getSnapshot().mode).toBe("sandbox");
  });

  it("follows other pages' storage changes and the shell event, writing the latter back", () => {
    const { store, storage, notices, target, shell } = setup({ desktop: true });
    const ev = new Event("storage") as Event & { key: string; newValue: string };
    Object.assign(ev, { key: "tarn_app_mode", newValue: "showcase" });
    target.dispatchEvent(ev);
    expect(store.getSnapshot().mode).toBe("showcase");
    shell("sandbox");
    expect(store.getSnapshot().mode).toBe("sandbox");
    expect(storage.get("tarn_app_mode")).toBe("sandbox");
    expect(notices).toEqual(["sandbox"]);
  });

  it("ignores shell answers without a text mode and notifies subscribers only on change", async () => {
    const { store } = setup({ desktop: true, prefs: Promise.resolve({ currentMode: 3 }) });
    let calls = 0;
    store.subscribe(() => calls++);
    await tick();
    store.store("live");
    expect(calls).toBe(0);
    store.store("showcase");
    expect(calls).toBe(1);
  });
});
