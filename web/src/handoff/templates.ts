// The five handoff request templates kept on this device, shared by the Ghost and the Control
// Center through device storage.

export const TEMPLATE_STORE_KEY = "tarn_ghost_handoff_profiles_v1";
export const SLOT_IDS = ["default", "p2", "p3", "p4", "p5"] as const;
export type SlotId = (typeof SLOT_IDS)[number];
export const NAME_MAX = 24;
export const INTRO_MAX = 600;
export const INSTRUCTIONS_MAX = 6000;
export const FAVORITES_MAX = 3;

export interface HandoffProfile {
  id: SlotId;
  name: string;
  intro: string;
  instructions: string;
}

export interface TemplateStore {
  version: 1;
  activeId: SlotId;
  favorites: SlotId[];
  profiles: Record<SlotId, HandoffProfile>;
  legacyImported: boolean;
  activeChosen: boolean;
}

const UNIVERSAL = [
  "Write a reusable continuity handoff so another AI assistant can continue this work in a new conversation without the full transcript.",
  "",
  "Use short sections, in this order:",
  "1. Objective: what we are trying to achieve, and why.",
  "2. Accepted decisions: choices already made, each with a one-line reason.",
  "3. Verified facts and evidence: what was actually confirmed, and how.",
  "4. Completed work.",
  "5. Pending work, in priority order.",
  "6. Blockers, risks, and open questions.",
  "7. Next action: the single best next step, stated so it can be started immediately.",
  "8. Deadline: only if one was stated in this conversation.",
  "9. Technical location: repository, worktree, branch, and commit only if this work involves code and they were actually verified here. Otherwise leave this section out.",
  "",
  'Keep it concise and do not paste the transcript. Separate verified facts from assumptions, and write "unknown" instead of guessing.',
].join("\n");

const SHIPPED: Record<SlotId, { name: string; instructions: string }> = {
  default: { name: "Universal", instructions: UNIVERSAL },
  p2: {
    name: "Software",
    instructions: [
      "Write a compact engineering handoff so another AI coding assistant can continue this work in a new conversation.",
      "",
      "Include, when they were verified in this conversation:",
      "1. Objective and the accepted approach.",
      "2. Repository path, worktree, branch, and latest commit.",
      "3. Uncommitted or untracked files, and anything that must not be touched.",
      "4. Completed changes, with the validation that was run and its result.",
      "5. Failing tests, open bugs, and risks.",
      "6. The next action, with the exact command or prompt to run when it is clear.",
      "",
      "Mark anything unverified as unverified. Do not invent commits, files, test results, or repository state.",
    ].join("\n"),
  },
  p3: {
    name: "Research",
    instructions: [
      "Write a research handoff so another AI assistant can continue this investigation in a new conversation.",
      "",
      "Include:",
      "1. The research question and its scope.",
      "2. Sources consulted, with how reliable each one is.",
      "3. Findings so far, separating confirmed findings from leads.",
      "4. Contradictions and open questions.",
      "5. The next searches or analyses to run.",
      "",
      "Cite only sources that actually appeared in this conversation.",
    ].join("\n"),
  },
  p4: {
    name: "Writing",
    instructions: [
      "Write a handoff for a writing project so another AI assistant can continue it in a new conversation.",
      "",
      "Include:",
      "1. Purpose, audience, and tone.",
      "2. The agreed outline or structure.",
      "3. Sections drafted or approved, and sections still to write.",
      "4. Feedback received and style decisions to keep.",
      "5. The next section or edit to work on.",
    ].join("\n"),
  },
  p5: {
    name: "Quick brief",
    instructions: [
      "Write a very short handoff (at most six bullets) so another AI assistant can pick this up in a new conversation:",
      "goal, current status, main blocker, next step, deadline (only if stated), and anything that must not change.",
    ].join("\n"),
  },
};

export const UNIVERSAL_INSTRUCTIONS = UNIVERSAL;

export function shippedProfile(id: SlotId): HandoffProfile {
  return { id, name: SHIPPED[id].name, intro: "", instructions: SHIPPED[id].instructions };
}

export function shippedStore(): TemplateStore {
  const profiles = {} as Record<SlotId, HandoffProfile>;
  for (const id of SLOT_IDS) profiles[id] = shippedProfile(id);
  return {
    version: 1,
    activeId: "default",
    favorites: ["default", "p2", "p5"],
    profiles,
    legacyImported: false,
    activeChosen: false,
  };
}

export function isSlotId(v: unknown): v is SlotId {
  return typeof v === "string" && (SLOT_IDS as readonly string[]).includes(v);
}

/** Names end up inside the assembled request's header line, so anything that could fake a
 * delimiter or markup is taken out. */
export function sanitizeName(value: string): string {
  let s = "";
  for (const ch of value) {
    const c = ch.codePointAt(0) ?? 0;
    s += c < 0x20 || c === 0x7f ? " " : ch;
  }
  s = s
    .replace(/["`]/g, "'")
    .replace(/[=<>[\]]/g, "")
    .replace(/\s+/g, " ")
    .trim();
  return s.slice(0, NAME_MAX).trim();
}

export function normalizeLineEnds(s: string): string {
  return s.replace(/\r\n?/g, "\n");
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function normalizeStore(value: unknown): TemplateStore {
  if (!isObject(value)) return shippedStore();
  const rawProfiles = isObject(value.profiles) ? value.profiles : {};
  const profiles = {} as Record<SlotId, HandoffProfile>;
  for (const id of SLOT_IDS) {
    const shipped = shippedProfile(id);
    const p = isObject(rawProfiles[id]) ? rawProfiles[id] : {};
    const name = typeof p.name === "string" ? sanitizeName(p.name) : "";
    profiles[id] = {
      id,
      name: name || shipped.name,
      intro:
        typeof p.intro === "string"
          ? normalizeLineEnds(p.intro).slice(0, INTRO_MAX)
          : shipped.intro,
      instructions:
        typeof p.instructions === "string"
          ? normalizeLineEnds(p.instructions).slice(0, INSTRUCTIONS_MAX)
          : shipped.instructions,
    };
  }
  let favorites: SlotId[];
  if (Array.isArray(value.favorites)) {
    favorites = [];
    for (const f of value.favorites)
      if (isSlotId(f) && !favorites.includes(f) && favorites.length < FAVORITES_MAX)
        favorites.push(f);
  } else {
    favorites = shippedStore().favorites;
  }
  return {
    version: 1,
    activeId: isSlotId(value.activeId) ? value.activeId : "default",
    favorites,
    profiles,
    legacyImported: value.legacyImported === true,
    activeChosen: value.activeChosen === true,
  };
}

export type LoadStatus = "unavailable" | "empty" | "corrupt" | "unsupported_version" | "ok";

export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function deviceStorage(): StorageLike | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadStore(storage: StorageLike | null = deviceStorage()): {
  status: LoadStatus;
  store: TemplateStore;
} {
  if (!storage) return { status: "unavailable", store: shippedStore() };
  let raw: string | null;
  try {
    raw = storage.getItem(TEMPLATE_STORE_KEY);
  } catch {
    return { status: "unavailable", store: shippedStore() };
  }
  if (raw === null) return { status: "empty", store: shippedStore() };
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return { status: "corrupt", store: shippedStore() };
  }
  if (!isObject(parsed)) return { status: "corrupt", store: shippedStore() };
  if (typeof parsed.version === "number" && parsed.version > 1)
    return { status: "unsupported_version", store: shippedStore() };
  return { status: "ok", store: normalizeStore(parsed) };
}

export type UpdateStatus =
  "unchanged" | "saved" | "write_failed" | "unavailable" | "unsupported_version";

export interface UpdateResult {
  persisted: boolean;
  status: UpdateStatus;
  changed: TemplateStore;
  current: TemplateStore;
}

function sameStore(a: TemplateStore, b: TemplateStore): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function updateStore(
  current: TemplateStore,
  change: (s: TemplateStore) => TemplateStore,
  storage: StorageLike | null = deviceStorage(),
): UpdateResult {
  const loaded = loadStore(storage);
  if (loaded.status === "unavailable" || loaded.status === "unsupported_version") {
    // Never overwrite a store written by a newer version, nor pretend a write happened.
    return {
      persisted: false,
      status: loaded.status,
      changed: normalizeStore(change(current)),
      current,
    };
  }
  const changed = normalizeStore(change(loaded.store));
  if ((loaded.status === "ok" || loaded.status === "empty") && sameStore(changed, loaded.store))
    return { persisted: true, status: "unchanged", changed, current: loaded.store };
  const text = JSON.stringify(changed);
  try {
    storage!.setItem(TEMPLATE_STORE_KEY, text);
    if (storage!.getItem(TEMPLATE_STORE_KEY) === text)
      return { persisted: true, status: "saved", changed, current: changed };
  } catch {
    /* reported below */
  }
  return { persisted: false, status: "write_failed", changed, current: loaded.store };
}

export function activeProfile(s: TemplateStore): HandoffProfile {
  return s.profiles[s.activeId] ?? shippedProfile("default");
}

export function selectSlot(s: TemplateStore, id: string): TemplateStore {
  if (!isSlotId(id)) return s;
  return { ...s, activeId: id, activeChosen: true };
}

export function editSlot(
  s: TemplateStore,
  id: SlotId,
  fields: Partial<Pick<HandoffProfile, "name" | "intro" | "instructions">>,
): TemplateStore {
  return normalizeStore({
    ...s,
    profiles: { ...s.profiles, [id]: { ...s.profiles[id], ...fields } },
  });
}

export function isEdited(p: HandoffProfile): boolean {
  const shipped = shippedProfile(p.id);
  return (
    p.name !== shipped.name || p.intro !== shipped.intro || p.instructions !== shipped.instructions
  );
}

export function toggleFavorite(s: TemplateStore, id: SlotId): TemplateStore {
  if (s.favorites.includes(id)) return { ...s, favorites: s.favorites.filter((f) => f !== id) };
  if (s.favorites.length >= FAVORITES_MAX) return s;
  const next = [...s.favorites, id];
  return { ...s, favorites: SLOT_IDS.filter((x) => next.includes(x)) };
}

export interface QuickEntry {
  id: SlotId;
  name: string;
  active: boolean;
  favorite: boolean;
}

export function quickList(s: TemplateStore): QuickEntry[] {
  return SLOT_IDS.filter((id) => s.favorites.includes(id) || s.activeId === id).map((id) => ({
    id,
    name: s.profiles[id].name,
    active: s.activeId === id,
    favorite: s.favorites.includes(id),
  }));
}

export function importLegacyTemplate(s: TemplateStore, template: unknown): TemplateStore {
  if (s.legacyImported || typeof template !== "string") return s;
  const text = normalizeLineEnds(template).slice(0, INSTRUCTIONS_MAX).trim();
  if (!text) return s;
  const slot = SLOT_IDS.slice(1).find((id) => !isEdited(s.profiles[id]));
  if (!slot) return s;
  let next = editSlot(s, slot, { name: "Saved template", intro: "", instructions: text });
  if (!s.activeChosen && s.activeId === "default" && !isEdited(s.profiles.default))
    next = { ...next, activeId: slot };
  if (!next.favorites.includes(slot) && next.favorites.length < FAVORITES_MAX)
    next = { ...next, favorites: SLOT_IDS.filter((x) => next.favorites.includes(x) || x === slot) };
  return { ...next, legacyImported: true };
}

export function isStoreEvent(e: { key: string | null }): boolean {
  return e.key === null || e.key === TEMPLATE_STORE_KEY;
}

/** Arrow keys move a radio group's choice by one, wrapping around; other keys do nothing. */
export function arrowStep(key: string): -1 | 0 | 1 {
  if (key === "ArrowRight" || key === "ArrowDown") return 1;
  if (key === "ArrowLeft" || key === "ArrowUp") return -1;
  return 0;
}
