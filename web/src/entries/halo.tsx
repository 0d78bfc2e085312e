import { markSurfaceBooted } from "../bridge";
import "../styles/detached.css";
import "../styles/companions.css";

markSurfaceBooted();

const [{ mountCompanion }, { HaloPage }] = await Promise.all([
  import("../cockpitPage/mount"),
  import("../halo/HaloPage"),
]);
mountCompanion("halo-root", "HALO ERROR", <HaloPage />);
