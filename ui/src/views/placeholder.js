// The stand-in of a view not built yet: the window's empty frame with its title.
import { WindowFrame } from "../components.js";
import { html } from "../preact.js";

export const placeholderView = (label, titleKey) => {
  const View = () => html`<${WindowFrame} label=${label} titleKey=${titleKey} />`;
  View.displayName = `Placeholder(${label})`;
  return View;
};
