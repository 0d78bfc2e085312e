import { lazy, Suspense, type ComponentProps } from "react";

// The alert pipeline arrives right after the first paint, so the landing view does not wait for it.
const Pipeline = lazy(() => import("./AlertPipeline").then((m) => ({ default: m.AlertPipeline })));
const Banner = lazy(() =>
  import("./AlertPipeline").then((m) => ({ default: m.BudgetAlertBanner })),
);

type PipelineProps = ComponentProps<typeof import("./AlertPipeline").AlertPipeline>;
type BannerProps = ComponentProps<typeof import("./AlertPipeline").BudgetAlertBanner>;

export function AlertPipeline(props: PipelineProps) {
  return (
    <Suspense fallback={null}>
      <Pipeline {...props} />
    </Suspense>
  );
}

export function BudgetAlertBanner(props: BannerProps) {
  return (
    <Suspense fallback={null}>
      <Banner {...props} />
    </Suspense>
  );
}
