import { EmptyState } from "../ui";

export function Pending({ title, children }: { title: string; children: string }) {
  return (
    <div className="view-body">
      <h1>{title}</h1>
      <EmptyState title="Not available in this build yet">{children}</EmptyState>
    </div>
  );
}
