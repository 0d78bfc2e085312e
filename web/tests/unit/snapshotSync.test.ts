// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ACTIVE_NAV_KEY,
  SNAPSHOT_KEY,
  freshness,
  readSnapshot,
} from "../../src/assistant/snapshot";
import { startSnapshotPublisher } from "../../src/assistant/snapshotSync";

let hidden = false;
const setHidden = (value: boolean) => {
  hidden = value;
  document.dispatchEvent(new Event("visibilitychange"));
};

describe("the main window's context publisher", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    hidden = false;
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
    localStorage.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("beats every 2 s shown and every 10 s hidden, and the assistant's copy never goes stale", () => {
    const writes: number[] = [];
    const store = new Map<string, string>();
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation((key, value) => {
      if (key === SNAPSHOT_KEY) writes.push(Date.now());
      store.set(key, value);
    });
    const publisher = startSnapshotPublisher(() => ({
      page: "dashboard",
      previous: null,
      mode: "live",
    }));
    vi.advanceTimersByTime(10_000);
    expect(writes).toHaveLength(1 + 5);

    writes.length = 0;
    setHidden(true);
    for (let s = 0; s < 60; s++) {
      vi.advanceTimersByTime(1000);
      const held = readSnapshot(store.get(SNAPSHOT_KEY) ?? null);
      expect(freshness(held, store.get(ACTIVE_NAV_KEY) ?? null, Date.now()).status).toBe("current");
    }
    expect(writes).toHaveLength(1 + 6);

    writes.length = 0;
    setHidden(false);
    vi.advanceTimersByTime(4000);
    expect(writes).toHaveLength(1 + 2);
    publisher.stop();
    setItem.mockRestore();
  });
});
