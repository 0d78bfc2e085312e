import type { ViewProps } from "../../App";
import { CreditsPanel } from "./CreditsPanel";
import { RunwayPanel } from "./RunwayPanel";

export function BurnRunway(props: ViewProps) {
  return (
    <>
      <RunwayPanel {...props} />
      <CreditsPanel {...props} />
    </>
  );
}
