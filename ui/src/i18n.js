// A small message catalogue: texts under dotted keys per language, a fallback language, and
// placeholders written as a name in braces. Values go in as they are (no escaping, no markup):
// the views show texts as plain text.

function lookup(tree, key) {
  let node = tree;
  for (const part of key.split(".")) {
    if (node === null || typeof node !== "object" || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === "string" ? node : undefined;
}

// Every {name} with a value is replaced by it; a placeholder without one stays as written.
export function fill(text, values) {
  return text.replace(/\{([A-Za-z][A-Za-z0-9]*)\}/g, (whole, name) =>
    Object.hasOwn(values, name) && values[name] !== undefined && values[name] !== null ? String(values[name]) : whole,
  );
}

export function createCatalogue({ resources, language, fallbackLanguage = "en", variables = {} }) {
  let current = language;
  return {
    get language() {
      return current;
    },
    changeLanguage(next) {
      current = next;
    },
    // The text of `key` in the current language, else in the fallback language, else
    // `defaultText` when given, else the key itself.
    t(key, values = {}, defaultText) {
      const text =
        lookup(resources[current], key) ??
        lookup(resources[fallbackLanguage], key) ??
        (defaultText !== undefined ? defaultText : key);
      return fill(text, { ...variables, ...values });
    },
  };
}
