// Element building: a property or child given as a function follows the signals it reads.
import { effect } from './signal';

export type Child = Node | string | number | null | undefined | false | Child[] | (() => Child);
type Props = Record<string, unknown>;

export function h(tag: string, props: Props | null = null, ...children: Child[]): HTMLElement {
  const el = document.createElement(tag);
  if (props) for (const [k, v] of Object.entries(props)) setProp(el, k, v);
  for (const c of children) append(el, c);
  return el;
}

function setProp(el: HTMLElement, key: string, v: unknown) {
  if (key.startsWith('on') && typeof v === 'function') {
    el.addEventListener(key.slice(2).toLowerCase(), v as EventListener);
    return;
  }
  if (key === 'ref' && typeof v === 'function') {
    (v as (e: HTMLElement) => void)(el);
    return;
  }
  if (typeof v === 'function') {
    effect(() => apply(el, key, (v as () => unknown)()));
  } else {
    apply(el, key, v);
  }
}

function apply(el: HTMLElement, key: string, v: unknown) {
  if (key === 'class') {
    el.className = String(v ?? '');
  } else if (key === 'value' || key === 'checked' || key === 'indeterminate' || key === 'disabled') {
    (el as any)[key] = key === 'value' ? String(v ?? '') : !!v;
  } else if (key === 'style' && typeof v === 'object' && v) {
    Object.assign(el.style, v);
  } else if (v === false || v === null || v === undefined) {
    el.removeAttribute(key);
  } else {
    el.setAttribute(key, v === true ? '' : String(v));
  }
}

function toNodes(c: Child, out: Node[]) {
  if (c === null || c === undefined || c === false) return;
  if (Array.isArray(c)) {
    for (const x of c) toNodes(x, out);
  } else if (c instanceof Node) {
    out.push(c);
  } else if (typeof c === 'function') {
    out.push(dynamic(c));
  } else {
    out.push(document.createTextNode(String(c)));
  }
}

// A function child: its nodes between two markers, rebuilt when what it read changes.
function dynamic(fn: () => Child): Node {
  const frag = document.createDocumentFragment();
  const start = document.createComment('');
  const end = document.createComment('');
  frag.append(start, end);
  effect(() => {
    const nodes: Node[] = [];
    toNodes(fn(), nodes);
    const parent = end.parentNode;
    if (!parent) {
      frag.insertBefore(mk(nodes), end);
      return;
    }
    let n = start.nextSibling;
    while (n && n !== end) {
      const next = n.nextSibling;
      parent.removeChild(n);
      n = next;
    }
    parent.insertBefore(mk(nodes), end);
  });
  return frag;
}

function mk(nodes: Node[]): DocumentFragment {
  const f = document.createDocumentFragment();
  f.append(...nodes);
  return f;
}

export function append(el: Node, c: Child) {
  const nodes: Node[] = [];
  toNodes(c, nodes);
  for (const n of nodes) el.appendChild(n);
}
