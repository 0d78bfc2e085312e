// The model-to-provider table of the policy, built from the catalogue with the same id and alias
// fields the backend reads, so both sides agree on which provider a model entry belongs to.
import { catalogue } from "../catalogue";
import { normaliseModel, type ProviderLookup } from "./policy";

let table: Map<string, string[]> | null = null;

function build(): Map<string, string[]> {
  const t = new Map<string, string[]>();
  for (const m of catalogue.models) {
    for (const text of [m.id, m.apiModelId, ...(m.aliases ?? []), ...(m.routingAliases ?? [])]) {
      if (typeof text !== "string") continue;
      const key = normaliseModel(text);
      if (!key) continue;
      const list = t.get(key) ?? [];
      if (!list.includes(m.provider)) list.push(m.provider);
      t.set(key, list);
    }
  }
  return t;
}

export const catalogueLookup: ProviderLookup = (model) => {
  table ??= build();
  return table.get(normaliseModel(model)) ?? [];
};
