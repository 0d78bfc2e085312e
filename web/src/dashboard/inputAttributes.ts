import type { InputHTMLAttributes } from "preact/compat";

type Each<T, K extends PropertyKey> = T extends unknown ? Omit<T, K> : never;

/**
 * An input's attributes less the given ones. Input attributes are one shape per `type`; a plain
 * Omit would merge them into a shape no input accepts.
 */
export type InputAttributesWithout<K extends PropertyKey> = Each<
  InputHTMLAttributes<HTMLInputElement>,
  K
>;
