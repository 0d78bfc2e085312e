import type { ViewProps } from "../../viewProps";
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
