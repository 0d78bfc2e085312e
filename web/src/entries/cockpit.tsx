import { markSurfaceBooted } from "../bridge";
import "../styles/detached.css";
import "../styles/companions.css";
import "../styles/cockpit.css";

markSurfaceBooted();

const [{ mountCompanion }, { CockpitPage }] = await Promise.all([
  import("../cockpitPage/mount"),
  import("../cockpitPage/CockpitPage"),
]);
mountCompanion("cockpit-root", "COCKPIT ERROR", <CockpitPage />);
