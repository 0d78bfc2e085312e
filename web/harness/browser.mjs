// Debian's Chromium as every browser test starts it.
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.TARN_CHROMIUM ?? "/usr/bin/chromium";

/** A headless Chromium for page tests (no extensions). */
export function launchChromium() {
  return chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox", "--disable-gpu"] });
}
