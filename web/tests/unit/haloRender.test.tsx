// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ComponentChild } from "preact";
import { act } from "preact/test-utils";
import { createRoot } from "react-dom/client";
import { computeReading } from "../../src/halo/gauges";
import { HaloRings } from "../../src/halo/HaloRings";
import { useReducedMotion } from "../../src/halo/HaloPage";

import { armedLive as input } from "./haloInput";
const armed = computeReading("budgetPressure", input);
const offline = computeReading("budgetPressure", { ...input, syncError: "down", isLive: false });

let root: ReturnType<typeof createRoot> | null = null;
const host = () => document.body.querySelector("#host")!;
function render(node: ComponentChild) {
  if (!root) {
    document.body.innerHTML = '<div id="host"></div>';
    root = createRoot(host());
  }
  act(() => root!.render(node));
}
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.unstubAllGlobals();
});

describe("HALO rings as the pages render them", () => {
  it("replaces the loading ring once the gauges arrive, leaving nothing of it behind", () => {
    render(<HaloRings loading reduced hover={false} live={false} readings={[]} />);
    expect(host().textContent).toBe("HALO");
    render(<HaloRings readings={[offline]} center={offline} reduced hover={false} live />);
    expect(host().querySelector('[aria-label="HALO loading"]')).toBeNull();
    expect(host().textContent).toContain("OFFLINE");
    expect(host().textContent).not.toContain("HALO");
    render(<HaloRings loading reduced hover={false} live={false} readings={[]} />);
    expect(host().querySelectorAll("svg")).toHaveLength(1);
  });

  it("draws SVG attributes by their SVG names and keeps the glow and live dot on their own layers", () => {
    render(<HaloRings readings={[armed]} center={armed} reduced={false} hover={false} live />);
    const [glow, base, dot] = [...host().querySelectorAll("svg")];
    expect(base!.getAttribute("aria-label")).toBe("HALO gauges");
    const glowPath = glow!.querySelector("path")!;
    expect(glowPath.getAttribute("stroke-width")).toBe(String(5.5 + 3 * 2));
    expect(Number(glowPath.getAttribute("stroke-opacity"))).toBeCloseTo(0.2);
    expect(glow!.getAttribute("class")).toBe("halo-svg halo-layer halo-glow");
    expect(dot!.querySelector("[data-live-dot]")).not.toBeNull();
    expect(base!.querySelector("[data-live-dot]")).toBeNull();
    expect(base!.querySelector("text")!.getAttribute("text-anchor")).toBe("middle");
    // One breath is 2π / (0.012 rad × 60 frames) seconds; each layer runs half of it each way,
    // begun halfway up as the sine is.
    const style = (glow as unknown as HTMLElement).style;
    expect(parseFloat(style.animationDuration)).toBeCloseTo(4.363, 2);
    expect(parseFloat(style.animationDelay)).toBeCloseTo(-2.182, 2);
  });

  it("holds the glow and the dot still under reduced motion", () => {
    render(<HaloRings readings={[armed]} center={armed} reduced hover={false} live />);
    const layers = [...host().querySelectorAll("svg.halo-layer")];
    expect(layers.map((l) => l.getAttribute("class"))).toEqual([
      "halo-svg halo-layer halo-glow still",
      "halo-svg halo-layer halo-live still",
    ]);
  });
});

describe("the HALO's reduced-motion wish", () => {
  // A media query whose answer the test turns; "change" reaches only the listeners present.
  function preference(initial: boolean, turnAfterFirstRead?: boolean) {
    let matches = initial;
    let reads = 0;
    const listeners = new Set<() => void>();
    const mq = {
      get matches() {
        const now = matches;
        if (++reads === 1 && turnAfterFirstRead !== undefined) matches = turnAfterFirstRead;
        return now;
      },
      addEventListener: (_: string, f: () => void) => listeners.add(f),
      removeEventListener: (_: string, f: () => void) => listeners.delete(f),
    };
    vi.stubGlobal("matchMedia", () => mq);
    return (next: boolean) => {
      matches = next;
      for (const f of [...listeners]) f();
    };
  }
  function Probe() {
    return <i data-reduced={String(useReducedMotion())} />;
  }
  const shown = () => host().querySelector("i")!.getAttribute("data-reduced");

  it("follows the wish when it is turned while the HALO runs", () => {
    const turn = preference(false);
    render(<Probe />);
    expect(shown()).toBe("false");
    act(() => turn(true));
    expect(shown()).toBe("true");
    act(() => turn(false));
    expect(shown()).toBe("false");
  });

  it("is not lost when it arrives between the first paint and the subscription", () => {
    preference(false, true);
    render(<Probe />);
    expect(shown()).toBe("true");
  });
});
