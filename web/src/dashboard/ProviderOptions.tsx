import { catalogue } from "../catalogue";

// One <option> per catalogue provider, keyed and valued by the provider key. A module of its
// own so that only the views that list providers load the catalogue.
export function ProviderOptions() {
  return (
    <>
      {catalogue.providers.map((p) => (
        <option key={p.key} value={p.key}>
          {p.name}
        </option>
      ))}
    </>
  );
}
