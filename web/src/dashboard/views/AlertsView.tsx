import { Pending } from "./placeholders";

export default function AlertsView() {
  return (
    <Pending title="Alerts">
      Notification channels, the master alert switch, delivery proofs, background monitoring and
      start-at-login settings are not part of this build yet. In-app budget alerts still appear on
      the Dashboard.
    </Pending>
  );
}
