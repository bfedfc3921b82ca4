// Every element of the interface is built from data through `el`; no markup text is ever
// parsed, so nothing from the core or the user can become markup.

// Assigned to the element object: as attributes, `disabled: false` would still disable.
const LIVE_PROPERTIES = new Set(["checked", "disabled", "value", "selected", "readOnly"]);

function setProperty(node, key, value) {
  if (key === "class") node.className = value;
  else if (key === "text") node.textContent = value;
  else if (key === "dataset") Object.assign(node.dataset, value);
  else if (key.startsWith("on") && typeof value === "function") {
    node.addEventListener(key.slice(2).toLowerCase(), value);
  } else if (LIVE_PROPERTIES.has(key)) node[key] = value;
  else node.setAttribute(key, value);
}

function appendChildren(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) appendChildren(node, child);
    else if (typeof child === "string" || typeof child === "number") {
      node.appendChild(document.createTextNode(String(child)));
    } else node.appendChild(child);
  }
}

export function el(tag, props, children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value !== null && value !== undefined) setProperty(node, key, value);
  }
  if (children !== null && children !== undefined) {
    appendChildren(node, Array.isArray(children) ? children : [children]);
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
}

// Adds children to an existing node by the same rules as `el`: nested lists are flattened, and
// null, undefined and false are left out.
export function append(node, ...children) {
  appendChildren(node, children);
}
