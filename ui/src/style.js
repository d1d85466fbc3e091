// Our small styling module: style objects become class names whose rules live in one <style>
// element per cache. Two caches per page: `vl` for left-to-right pages and `vlrtl`, which runs
// every rule through the right-to-left transform (left and right swapped in properties and
// values), so a view writes its styles once.

const UNITLESS = new Set([
  "fontWeight", "lineHeight", "opacity", "zIndex", "flex", "flexGrow", "flexShrink", "order", "zoom",
]);
const kebab = (name) => name.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);

const swapWords = (text) =>
  text.replace(/\b(left|right)\b/g, (word) => (word === "left" ? "right" : "left"));

// Four-value shorthands in top, right, bottom, left order.
const BOX = new Set(["margin", "padding", "border-width", "border-style", "border-color", "inset", "scroll-margin", "scroll-padding"]);

function splitValue(value) {
  const parts = [];
  let depth = 0;
  let current = "";
  for (const c of value.trim()) {
    if (c === "(") depth++;
    if (c === ")") depth--;
    if (/\s/.test(c) && depth === 0) {
      if (current) parts.push(current);
      current = "";
    } else current += c;
  }
  if (current) parts.push(current);
  return parts;
}

// One declaration of a left-to-right style, turned for a right-to-left page.
export function rtlDeclaration(property, value) {
  const name = swapWords(property);
  let text = String(value);
  if (BOX.has(name)) {
    const parts = splitValue(text);
    if (parts.length === 4) text = [parts[0], parts[3], parts[2], parts[1]].join(" ");
  } else if (name === "border-radius" && !text.includes("/")) {
    const parts = splitValue(text);
    if (parts.length === 4) text = [parts[1], parts[0], parts[3], parts[2]].join(" ");
    else if (parts.length === 3) text = [parts[1], parts[0], parts[1], parts[2]].join(" ");
    else if (parts.length === 2) text = [parts[1], parts[0]].join(" ");
  } else if (!/url\(/.test(text)) {
    text = swapWords(text);
  }
  return [name, text];
}

function declaration(key, value, rtl) {
  const property = key.startsWith("--") ? key : kebab(key);
  const text = typeof value === "number" && !UNITLESS.has(key) && value !== 0 ? `${value}px` : String(value);
  const [name, finalText] = rtl && !key.startsWith("--") ? rtlDeclaration(property, text) : [property, text];
  return `${name}:${finalText};`;
}

// Flattens a style object into CSS rules under `selector`. Keys starting with "&" are nested
// selectors, keys starting with "@" wrap their contents, objects under other keys are plain
// selectors (for global styles).
function rules(selector, style, rtl) {
  const own = [];
  const nested = [];
  for (const [key, value] of Object.entries(style)) {
    if (value === undefined || value === null || value === false) continue;
    if (typeof value === "object") {
      if (key.startsWith("@")) {
        nested.push(`${key}{${rules(selector, value, rtl).join("")}}`);
      } else {
        // Each part of a selector list is nested under each part of the parent's list, so a
        // state such as ":focus-visible" holds for every element of the list, not the last only.
        const parents = selector ? selector.split(",").map((part) => part.trim()) : [""];
        const parts = key.split(",").map((part) => part.trim());
        const child = key.includes("&")
          ? parts.flatMap((part) => parents.map((parent) => part.replaceAll("&", parent))).join(",")
          : selector
            ? parts.flatMap((part) => parents.map((parent) => `${parent} ${part}`)).join(",")
            : key;
        nested.push(...rules(child, value, rtl));
      }
    } else {
      own.push(declaration(key, value, rtl));
    }
  }
  const out = [];
  if (own.length) out.push(selector ? `${selector}{${own.join("")}}` : own.join(""));
  return out.concat(nested);
}

function hash(text) {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = ((h << 5) + h + text.charCodeAt(i)) | 0;
  return (h >>> 0).toString(36);
}

export function createStyleCache({ key, rtl = false, doc = typeof document === "undefined" ? null : document }) {
  const inserted = new Map();
  let element = null;
  const sheet = () => {
    if (!element && doc) {
      element = doc.createElement("style");
      element.dataset.vl = key;
      doc.head.appendChild(element);
    }
    return element;
  };
  const insert = (text) => {
    const target = sheet();
    if (target) target.appendChild(doc.createTextNode(text));
  };
  return {
    key,
    rtl,
    // The class name of a style object; its rules are written once.
    css(style) {
      const body = JSON.stringify(style);
      const cached = inserted.get(body);
      if (cached) return cached;
      const name = `${key}-${hash(body)}`;
      insert(rules(`.${name}`, style, rtl).join(""));
      inserted.set(body, name);
      return name;
    },
    // CSS text of a global style object (plain selectors at the top), with this cache's direction.
    globalText(style) {
      return rules("", style, rtl).join("");
    },
  };
}

const caches = {};
// The page's two caches, each made once.
export function styleCacheFor(direction) {
  const rtl = direction === "rtl";
  const key = rtl ? "vlrtl" : "vl";
  if (!caches[key]) caches[key] = createStyleCache({ key, rtl });
  return caches[key];
}
