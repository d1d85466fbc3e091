// Preact with its hooks and htm, from the one module the page carries (no bare imports).
export * from "/vendor/htm/preact/standalone.module.js";
