import type { ViewProps } from "../viewProps";
import { deriveProjectView } from "../../telemetry/projectScope";
import { floorText, moneyText, spend } from "../../telemetry/spend";
import { Card, EmptyState, FreshnessNote, fmtInt } from "../ui";
import { figureState, knownAt } from "../health";
import { ProjectLimitEditor } from "./limits/ProjectLimitEditor";

export default function ProjectsView({ data, mode }: ViewProps) {
  const projects = data.snapshot.projects;
  const view = deriveProjectView({ mode: "all", projectName: "", appMode: mode }, projects, mode);
  // The spend of each project is measured by the backend and comes with the stats.
  const state = figureState(mode, data.snapshot, "stats");
  return (
    <div className="view-body">
      <h1>Projects</h1>
      <FreshnessNote
        state={state}
        what="The project figures"
        since={knownAt(data.snapshot, "stats")}
      />
      {state === "unknown" && view.projects.length === 0 ? null : view.projects.length === 0 ? (
        <EmptyState title="No projects yet">
          Requests are attributed to a project when the client sends the project header through the
          proxy.
        </EmptyState>
      ) : (
        <Card title="Project spend">
          <table className="table" data-testid="projects-table">
            <thead>
              <tr>
                <th scope="col">Project</th>
                <th scope="col">Status</th>
                <th scope="col">Requests</th>
                <th scope="col">Spend (all time)</th>
                <th scope="col">Limit</th>
              </tr>
            </thead>
            <tbody>
              {view.projects.map((p) => {
                const raw = projects[p.name] ?? {};
                return (
                  <tr key={p.name}>
                    <td>{p.name}</td>
                    <td>{p.active ? "active" : "inactive"}</td>
                    <td className="mono">{fmtInt(raw.requests)}</td>
                    <td className="mono">
                      {p.spend === null
                        ? mode === "live"
                          ? "unverified"
                          : "--"
                        : floorText(spend(p.spend, raw.spendPartial === true))}
                    </td>
                    <td className="mono">{p.limit === null ? "--" : moneyText(p.limit)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </Card>
      )}
      <ProjectLimitEditor data={data} mode={mode} />
    </div>
  );
}
