// Pairing: the user copies the port and the pairing code from Tarn-Monitor once.
import type { Answer, ToWorker } from "./protocol";

{
  const form = document.getElementById("pair") as HTMLFormElement;
  const port = document.getElementById("port") as HTMLInputElement;
  const secret = document.getElementById("secret") as HTMLInputElement;
  const status = document.getElementById("status") as HTMLElement;

  // The saved port answers asynchronously: a port the user typed or pasted before it came is
  // theirs and stays, or the pairing would be checked against another backend than the one asked.
  void chrome.storage.local.get(["port"]).then((c) => {
    // The desktop app runs its backend on 8000 unless that port is taken.
    if (!port.value) port.value = c.port ? String(c.port) : "8000";
    secret.placeholder = "paste the pairing code";
  });

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const p = Number(port.value);
    const s = secret.value.trim().toLowerCase();
    if (!Number.isInteger(p) || p < 1 || p > 65535)
      return void (status.textContent =
        "The port is a number from 1 to 65535.");
    if (!/^[0-9a-f]{64}$/.test(s))
      return void (status.textContent =
        "The pairing code is 64 characters from 0-9 and a-f.");
    status.textContent = "Checking…";
    let r: Answer | undefined;
    try {
      r = await chrome.runtime.sendMessage<ToWorker, Answer>({
        type: "test-pairing",
        port: p,
        secret: s,
      });
    } catch {
      // No worker to answer: the extension was reloaded or updated under this page. Left
      // unanswered the page would say "Checking…" for ever.
      status.textContent =
        "The extension could not check the pairing. Reopen this page and press Pair again.";
      return;
    }
    if (r?.status !== 200) {
      status.textContent =
        r?.status === 401
          ? "Tarn-Monitor did not accept this pairing code. Make a new one and paste it here."
          : `Tarn-Monitor is not reachable on port ${p}.`;
      return;
    }
    await chrome.storage.local.set({ port: p, secret: s });
    secret.value = "";
    status.textContent =
      "Paired. Chat pages you open now report to Tarn-Monitor.";
  });
}
