import { ProviderOptions } from "../ProviderOptions";
import type { InputAttributesWithout } from "../inputAttributes";

/** A labelled text input whose change hands over the new text. */
export function Field({
  label,
  value,
  onChange,
  ...rest
}: InputAttributesWithout<"value" | "onChange"> & {
  label: string;
  value: string;
  onChange: (text: string) => void;
}) {
  return (
    <label>
      {label} <input {...rest} value={value} onChange={(e) => onChange(e.currentTarget.value)} />
    </label>
  );
}

/** A labelled choice among fixed values, each shown with its own text. */
export function Choice<T extends string>({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: T;
  options: readonly (readonly [T, string])[];
  onChange: (value: T) => void;
}) {
  return (
    <label>
      {label}{" "}
      <select value={value} onChange={(e) => onChange(e.currentTarget.value as T)}>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The catalogue's providers as a labelled choice. */
export function ProviderChoice({
  value,
  onChange,
  testId,
}: {
  value: string;
  onChange: (provider: string) => void;
  testId?: string;
}) {
  return (
    <label>
      Provider{" "}
      <select value={value} onChange={(e) => onChange(e.currentTarget.value)} data-testid={testId}>
        <ProviderOptions />
      </select>
    </label>
  );
}
