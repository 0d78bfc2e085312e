import { useMemo, useState } from "react";
import { catalogue, type SortKey } from "../../catalogue";
import { ProviderOptions } from "../ProviderOptions";
import { Card, fmtInt } from "../ui";

// Two decimals like every amount of money here, more only where a sub-cent price needs them.
const priceText = (v: number) =>
  `$${v.toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 4 })}`;

const SORTS: [SortKey, string][] = [
  ["default", "Default"],
  ["model", "Model"],
  ["provider", "Provider"],
  ["recency", "Newest"],
  ["cost-asc", "Cheapest"],
  ["cost-desc", "Priciest"],
  ["ctx", "Context window"],
];

export default function ModelsView() {
  const [provider, setProvider] = useState("all");
  const [sort, setSort] = useState<SortKey>("default");
  const [showOld, setShowOld] = useState(false);
  const [verifiedOnly, setVerifiedOnly] = useState(false);
  const [query, setQuery] = useState("");

  const rows = useMemo(() => {
    const base = provider === "all" ? catalogue.models : catalogue.modelsOf(provider);
    const filtered = catalogue.filter(base, {
      include: showOld ? { legacy: true, deprecated: true, alias: true, retired: true } : {},
      verifiedOnly,
    });
    const q = query.trim().toLowerCase();
    const matched = q
      ? filtered.filter((e) => `${e.name} ${e.id} ${e.apiModelId ?? ""}`.toLowerCase().includes(q))
      : filtered;
    return catalogue.sort(matched, sort);
  }, [provider, sort, showOld, verifiedOnly, query]);

  return (
    <div className="view-body">
      <h1>Models</h1>
      <Card
        title={`${rows.length} models`}
        actions={
          <div className="filters">
            <label>
              Search{" "}
              <input type="search" value={query} onChange={(e) => setQuery(e.currentTarget.value)} />
            </label>
            <label>
              Provider{" "}
              <select value={provider} onChange={(e) => setProvider(e.currentTarget.value)}>
                <option value="all">All</option>
                <ProviderOptions />
              </select>
            </label>
            <label>
              Sort{" "}
              <select value={sort} onChange={(e) => setSort(e.currentTarget.value as SortKey)}>
                {SORTS.map(([k, l]) => (
                  <option key={k} value={k}>
                    {l}
                  </option>
                ))}
              </select>
            </label>
            <label>
              <input
                type="checkbox"
                checked={showOld}
                onChange={(e) => setShowOld(e.currentTarget.checked)}
              />{" "}
              Older and aliases
            </label>
            <label>
              <input
                type="checkbox"
                checked={verifiedOnly}
                onChange={(e) => setVerifiedOnly(e.currentTarget.checked)}
              />{" "}
              Verified only
            </label>
          </div>
        }
      >
        <table className="table" data-testid="models-table">
          <thead>
            <tr>
              <th scope="col">Model</th>
              <th scope="col">Provider</th>
              <th scope="col">Status</th>
              <th scope="col">Context</th>
              <th scope="col">Input $/1M</th>
              <th scope="col">Output $/1M</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((e) => {
              const meta = catalogue.provider(e.provider);
              return (
                <tr key={`${e.provider}:${e.id}`}>
                  <td>
                    {e.name}
                    {e.needsVerification && (
                      <span className="badge" title="Price or window not yet verified">
                        {" "}
                        unverified
                      </span>
                    )}
                    <div className="muted mono small">{e.apiModelId ?? e.id}</div>
                  </td>
                  <td>
                    <span className="icon" style={{ background: meta.color }} aria-hidden="true">
                      {meta.icon}
                    </span>{" "}
                    {meta.name}
                  </td>
                  <td>{e.status}</td>
                  <td className="mono">{e.ctx ? fmtInt(e.ctx) : "--"}</td>
                  <td className="mono">{e.costPer1M ? priceText(e.costPer1M.input) : "--"}</td>
                  <td className="mono">{e.costPer1M ? priceText(e.costPer1M.output) : "--"}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </Card>
    </div>
  );
}
