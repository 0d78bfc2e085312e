import { useEffect, useState } from "react";
import {
  importLegacyTemplate,
  isStoreEvent,
  loadStore,
  updateStore,
  type LoadStatus,
  type TemplateStore,
} from "./templates";

/** The template store shared by the Ghost and the Control Center, re-read when the window regains
 * focus or another window changes it. A load that finds no storage keeps what the surface has.
 * `legacyTemplate` is the old single template from the backend settings, imported once. */
export function useTemplateStore(legacyTemplate: string | null = null) {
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
  useEffect(() => {
    if (!legacyTemplate?.trim()) return;
    const t = setTimeout(() => {
      const r = updateStore(loadStore().store, (s) => importLegacyTemplate(s, legacyTemplate));
      if (r.persisted) setStore(r.current);
    }, 0);
    return () => clearTimeout(t);
  }, [legacyTemplate]);
  return { store, setStore, loadStatus };
}
