import { Component, type ReactNode } from "react";
import { createRoot } from "react-dom/client";

interface Props {
  heading: string;
  children: ReactNode;
}

/** A render failure replaces the surface with its stack, so a broken overlay says why. */
export class SurfaceErrorBoundary extends Component<Props, { error: Error | null }> {
  override state = { error: null as Error | null };

  static override getDerivedStateFromError(error: Error) {
    return { error };
  }

  override render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="surface-error" role="alert">
        <h1>{this.props.heading}</h1>
        <pre>{error.stack ?? error.message}</pre>
      </div>
    );
  }
}

// A prewarmed companion is created hidden, and a hidden page is not laid out until it is shown.
// Loading its fonts and laying it out once while hidden moves that work off the first frame.
function prewarmLayout(): void {
  const fonts = document.fonts;
  void Promise.all([fonts?.load('600 12px "JetBrains Mono"'), fonts?.load('12px "Outfit"')])
    .catch(() => {})
    .then(() => void document.body.getBoundingClientRect());
}

export function mountCompanion(rootId: string, heading: string, page: ReactNode): void {
  const el = document.getElementById(rootId);
  if (!el) throw new Error(`missing root element #${rootId}`);
  createRoot(el).render(<SurfaceErrorBoundary heading={heading}>{page}</SurfaceErrorBoundary>);
  setTimeout(prewarmLayout, 500);
}
