// The one lane store of this window, shared by Agent Ops and the Give to Agent view so a lane
// has a single owner per window and follows the other windows' saves.
import { useEffect, useSyncExternalStore } from "react";
import { LaneStore } from "./laneStore";
import { LANES_KEY } from "./lanes";

let shared: LaneStore | null = null;
export function sharedLaneStore(): LaneStore {
  shared ??= new LaneStore(
    { read: (k) => localStorage.getItem(k), write: (k, v) => localStorage.setItem(k, v) },
    typeof navigator !== "undefined" && "locks" in navigator ? (navigator.locks as never) : null,
  );
  return shared;
}

export function useSharedLanes() {
  const store = sharedLaneStore();
  const doc = useSyncExternalStore(store.subscribe, store.getSnapshot);
  useEffect(() => {
    const onStorage = (e: StorageEvent) =>
      (e.key === LANES_KEY || e.key === null) && store.reload();
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, [store]);
  return { store, doc };
}
