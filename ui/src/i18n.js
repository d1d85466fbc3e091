// A small message catalogue: texts under dotted keys per language, a fallback language, and
// placeholders written as a name in braces. Values go in as they are (no escaping, no markup):
// the views show texts as plain text. A text that counts something may come in plural forms,
// `key_one`, `key_other` and the other plural categories of its language; a `count` value picks
// the form by the language's plural rules.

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

// The text of `key` in one language: with a count, its plural form for that count (else the
// "other" form) when the language has plural forms of the key; else the plain key, or the
// "other" form when only plural forms exist.
function textIn(tree, lang, key, count) {
  if (typeof count === "number" && Number.isFinite(count)) {
    const category = new Intl.PluralRules(lang).select(count);
    const form = lookup(tree, `${key}_${category}`) ?? lookup(tree, `${key}_other`);
    if (form !== undefined) return form;
  }
  return lookup(tree, key) ?? lookup(tree, `${key}_other`);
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
        textIn(resources[current], current, key, values.count) ??
        textIn(resources[fallbackLanguage], fallbackLanguage, key, values.count) ??
        (defaultText !== undefined ? defaultText : key);
      return fill(text, { ...variables, ...values });
    },
  };
}
