// The program's side of what-not-to-get, as the tree relies on it: tick states
// from a left-out list, and the new list after a tick.

import type { Tick } from '../src/types';

const under = (path: string, folder: string) => path.startsWith(`${folder}/`);

export function ticksFor(leftOut: string[], paths: string[]): Tick[] {
  return paths.map((path) => {
    const top = path.split('/')[0] ?? path;
    const two = path.split('/').slice(0, 2).join('/');
    if (leftOut.includes(top) || leftOut.includes(two)) return 'off';
    return leftOut.some((left) => under(left, path)) ? 'part' : 'on';
  });
}

export function tickFor(leftOut: string[], path: string, on: boolean, siblings: string[]): string[] {
  let list = leftOut.filter((left) => left !== path && !under(left, path));
  if (on) {
    const cut = path.indexOf('/');
    const folder = cut < 0 ? null : path.slice(0, cut);
    if (folder !== null && list.includes(folder)) {
      list = list.filter((left) => left !== folder);
      list.push(...siblings.filter((sibling) => sibling !== path));
    }
  } else {
    list.push(path);
  }
  return [...new Set(list)].sort();
}
