// The pages are written against the React API but run on Preact's compatibility layer: the same
// components and hooks for a fraction of the runtime a companion window has to load and hold.
// Every build, the dev server and the unit tests resolve these names the same way, and the type
// check reads the same modules' own types (tsconfig "paths"), so no React-only API type-checks.
export const reactAlias = [
  { find: /^react$/, replacement: "preact/compat" },
  { find: /^react-dom$/, replacement: "preact/compat" },
  { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
  { find: /^react\/jsx-runtime$/, replacement: "preact/compat/jsx-runtime" },
  { find: /^react\/jsx-dev-runtime$/, replacement: "preact/compat/jsx-dev-runtime" },
];
