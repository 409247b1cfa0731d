import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, it } from 'vitest';

function files(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// Names come from peers: the page must only ever put them in as text.
it('no page source inserts markup', () => {
  const src = join(import.meta.dirname, '..', 'src');
  const offenders = files(src).filter((path) => /\{@html|innerHTML|outerHTML|insertAdjacentHTML/.test(readFileSync(path, 'utf8')));
  expect(offenders).toEqual([]);
});
