import { useEffect, useRef } from "react";
import { sizeChanged, type SizeRequest } from "./cells";

export const RESIZE_WAIT_MS = 150;

/** Asks the shell for a new window size 150 ms after it settles, only when it really changed. */
export function useRequestedSize(
  size: SizeRequest | null,
  send: (s: SizeRequest) => Promise<unknown>,
) {
  const last = useRef<SizeRequest | null>(null);
  const key = size ? `${size.width}x${size.height}:${size.placement ?? ""}` : "";
  useEffect(() => {
    if (!size || !sizeChanged(last.current, size)) return;
    const timer = setTimeout(() => {
      last.current = size;
      send(size).catch((e) => console.warn("[tarn] resize failed", e));
    }, RESIZE_WAIT_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
}
