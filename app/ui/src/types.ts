// The program's answers and event payloads, as the program writes them (snake_case fields).

export type Platform = 'windows' | 'macos' | 'linux';
export type DeviceKind = Platform | 'other';

export interface AppState {
  platform: Platform;
  explain_local_network: boolean;
  move_keys: number | null;
}

export type Problem =
  | { kind: 'failed'; message: string }
  | { kind: 'ejected' }
  | { kind: 'seen_slowly' }
  | { kind: 'cleared' };

export type Sharing = 'on' | 'starting' | 'busy' | 'failed' | 'off';

/** One row of `coffers`. */
export interface CofferItem {
  id: string;
  name: string;
  sharing: Sharing | string;
  doing: string | null;
  readers: number;
}

export interface SavedAsNote {
  lines: SavedLine[];
  files: number;
  more: number;
}

export interface SavedLine {
  path: string;
  saved_as: string;
  files: number;
}

export interface LeftOutItem {
  shown: string;
  inside: string | null;
  here: boolean;
}

export type ReceivedState =
  | 'downloading'
  | 'getting_more'
  | 'up_to_date'
  | 'waiting'
  | 'paused'
  | 'stopped'
  | 'waiting_sender'
  | 'wait_ended';

/** One row of `received`. */
export interface ReceivedItem {
  id: string;
  name: string;
  folder: string | null;
  paused: boolean;
  waiting: boolean;
  saved_as: SavedAsNote;
  left_out: LeftOutItem[];
  state: ReceivedState | string;
  message: string | null;
  done: number;
  total: number;
  since_ms: number | null;
  local_network_declined: boolean;
}

export interface StartAtLogin {
  on: boolean;
  told: boolean;
}

/** A verdict of `check_send`. */
export interface CheckVerdict {
  path: string;
  name: string;
  is_dir: boolean;
  kind: 'fine' | 'ask' | 'refuse';
  why: string | null;
  ask: 'main' | 'disk' | null;
  question: string | null;
}

/** The reply and the progress messages of `measure`. */
export interface Measured {
  files: number;
  bytes: number;
}

export interface CofferEntry {
  name: string;
  size: number | null;
  is_dir: boolean;
  linked: boolean;
  missing: boolean;
  left_out: boolean;
  place: string | null;
  at_top: boolean;
}

export interface Activity {
  readers: number;
  bytes_per_second: number;
  preparing: boolean;
  relay_only: string | null;
  giving_way: boolean;
  local_network_declined: boolean;
}

export interface CofferSharing extends Activity {
  state: Sharing | string;
  message: string | null;
  has_link: boolean;
  /** Words when nobody outside this computer's network can reach it; null otherwise. */
  unreachable_outside: string | null;
}

/** The reply of `coffer`. */
export interface CofferView {
  name: string;
  entries: CofferEntry[];
  sharing: CofferSharing;
  own_folder: boolean;
  folder_there: boolean;
  folder: string | null;
  problem: Problem | null;
}

export interface ReaderRow {
  reader: string;
  kind: DeviceKind;
  name: string | null;
  first_ms: number;
  received_ms: number;
  has: 'downloading' | 'paused' | 'waiting' | 'older' | 'so_far' | 'all' | 'what_it_chose';
  everything: boolean;
  percent: number | null;
  reason: 'no_room' | 'folder_missing' | 'sender_away' | 'other' | null;
}

/** A row of a preview or of `preview_inside`. */
export interface PreviewRow {
  name: string;
  shown: string;
  is_dir: boolean;
  files: number;
  bytes: number;
  to_write: number;
}

export interface Preview {
  name: string;
  partial: boolean;
  entries: PreviewRow[];
  total: number;
  to_write: number;
  folder: string;
  earlier: boolean;
  earlier_elsewhere: string | null;
  left: number;
  saved_as: SavedAsNote;
}

/** The reply of `preview_link`. */
export type PreviewAnswer =
  | { kind: 'sender_away' }
  | { kind: 'known'; known: 'own' | 'received' | 'waiting'; id: string; name: string }
  | { kind: 'seen'; preview: Preview };

export type Tick = 'on' | 'off' | 'part';

export interface ContentsRow {
  name: string;
  shown: string;
  is_dir: boolean;
  files: number;
  bytes: number;
  tick: Tick;
  here: boolean;
  on_coffer: boolean;
}

/** The reply of `received_contents`. */
export interface ReceivedContents {
  entries: ContentsRow[];
  known: boolean;
  left_out: string[];
  staying: { name: string; shown: string }[];
}

export interface ReceiverName {
  kind: DeviceKind;
  name: string | null;
}

export interface ConfirmView {
  sharing: boolean;
  readers: number;
  name: string | null;
  shared: string[];
  downloading: string[];
  receiving: string[];
  following: boolean;
}

export interface AboutView {
  version: string;
  copyright: string | null;
}

/** The relay servers as the settings hold them; `label` is their shown text. */
export interface RelaySettings {
  urls: string[];
  off: boolean;
  label: string;
}

export interface StillOpenView {
  platform: Platform;
  tray: boolean;
}

export type AboutLink = 'website' | 'privacy' | 'licence' | 'libraries' | 'report';

// Event payloads.

export interface ActivityEvent extends Activity {
  coffer_id: string;
}

export interface GivingWayEvent {
  coffer_id: string;
  giving_way: boolean;
}

export interface ReadersChangedEvent {
  coffer_id: string;
}

export interface ShowEvent {
  kind: 'sending' | 'received' | 'send' | 'receive';
  id: string | null;
}

/** What a listener receives for each event. */
export interface EventMessage<P = unknown> {
  payload: P;
}

/** The current window's file drag-and-drop. */
export type FileDrop =
  | { type: 'enter'; paths: string[] }
  | { type: 'over' }
  | { type: 'drop'; paths: string[] }
  | { type: 'leave' };

/** A row of the entry tree: a preview row or a row of `received_contents`. */
export interface TreeRow {
  name: string;
  shown: string;
  is_dir: boolean;
  bytes: number;
  on_coffer?: boolean;
  here?: boolean;
}
