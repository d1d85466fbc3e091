// Page start: which window this is, the first language from the browser, then the root view.
import { windowLabel } from "./bridge.js";
import { applyLanguage, firstLanguage } from "./catalogue.js";
import { html, render } from "./preact.js";
import { AppRoot } from "./shell.js";

const label = windowLabel();
const language = firstLanguage(navigator.language);
applyLanguage(language);
render(html`<${AppRoot} label=${label} initialLanguage=${language} />`, document.getElementById("root"));
