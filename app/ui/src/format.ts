// Formatting shared by the views. Sizes are decimal (1 KB = 1,000 bytes) and
// rounding is to the nearest whole number, halves up. Integer arithmetic keeps
// the halves exact where a decimal fraction would not be.

import type { CofferItem, DeviceKind, ReceivedItem } from './types';

const roundHalfUp = (value: number, unit: number) => Math.floor((value + unit / 2) / unit);

function tenths(value: number, unit: number): string {
  const t = roundHalfUp(value, unit / 10);
  return `${Math.floor(t / 10)}.${t % 10}`;
}

export function formatSize(bytes: number): string {
  if (bytes >= 1e9) {
    return bytes % 1e9 === 0 ? `${bytes / 1e9} GB` : `${tenths(bytes, 1e9)} GB`;
  }
  if (bytes >= 1e6 || bytes === 0) return `${roundHalfUp(bytes, 1e6)} MB`;
  return `${Math.max(1, roundHalfUp(bytes, 1e3))} KB`;
}

export function formatRate(bytesPerSecond: number): string {
  if (bytesPerSecond >= 1e6) return `${tenths(bytesPerSecond, 1e6)} MB/s`;
  return `${roundHalfUp(bytesPerSecond, 1e3)} KB/s`;
}

export function formatFileCount(count: number): string {
  return count === 1 ? '1 file' : `${count} files`;
}

/** "since" and the time of day when `ms` is today, else the day and the month's short name. */
export function formatSince(ms: number, now: number = Date.now()): string {
  const at = new Date(ms);
  const today = new Date(now);
  const sameDay =
    at.getFullYear() === today.getFullYear() && at.getMonth() === today.getMonth() && at.getDate() === today.getDate();
  if (sameDay) return `since ${at.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}`;
  return `since ${at.toLocaleDateString(undefined, { day: 'numeric', month: 'short' })}`;
}

export function receivedStateLine(
  item: Pick<ReceivedItem, 'state' | 'done' | 'total'> & { message?: string | null },
): string {
  switch (item.state) {
    case 'downloading':
      if (item.message) return '! Not all here';
      return item.total > 0 ? `↓ Downloading ${Math.floor((item.done / item.total) * 100)}%` : '↓ Downloading…';
    case 'getting_more':
      return '✓ All here so far';
    case 'up_to_date':
      return '✓ All here. New files come by themselves.';
    case 'waiting':
      return '! Waiting';
    case 'paused':
      return '⏸ Paused';
    case 'stopped':
      return '✕ Stopped: needs you';
    case 'waiting_sender':
      return '… Waiting for the sender';
    case 'wait_ended':
      return '! The sender did not answer';
    default:
      return 'Getting ready…';
  }
}

export function sendingStateLine(item: Pick<CofferItem, 'sharing' | 'doing' | 'readers'>): string {
  switch (item.sharing) {
    case 'on':
      if (item.readers === 1) return '↑ Someone is getting it now';
      if (item.readers > 1) return `↑ ${item.readers} people are getting it now`;
      return 'Nobody is getting it right now.';
    case 'starting':
      return 'Getting it ready…';
    case 'busy':
      return item.doing ?? 'Busy…';
    case 'failed':
      return '✕ Stopped: needs you';
    default:
      return '⏸ Stopped by you';
  }
}

/** The last two folders of a path, for showing where a coffer goes. */
export function folderTail(path: string): string {
  return path
    .split(/[\\/]/)
    .filter((piece) => piece !== '')
    .slice(-2)
    .join(' › ');
}

export function foldersAndFiles(entries: { is_dir: boolean }[]): string {
  const folders = entries.filter((entry) => entry.is_dir).length;
  const files = entries.length - folders;
  const parts: string[] = [];
  if (folders > 0) parts.push(folders === 1 ? '1 folder' : `${folders} folders`);
  if (files > 0 || folders === 0) parts.push(formatFileCount(files));
  return parts.join(' and ');
}

export const platformWords: Record<DeviceKind, string> = {
  macos: 'Mac',
  windows: 'Windows PC',
  linux: 'Linux PC',
  other: 'computer',
};

/** A name inside a running sentence: curly quotes, isolated so right-to-left names keep the sentence's order. */
export function quoted(name: string): string {
  return `“\u2068${name}\u2069”`;
}

/** A count still running: "counting… 1,000 files so far", grouped as the user's locale groups digits. */
export function countingSoFar(files: number): string {
  return `counting… ${files.toLocaleString()} files so far`;
}
