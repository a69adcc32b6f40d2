// The page context object itself, made here and filled by context.js, so
// that the context's parts reach it (its toast, its site-window hook) without
// importing the module that fills it.
export const ctx = {};
