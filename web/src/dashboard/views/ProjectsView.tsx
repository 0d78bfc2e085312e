import type { ViewProps } from "../App";
import { deriveProjectView } from "../../cockpit/projectScope";
import { moneyText } from "../../cockpit/spend";
import { Card, EmptyState } from "../ui";

export default function ProjectsView({ data, mode }: ViewProps) {
  const view = deriveProjectView(
    { mode: "all", projectName: "", appMode: mode },
    data.snapshot.projects,
    mode,
  );
  return (
    <div className="view-body">
      <h1>Projects</h1>
      {view.projects.length === 0 ? (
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
                <th scope="col">Spend</th>
                <th scope="col">Limit</th>
              </tr>
            </thead>
            <tbody>
              {view.projects.map((p) => (
                <tr key={p.name}>
                  <td>{p.name}</td>
                  <td>{p.active ? "active" : "inactive"}</td>
                  <td className="mono">
                    {p.spend === null
                      ? mode === "live"
                        ? "unverified"
                        : "--"
                      : moneyText(p.spend)}
                  </td>
                  <td className="mono">{p.limit === null ? "--" : moneyText(p.limit)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      )}
    </div>
  );
}
