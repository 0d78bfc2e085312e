import { useEffect, useState } from "react";
import { isStoreEvent, loadStore, type LoadStatus, type TemplateStore } from "./templates";

/** The template store shared by the Ghost and the Control Center, re-read when the window regains
 * focus or another window changes it. A load that finds no storage keeps what the surface has. */
export function useTemplateStore() {
  const [store, setStore] = useState<TemplateStore>(() => loadStore().store);
  const [loadStatus, setLoadStatus] = useState<LoadStatus>(() => loadStore().status);
  useEffect(() => {
    const reload = () => {
      const l = loadStore();
      if (l.status !== "unavailable") setStore(l.store);
      setLoadStatus(l.status);
    };
    const onStorage = (e: StorageEvent) => isStoreEvent(e) && reload();
    window.addEventListener("focus", reload);
    window.addEventListener("storage", onStorage);
    return () => {
      window.removeEventListener("focus", reload);
      window.removeEventListener("storage", onStorage);
    };
  }, []);
  return { store, setStore, loadStatus };
}
