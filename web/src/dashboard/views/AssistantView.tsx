import { Pending } from "./placeholders";

export default function AssistantView() {
  return (
    <Pending title="Tarn Assistant">
      The in-window assistant is not part of this build yet. No question is sent anywhere from this
      view.
    </Pending>
  );
}
