// A private D-Bus session with its own unlocked gnome-keyring, so a backend under test can keep
// secrets in a Secret Service without touching the user's session or keyring.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitFor } from "./backend.mjs";

/** @returns {Promise<{ env: Record<string, string>, stop: () => Promise<void> }>} */
export async function startKeyring() {
  const home = mkdtempSync(join(tmpdir(), "tarn-web-keyring-"));
  const run = join(home, "run");
  mkdirSync(run, { mode: 0o700 });
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  let printed = "";
  bus.stdout.on("data", (c) => (printed += c));
  const address = await waitFor("the session bus", () => {
    if (bus.exitCode !== null) throw new Error("dbus-daemon exited");
    return printed.includes("\n") ? printed.trim() : null;
  });
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_RUNTIME_DIR: run,
    DBUS_SESSION_BUS_ADDRESS: address,
  };
  const keyring = spawn(
    "gnome-keyring-daemon",
    ["--foreground", "--unlock", "--components=secrets"],
    { env: { PATH: process.env.PATH ?? "", ...env }, stdio: ["pipe", "ignore", "ignore"] },
  );
  keyring.stdin.end("test-password");
  // Until its control socket exists a call would make the bus start a keyring of its own,
  // one without the unlocked login keyring.
  await waitFor("the keyring", () => {
    if (keyring.exitCode !== null) throw new Error("gnome-keyring-daemon exited");
    return existsSync(join(run, "keyring", "control")) || null;
  });
  const stop = async () => {
    for (const child of [keyring, bus]) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await exited;
    }
    rmSync(home, { recursive: true, force: true });
  };
  return { env, stop };
}
