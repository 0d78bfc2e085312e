import type { AppMode } from "../bridge";
import type { useDashboardData } from "./useDashboardData";

/** What the dashboard hands every view: its data, the mode it shows, and a way to another view. */
export interface ViewProps {
  data: ReturnType<typeof useDashboardData>;
  mode: AppMode;
  navigate: (id: string) => void;
}
