import { markSurfaceBooted } from "../bridge/surface";
import "../styles/detached.css";

markSurfaceBooted();

const { mountSurface } = await import("../surfaces/placeholder");
mountSurface("assistant-root", "Tarn Assistant");
