// The pages run on Preact's compatibility layer. An API only React has would be undefined at
// run time, so it must not type-check: if one of these lines starts to compile, the pages' types
// no longer describe the runtime.

// @ts-expect-error React's form actions have no counterpart in the runtime
export { useActionState } from "react";
// @ts-expect-error nor its optimistic updates
export { useOptimistic } from "react";
