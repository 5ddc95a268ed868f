// Pages whose content is built elsewhere: the route, title and shell are in place.
import { h } from '../lib/dom';
import { title } from '../lib/store';

export function placeholderPage(pageTitle: string): () => Node {
  return () => {
    title.set(pageTitle);
    return h('div', { class: 'page placeholder-page' }, h('div', { class: 'card muted' }, pageTitle));
  };
}
