// Accessibility checks the browser tests run on every surface: the axe-core audit (WCAG 2.1 A
// and AA), text contrast measured on the rendered pixels (the audit cannot compute contrast over
// gradients, translucent panels or whatever lies behind a transparent window), keyboard
// reachability with a visible focus, names of symbol-only controls, and reduced motion.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

/** axe-core violations of WCAG 2.1 A/AA, as short lines ("rule: target — summary"). */
export async function axeViolations(page) {
  await page.addScriptTag({ content: AXE_SOURCE });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] },
      resultTypes: ["violations"],
    });
    return r.violations.flatMap((v) =>
      v.nodes.map(
        (n) =>
          `${v.id}: ${n.target.join(" ")} — ${n.failureSummary?.split("\n")[1]?.trim() ?? v.help}`,
      ),
    );
  });
  return result;
}

// Runs in the page: every piece of visible text with its colour, the product of the opacities
// above it, whether it counts as large text, and its box.
function collectTexts() {
  const items = [];
  const opacityOf = (el) => {
    let o = 1;
    for (let e = el; e && e.nodeType === 1; e = e.parentElement)
      o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const disabled = (el) =>
    el.closest(
      "button:disabled, input:disabled, select:disabled, textarea:disabled, fieldset:disabled, [aria-disabled='true']",
    );
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = "1"] = m[1].split(/[ ,/]+/).filter(Boolean);
    return [Number(r), Number(g), Number(b), Number(a)];
  };
  const push = (el, rect, colour, text) => {
    const style = getComputedStyle(el);
    const size = parseFloat(style.fontSize);
    const bold = Number(style.fontWeight) >= 700;
    const box = {
      x: Math.max(0, Math.floor(rect.left)),
      y: Math.max(0, Math.floor(rect.top)),
      r: Math.min(innerWidth, Math.ceil(rect.right)),
      b: Math.min(innerHeight, Math.ceil(rect.bottom)),
    };
    if (box.r - box.x < 2 || box.b - box.y < 2) return;
    const rgba = parse(colour);
    if (!rgba) return;
    rgba[3] *= opacityOf(el);
    if (el instanceof SVGElement) rgba[3] *= Number(style.fillOpacity || 1);
    const ctm = el instanceof SVGGraphicsElement ? el.getScreenCTM() : null;
    const scaled = ctm ? size * Math.hypot(ctm.a, ctm.b) : size;
    items.push({
      text: text.slice(0, 40),
      rgba,
      box,
      large: scaled >= 24 || (bold && scaled >= 18.66),
      where: describe(el),
    });
  };
  const describe = (el) => {
    const parts = [];
    for (let e = el; e && e.nodeType === 1 && parts.length < 3; e = e.parentElement) {
      const id = e.getAttribute("data-testid") || e.getAttribute("data-cell");
      parts.unshift(
        e.tagName.toLowerCase() + (id ? `[${id}]` : e.classList[0] ? `.${e.classList[0]}` : ""),
      );
    }
    return parts.join(" > ");
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    // Decoration hidden from assistive technology (a provider's letter badge, a grip mark) is
    // not text the user has to read.
    if (
      !text ||
      !el ||
      el.closest("script, style, option, datalist, .sr-only, [aria-hidden='true']")
    )
      continue;
    if (!el.checkVisibility({ visibilityProperty: true, opacityProperty: true }) || disabled(el))
      continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rect = range.getBoundingClientRect();
    const style = getComputedStyle(el);
    push(el, rect, el instanceof SVGElement ? style.fill : style.color, text);
  }
  for (const el of document.querySelectorAll(
    "input:not([type=range]):not([type=checkbox]):not([type=radio]), select, textarea",
  )) {
    if (!el.checkVisibility({ visibilityProperty: true }) || disabled(el)) continue;
    const shown =
      el.tagName === "SELECT"
        ? (el.selectedOptions[0]?.textContent ?? "")
        : el.value || el.placeholder;
    if (!shown.trim()) continue;
    const colour =
      el.value || el.tagName === "SELECT"
        ? getComputedStyle(el).color
        : getComputedStyle(el, "::placeholder").color;
    // The text sits in the content box; the border is not behind it.
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    const inset = (side) => parseFloat(st[`border${side}Width`]) + parseFloat(st[`padding${side}`]);
    const content = {
      left: r.left + inset("Left"),
      top: r.top + inset("Top"),
      right: r.right - inset("Right"),
      bottom: r.bottom - inset("Bottom"),
    };
    push(el, content, colour, shown);
  }
  return items;
}

// Runs in the page on the screenshot taken with every text made transparent: for each text, the
// contrast against the pixels behind it (the 5th percentile, so a stray border pixel in the box
// does not decide, while a background text showing through does).
async function contrastOf({ png, items }) {
  const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const ctx = canvas.getContext("2d");
  ctx.drawImage(bitmap, 0, 0);
  const lin = (c) => {
    const v = c / 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  const lum = (r, g, b) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  return items.map((it) => {
    const { x, y, r, b } = it.box;
    const data = ctx.getImageData(x, y, r - x, b - y).data;
    const ratios = [];
    const [fr, fg, fb, fa] = it.rgba;
    for (let i = 0; i < data.length; i += 4) {
      const br = data[i],
        bg = data[i + 1],
        bb = data[i + 2];
      const tl = lum(fr * fa + br * (1 - fa), fg * fa + bg * (1 - fa), fb * fa + bb * (1 - fa));
      const bl = lum(br, bg, bb);
      ratios.push((Math.max(tl, bl) + 0.05) / (Math.min(tl, bl) + 0.05));
    }
    ratios.sort((p, q) => p - q);
    return { ...it, ratio: ratios[Math.floor(ratios.length * 0.05)] ?? 21 };
  });
}

const HIDE_TEXT = `*, *::placeholder, *::before, *::after { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; caret-color: transparent !important; }
svg text, svg tspan { fill: transparent !important; stroke: transparent !important; }`;

/** Texts whose measured contrast is under WCAG AA (4.5:1, 3:1 for large text). */
export async function lowContrastTexts(page) {
  const items = await page.evaluate(collectTexts);
  const tag = await page.addStyleTag({ content: HIDE_TEXT });
  const png = (await page.screenshot({ animations: "disabled", caret: "hide" })).toString("base64");
  await tag.evaluate((el) => el.remove());
  const measured = await page.evaluate(contrastOf, { png, items });
  return measured
    .filter((m) => m.ratio < (m.large ? 3 : 4.5))
    .map((m) => `${m.ratio.toFixed(2)}:1 "${m.text}" at ${m.where}`);
}

// Runs in the page: what Tab should reach inside `within` (the whole page when null), and what
// looks clickable there but cannot be reached.
function tabbables(within) {
  const scope = within ? document.querySelector(within) : document.body;
  if (!scope) throw new Error(`nothing matches ${within}`);
  const shown = (el) =>
    el.checkVisibility({ visibilityProperty: true }) && el.getBoundingClientRect().width > 0;
  const all = [
    ...scope.querySelectorAll("a[href], button, input, select, textarea, [tabindex], summary"),
  ];
  const reachable = all.filter(
    (el) =>
      shown(el) && !el.disabled && el.tabIndex >= 0 && !el.closest("[inert], [aria-hidden='true']"),
  );
  // A radio group is one stop: only its checked radio takes Tab.
  const stops = reachable.filter((el) => !(el.type === "radio" && !el.checked && el.name));
  stops.forEach((el, i) => el.setAttribute("data-a11y-stop", String(i)));
  const unreachable = [...scope.querySelectorAll("*")]
    .filter(
      (el) =>
        shown(el) &&
        getComputedStyle(el).cursor === "pointer" &&
        !el.closest(
          "a[href], button, input, select, textarea, label, summary, [tabindex], [role=slider]",
        ),
    )
    .filter((el) => !el.parentElement || getComputedStyle(el.parentElement).cursor !== "pointer")
    .map((el) => el.outerHTML.slice(0, 80));
  return { count: stops.length, unreachable };
}

/**
 * Walks the page with Tab: every control is reached, and each shows a visible focus (its
 * surroundings change between the focused and the unfocused picture). Returns the faults.
 *
 * With `within` (a selector of a programmatically focusable container, such as the target of a
 * skip link) the walk starts from that container and covers its controls only, so a page
 * frame already walked once is not walked again for every view it holds.
 * @param {import("playwright-core").Page} page
 * @param {string | null} [within]
 */
export async function keyboardFaults(page, within = null) {
  const faults = [];
  const { count, unreachable } = await page.evaluate(tabbables, within);
  for (const u of unreachable) faults.push(`looks clickable but takes no focus: ${u}`);
  if (count === 0) return faults;
  await page.evaluate((sel) => {
    document.activeElement?.blur?.();
    if (sel) document.querySelector(sel).focus({ preventScroll: true });
    else window.scrollTo(0, 0);
  }, within);
  const reached = new Set();
  for (let i = 0; i < count + 2 && reached.size < count; i++) {
    await page.keyboard.press("Tab");
    // The focused element is held in the page, not looked up again by its mark: a re-render
    // that replaces it must not leave the walk waiting for a node that is gone.
    const at = await page.evaluate(() => {
      const el = document.activeElement;
      const stop = el?.getAttribute("data-a11y-stop") ?? null;
      if (stop === null) return null;
      window.__a11yFocused = el;
      const r = el.getBoundingClientRect();
      return { stop, x: r.x, y: r.y, width: r.width, height: r.height };
    });
    if (at === null || reached.has(at.stop)) continue;
    reached.add(at.stop);
    if (at.width === 0 && at.height === 0) continue;
    const clip = {
      x: Math.max(0, at.x - 4),
      y: Math.max(0, at.y - 4),
      width: at.width + 8,
      height: at.height + 8,
    };
    const focused = await page.screenshot({ clip, animations: "disabled", caret: "hide" });
    const html = await page.evaluate(() => {
      window.__a11yFocused.blur();
      return window.__a11yFocused.outerHTML.slice(0, 80);
    });
    const plain = await page.screenshot({ clip, animations: "disabled", caret: "hide" });
    if (focused.equals(plain)) faults.push(`no visible focus: ${html}`);
    await page.evaluate(() => window.__a11yFocused.focus({ focusVisible: true }));
  }
  if (reached.size < count) {
    const missed = await page.evaluate(
      (got) =>
        [...document.querySelectorAll("[data-a11y-stop]")]
          .filter((e) => !got.includes(e.getAttribute("data-a11y-stop")))
          .map((e) => e.outerHTML.slice(0, 80)),
      [...reached],
    );
    for (const m of missed) faults.push(`not reached by Tab: ${m}`);
  }
  await page.evaluate(() => {
    delete window.__a11yFocused;
    document
      .querySelectorAll("[data-a11y-stop]")
      .forEach((e) => e.removeAttribute("data-a11y-stop"));
  });
  return faults;
}

/** Controls whose visible text has no letter or digit and whose name has no word either. */
export async function unnamedSymbolControls(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll("button, [role=button], a[href]")]
      .filter((el) => el.checkVisibility())
      .filter((el) => {
        const shown = el.textContent.trim();
        if (!shown || /[\p{L}\p{N}]/u.test(shown)) return false;
        const name =
          el.getAttribute("aria-label") ?? (el.getAttribute("aria-labelledby") ? "labelled" : "");
        return !/\p{L}{2,}/u.test(name);
      })
      .map((el) => el.outerHTML.slice(0, 100)),
  );
}

/** Animations still running on a page shown with reduced motion. */
export async function runningAnimations(page) {
  return page.evaluate(() =>
    document
      .getAnimations()
      .filter((a) => a.playState === "running" && !(a instanceof CSSTransition))
      .map(
        (a) =>
          `${a.animationName ?? "animation"} on ${a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? "?"}`,
      ),
  );
}
