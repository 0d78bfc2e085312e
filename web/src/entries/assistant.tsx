import { markSurfaceBooted } from "../bridge";
import "../styles/detached.css";

markSurfaceBooted();

const { mountAssistant } = await import("../assistant/mountAssistant");
mountAssistant("assistant-root");
