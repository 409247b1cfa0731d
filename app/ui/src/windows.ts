// Which window this page is, from the part of its address after "#".

export type WindowKind =
  | { kind: 'stop'; cofferId: string }
  | { kind: 'quit' }
  | { kind: 'still-open' }
  | { kind: 'about' }
  | { kind: 'main' };

export function windowKind(fragment: string): WindowKind {
  const cut = fragment.indexOf('/');
  const kind = cut < 0 ? fragment : fragment.slice(0, cut);
  const rest = cut < 0 ? '' : fragment.slice(cut + 1);
  const id = rest.split('/')[0] ?? '';
  switch (kind) {
    case '#stop':
      return id ? { kind: 'stop', cofferId: id } : { kind: 'main' };
    case '#quit':
      return { kind: 'quit' };
    case '#still-open':
      return { kind: 'still-open' };
    case '#about':
      return { kind: 'about' };
    default:
      return { kind: 'main' };
  }
}
