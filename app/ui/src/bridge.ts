// The page's side of the shell's bridge. Calls go out through the web view's
// message handler "lumbrel" and come back as one reply each (a JSON text) or a
// rejection. What the shell pushes (events, channel messages, file drops) comes
// in through the one function this module puts on the window, `__lumbrelShell`.
// Nothing is injected into the page: this module is the whole bridge.

import type { EventMessage, FileDrop } from './types';

/** The message handler the shell registers on the web view. */
export interface ShellHandler {
  postMessage(message: string): Promise<unknown>;
}

/** What the shell sends into the page. */
export type Inbound =
  | { kind: 'event'; listener: number; event: string; payload: unknown }
  | { kind: 'channel'; channel: number; message: unknown }
  | { kind: 'drop'; drop: FileDrop };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { lumbrel?: ShellHandler } };
    __lumbrelShell?: (message: Inbound) => void;
  }
}

/** The marker that stands for a channel among a command's arguments. */
export interface ChannelRef {
  $channel: number;
}

const listeners = new Map<number, (message: EventMessage) => void>();
const channels = new Map<number, (message: unknown) => void>();
const dropHandlers = new Set<(drop: FileDrop) => void>();
let nextChannel = 1;

function receive(message: Inbound): void {
  switch (message.kind) {
    case 'event':
      listeners.get(message.listener)?.({ payload: message.payload });
      break;
    case 'channel':
      channels.get(message.channel)?.(message.message);
      break;
    case 'drop':
      for (const handler of [...dropHandlers]) handler(message.drop);
      break;
  }
}

if (typeof window !== 'undefined') window.__lumbrelShell = receive;

function handler(): ShellHandler {
  const found = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.lumbrel : undefined;
  if (!found) throw new Error('This page runs only inside Lumbrel.');
  return found;
}

/** Turns whatever a failed call rejected with into the text the page shows. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) {
    const text = (error as { message: unknown }).message;
    if (typeof text === 'string') return text;
  }
  if (error === undefined || error === null) return String(error);
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** Low-level call: a command or a shell built-in ("plugin:…|…") by name. */
export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = await handler().postMessage(JSON.stringify({ cmd: name, args }));
  if (reply === null || reply === undefined || reply === '') return null as T;
  return (typeof reply === 'string' ? JSON.parse(reply) : reply) as T;
}

/** Calls one of the program's commands with camelCase arguments. */
export function callCommand<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke<T>(name, args);
}

/** A channel for streamed progress: pass `ref` as the argument, messages go to `onMessage` in order. */
export function openChannel<M>(onMessage: (message: M) => void): { ref: ChannelRef; close: () => void } {
  const id = nextChannel++;
  channels.set(id, onMessage as (message: unknown) => void);
  return { ref: { $channel: id }, close: () => channels.delete(id) };
}

/** Subscribes to a named event from any window; resolves to the release function. */
export async function listenEvent<P = unknown>(
  name: string,
  onEvent: (message: EventMessage<P>) => void,
): Promise<() => void> {
  const id = await invoke<number>('plugin:event|listen', { event: name, target: { kind: 'Any' } });
  listeners.set(id, onEvent as (message: EventMessage) => void);
  return () => {
    if (!listeners.delete(id)) return;
    invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
  };
}

/**
 * Subscribes to several events at once for a component's time on the screen.
 * The returned function releases every subscription, also those still pending:
 * each is released as soon as it resolves.
 */
export function listenAll(events: [string, (message: EventMessage<never>) => void][]): () => void {
  let released = false;
  const held: (() => void)[] = [];
  for (const [name, onEvent] of events) {
    listenEvent(name, onEvent as (message: EventMessage) => void).then(
      (release) => (released ? release() : held.push(release)),
      () => {},
    );
  }
  return () => {
    released = true;
    for (const release of held.splice(0)) release();
  };
}

/** The current window's file drops; returns the release function. */
export function onFileDrop(onDrop: (drop: FileDrop) => void): () => void {
  dropHandlers.add(onDrop);
  return () => dropHandlers.delete(onDrop);
}

/** The application's version text. */
export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

/** Closes the window that shows this page. */
export function closeWindow(): Promise<void> {
  return invoke<void>('plugin:window|close');
}

/** Numbers overlapping loads so that only the newest answer is applied. */
export class LatestLoad {
  #last = 0;
  /** Takes the next load number. */
  next(): number {
    return ++this.#last;
  }
  /** Whether no later load has begun since `load` was taken. */
  isLatest(load: number): boolean {
    return load === this.#last;
  }
}
