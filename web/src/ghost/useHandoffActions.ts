import { useState } from "react";
import { apiUrl } from "../bridge";
import { copyText, readClipboard } from "../handoff/clipboard";
import { InsertionRunner, newNonce, payloadHash, statusMessage } from "../handoff/insertion";
import { buildRequest } from "../handoff/request";
import { monitoredThreadRoute, openUrl, pasteMarker } from "../handoff/targets";
import type { HandoffProfile } from "../handoff/templates";
import { askEvidence, type GhostEvidenceInput } from "./evidence";
import { obj } from "./lines";
import { pinRequest } from "./model";
import { clockMs, type useStatusLine } from "./useStatusLine";

interface HandoffContext {
  evidence: GhostEvidenceInput;
  profile: HandoffProfile;
  /** The page an insertion goes to, when one page is selected and live. */
  livePageId: string | null;
  statusLine: Pick<ReturnType<typeof useStatusLine>, "show" | "showText" | "relay">;
  adoptGauge: (gauge: Record<string, unknown>) => void;
  refreshBg: () => void;
  /** Called once a copied handoff is on its way into a new chat. */
  onCopyOpened: () => void;
}

/** The handoff workflow: ask the thread for a handoff, carry it to a new chat, pin, open. */
export function useHandoffActions({
  evidence,
  profile,
  livePageId,
  statusLine: { show, showText, relay },
  adoptGauge,
  refreshBg,
  onCopyOpened,
}: HandoffContext) {
  const { mode, page, target } = evidence;
  const [runner] = useState(() => new InsertionRunner());
  const [lastInserted, setLastInserted] = useState<{ pageId: string; atMs: number } | null>(null);

  const askCurrentThread = async () => {
    const req = buildRequest(askEvidence(evidence), profile);
    if (!(await copyText(req.text))) return show(statusMessage("copy_failed", req.profileName, ""));
    if (mode !== "live" || !livePageId)
      return show(
        statusMessage("manual", req.profileName, mode !== "live" ? "live_only" : "no_active_page"),
      );
    show(statusMessage("copied", req.profileName, ""));
    const outcome = await runner.start({
      registration: { target: "active", page_id: livePageId, text: req.text },
      nonce: newNonce(),
      onPhase: (o) => relay(o, req.profileName, "ask"),
    });
    if (outcome?.phase === "inserted") setLastInserted({ pageId: livePageId, atMs: clockMs() });
  };

  const copyOpenPaste = async () => {
    if (!target.supported || !target.open_url)
      return showText("OPEN UNSUPPORTED · CLIPBOARD KEPT", "warn", 2800);
    const nonce = newNonce();
    const marked = pasteMarker(target, nonce);
    const same = target.same_project_new_chat === true;
    showText(same ? "OPENING PROJECT CHAT" : "OPENING NEW CHAT", "accent", 1200);
    if (!marked) {
      const ok = await openUrl(target.open_url);
      return ok
        ? showText(
            same ? "PROJECT CHAT OPEN" : "NEW CHAT OPEN",
            "ok",
            3200,
            "Clipboard kept · paste it yourself",
          )
        : showText("OPEN FAILED · CLIPBOARD KEPT", "crit", 2800);
    }
    const clip = await readClipboard();
    const hash = clip ? await payloadHash(clip) : "";
    const outcome = await runner.start({
      registration: { target: "paste", url: marked, ...(hash ? { payload_sha256: hash } : {}) },
      nonce,
      afterRegistration: () => openUrl(marked),
      onPhase: (o) => relay(o, null, "copy_open", same),
    });
    if (outcome && outcome.phase !== "open_failed") {
      onCopyOpened();
      setLastInserted(null);
    }
  };

  const togglePin = async () => {
    const body = pinRequest(page, mode);
    if (!body) return showText("PIN UNAVAILABLE · SELECT ONE PAGE", "warn", 2600);
    const pinned = body.action === "unpin";
    try {
      const r = await fetch(apiUrl("/page/pin"), {
        method: "POST",
        cache: "no-store",
        headers: { "X-Tarn-Mode": mode, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      const j = obj(await r.json().catch(() => ({})));
      if (j.context_gauge && typeof j.context_gauge === "object") adoptGauge(obj(j.context_gauge));
      if (r.status === 409) return showText("PIN UNAVAILABLE · NO ELIGIBLE PAGE", "warn", 2600);
      if (!r.ok) throw new Error(String(r.status));
      showText(pinned ? "PAGE UNPINNED" : "PAGE PINNED", "ok", 2200);
    } catch {
      showText(pinned ? "UNPIN FAILED" : "PIN FAILED", "crit", 2600);
    }
    refreshBg();
  };

  const openTargetChat = async () => {
    if (!target.supported || !target.open_url) return showText("OPEN UNSUPPORTED", "warn", 2400);
    showText(
      target.same_project_new_chat ? "OPENING SAME-PROJECT THREAD" : "OPENING TARGET CHAT",
      "accent",
      1200,
    );
    showText(
      (await openUrl(target.open_url)) ? "CHAT OPENED · CLIPBOARD KEPT" : "OPEN FAILED",
      "ok",
      2600,
    );
  };

  const openMonitored = async () => {
    const route = monitoredThreadRoute(page);
    if (!route.available || !route.open_url)
      return showText("NO GROUNDED THREAD ROUTE", "warn", 2600, route.reason);
    showText("OPENING MONITORED THREAD", "accent", 1200);
    showText(
      (await openUrl(route.open_url)) ? "MONITORED THREAD OPENED" : "OPEN FAILED",
      "ok",
      2400,
    );
  };

  const copyProof = async () => {
    const req = buildRequest(askEvidence(evidence), profile);
    showText(
      (await copyText(req.protectedPart)) ? "CONTEXT PROOF COPIED" : "COPY FAILED",
      "ok",
      2200,
    );
  };

  return {
    lastInserted,
    askCurrentThread,
    copyOpenPaste,
    togglePin,
    openTargetChat,
    openMonitored,
    copyProof,
  };
}
