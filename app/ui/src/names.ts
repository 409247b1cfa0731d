// Texts built from names that peers and the program send: every name stays
// plain text, so the components put each piece in its own `bdi`.

import { formatFileCount, platformWords, quoted } from './format';
import type { LeftOutItem, ReaderRow, SavedAsNote } from './types';

/** “A”, “B” and “C”: names in running text, each quoted and isolated. */
export function joinQuotedNames(names: string[]): string {
  const shown = names.map(quoted);
  if (shown.length <= 1) return shown[0] ?? '';
  return `${shown.slice(0, -1).join(', ')} and ${shown[shown.length - 1]}`;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/** Day and short month in the page's locale, for example "3 Mar". */
export const shortDate = (ms: number) => new Date(ms).toLocaleDateString(undefined, { day: 'numeric', month: 'short' });

/** Two-digit hour and minute in the page's locale. */
export const shortTime = (ms: number) =>
  new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });

/** A reader's label in parts: the name (isolated by the component) and the words around it. */
export function readerLabel(row: ReaderRow, rows: ReaderRow[]): { name: string | null; text: string } {
  const kind = platformWords[row.kind] ?? platformWords.other;
  if (row.name !== null && row.name !== '') return { name: row.name, text: ` (${kind})` };
  const twin = rows.some((other) => other !== row && other.kind === row.kind && (other.name === null || other.name === ''));
  return { name: null, text: twin ? `A ${kind} (since ${shortDate(row.first_ms)})` : `A ${kind}` };
}

/** What follows a reader's label; empty for a report the page does not know. */
export function readerSentence(row: ReaderRow, now: number = Date.now()): string {
  const what = row.everything ? 'all of it' : 'what it chose';
  switch (row.has) {
    case 'all':
      return 'has all of it, up to date.';
    case 'what_it_chose':
      return 'has what it chose, up to date.';
    case 'so_far':
      return row.everything
        ? 'has everything so far; you are still reading your folder.'
        : 'has what it chose so far; you are still reading your folder.';
    case 'older': {
      const when = sameDay(new Date(row.received_ms), new Date(now))
        ? `at ${shortTime(row.received_ms)}`
        : `on ${shortDate(row.received_ms)}`;
      return `had ${what} ${when}; not what changed since.`;
    }
    case 'downloading':
      return `is downloading: ${row.percent ?? 0}%.`;
    case 'paused':
      return 'paused it.';
    case 'waiting':
      switch (row.reason) {
        case 'no_room':
          return 'is waiting: no room there.';
        case 'folder_missing':
          return 'is waiting: its folder is not there.';
        case 'sender_away':
          return 'was waiting for this computer.';
        default:
          return 'is waiting.';
      }
    default:
      return '';
  }
}

export const everyoneUpToDate = (rows: ReaderRow[]) =>
  rows.length > 0 && rows.every((row) => row.has === 'all' || row.has === 'what_it_chose');

/** One piece of inline text: a name to isolate, or plain words. */
export type Piece = { name: string } | { text: string };

/** The left-out names grouped by their folder, as inline pieces. */
export function leftOutPieces(items: Pick<LeftOutItem, 'inside' | 'shown'>[]): Piece[] {
  const groups = new Map<string | null, string[]>();
  for (const item of items) {
    const group = groups.get(item.inside);
    if (group) group.push(item.shown);
    else groups.set(item.inside, [item.shown]);
  }
  const pieces: Piece[] = [];
  for (const [inside, names] of groups) {
    if (pieces.length > 0) pieces.push({ text: '; ' });
    const first = names.slice(0, 3);
    first.forEach((name, i) => {
      if (i > 0) pieces.push({ text: names.length <= 3 && i === first.length - 1 ? ' and ' : ', ' });
      pieces.push({ name });
    });
    if (names.length > 3) pieces.push({ text: ` and ${names.length - 3} more` });
    if (inside !== null) pieces.push({ text: ' (inside ' }, { name: inside }, { text: ')' });
  }
  return pieces;
}

/** The saved-as notice's first line. */
export function savedAsHeading(note: Pick<SavedAsNote, 'files'>, coming: boolean): string {
  if (note.files === 1)
    return coming
      ? '1 file will have a slightly different name here than at the sender:'
      : '1 file has a slightly different name here than at the sender:';
  return coming
    ? `${note.files} files will have slightly different names here than at the sender:`
    : `${note.files} files have slightly different names here than at the sender:`;
}

export const savedAsCount = (files: number) => (files > 1 ? `(${formatFileCount(files)})` : '');

export const moreNames = (more: number) => `… and ${more} more ${more === 1 ? 'name' : 'names'} (see the folder).`;
