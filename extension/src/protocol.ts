// The messages between the content scripts and the service worker, and the outcome codes the
// backend accepts for an insertion: every way an insertion can end has one of these.

export type FailReason =
  | "draft_preserved"
  | "composer_not_found"
  | "conversation_changed"
  | "insert_failed"
  | "focus_redirected"
  | "insert_not_confirmed";

export type ClipboardFailure =
  "clipboard_empty" | "clipboard_unavailable" | "clipboard_timeout";

export interface Answer {
  status: number;
  body: Record<string, unknown>;
}

export interface PageReport {
  provider: string;
  url: string;
  title: string;
  conversation_id: string;
  project_path: string;
  project_id: string;
  focused: boolean;
  visible: boolean;
  context: Record<string, unknown> | null;
}

/** From a content script to the service worker. */
export type ToWorker =
  | { type: "report"; page: PageReport }
  | { type: "heartbeat"; focused: boolean; visible: boolean }
  | { type: "check"; nonce: string; url: string }
  | {
      type: "claim";
      nonce: string;
      payload_sha256?: string;
      failure?: ClipboardFailure;
    }
  | {
      type: "result";
      nonce: string;
      state: "pasted";
      detail: "" | "payload_present";
    }
  | { type: "result"; nonce: string; state: "failed"; detail: FailReason }
  | { type: "test-pairing"; port: number; secret: string };

/** From the service worker to a content script: a request for its page. */
export interface InsertRequest {
  type: "insert";
  nonce: string;
  text: string;
}

export const NONCE = /^[0-9a-f]{16,64}$/;
