import { markSurfaceBooted } from "../bridge";
import "../styles/detached.css";
import "../ghost/ghost.css";

markSurfaceBooted();

const { mountGhost } = await import("../ghost/mount");
mountGhost("ghost-root");
