// Evidence the user attaches from a ChatGPT data export: the exported conversation that matches
// the monitored page, kept per conversation in the shell's evidence document.

type Rec = Record<string, unknown>;
const obj = (v: unknown): Rec | null =>
  v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : null;

export interface EvidenceRecord {
  conversation_id: string;
  title: string | null;
  message_count: number;
  attached_at: string;
  path: string;
}

export type EvidenceCheck =
  | { ok: true; record: EvidenceRecord }
  | { ok: false; message: "INVALID SOURCE EVIDENCE" | "SOURCE EVIDENCE MISMATCH" };

/** An export is an array of conversations (or {"conversations": [...]}) with "id" or
 * "conversation_id"; only the one of the monitored thread counts. */
export function matchEvidence(
  file: unknown,
  conversationId: string | null,
  path: string,
  now: Date,
): EvidenceCheck {
  const list = Array.isArray(file)
    ? file
    : Array.isArray(obj(file)?.conversations)
      ? (obj(file)!.conversations as unknown[])
      : obj(file)
        ? [file]
        : null;
  if (!list) return { ok: false, message: "INVALID SOURCE EVIDENCE" };
  const conversations = list
    .map(obj)
    .filter(
      (c): c is Rec => !!c && (typeof c.id === "string" || typeof c.conversation_id === "string"),
    );
  if (!conversations.length) return { ok: false, message: "INVALID SOURCE EVIDENCE" };
  const hit = conversationId
    ? conversations.find((c) => c.id === conversationId || c.conversation_id === conversationId)
    : undefined;
  if (!hit || !conversationId) return { ok: false, message: "SOURCE EVIDENCE MISMATCH" };
  const mapping = obj(hit.mapping);
  const messages = mapping
    ? Object.values(mapping).filter((n) => obj(obj(n)?.message)).length
    : Array.isArray(hit.messages)
      ? hit.messages.length
      : 0;
  return {
    ok: true,
    record: {
      conversation_id: conversationId,
      title: typeof hit.title === "string" ? hit.title.slice(0, 300) : null,
      message_count: messages,
      attached_at: now.toISOString(),
      path,
    },
  };
}

export function mergeEvidence(store: unknown, record: EvidenceRecord): Rec {
  const s = obj(store) ?? {};
  return {
    version: 1,
    ...s,
    records: { ...(obj(s.records) ?? {}), [record.conversation_id]: record },
  };
}

export function clearEvidence(store: unknown, conversationId: string): Rec {
  const s = obj(store) ?? {};
  const records = { ...(obj(s.records) ?? {}) };
  delete records[conversationId];
  return { version: 1, ...s, records };
}

export function looksLikePath(text: string | null): text is string {
  return !!text && /^\/\S.*\.json$/i.test(text.trim()) && !text.includes("\n");
}
