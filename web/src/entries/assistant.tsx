import { markSurfaceBooted } from "../bridge";
import "../styles/detached.css";

markSurfaceBooted();

const { mountSurface } = await import("../surfaces/placeholder");
mountSurface("assistant-root", "Tarn Assistant");
