import { markSurfaceBooted } from "../bridge";
import "../styles/detached.css";
import "../styles/companions.css";
import "../styles/cockpit.css";

markSurfaceBooted();

const [{ mountCompanion }, { MiniPage }] = await Promise.all([
  import("../cockpitPage/mount"),
  import("../cockpitPage/MiniPage"),
]);
mountCompanion("mini-root", "MINI ERROR", <MiniPage />);
